#include "audio/output.h"

#include <SDL.h>

#include <cstring>
#include <mutex>
#include <string>

namespace corvane::audio {

namespace {

// SDL keeps its list of open devices without a lock of its own; every open and close of ours
// goes through this one.
std::mutex& deviceMu() {
  static std::mutex mu;
  return mu;
}

base::Error sdlError(const char* what) {
  const char* text = SDL_GetError();
  if (text == nullptr || *text == '\0') return base::Error(std::string("audio: ") + what);
  return base::Error(text);
}

void pull(void* userdata, Uint8* stream, int len) {
  auto* pipe = static_cast<Pipe*>(userdata);
  size_t n = pipe->Read({stream, static_cast<size_t>(len)});
  std::memset(stream + n, 0, static_cast<size_t>(len) - n);  // silence for s16
}

SDL_AudioSpec fixedSpec(void* userdata) {
  SDL_AudioSpec spec{};
  spec.freq = outputRate;
  spec.format = AUDIO_S16LSB;
  spec.channels = outputChannels;
  spec.samples = 0;  // SDL's default for the rate
  spec.callback = pull;
  spec.userdata = userdata;
  return spec;
}

// Opens a device with the fixed spec; SDL converts if the hardware differs. 0 on failure.
SDL_AudioDeviceID openDevice(Pipe* source) {
  SDL_AudioSpec want = fixedSpec(source);
  std::lock_guard lock(deviceMu());
  return SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
}

void closeDevice(SDL_AudioDeviceID dev) {
  std::lock_guard lock(deviceMu());
  SDL_CloseAudioDevice(dev);
}

}  // namespace

Player::Player(uint32_t dev, std::shared_ptr<Pipe> source)
    : dev_(dev), source_(std::move(source)) {}

Player::~Player() { closeDevice(dev_); }

void Player::Play() { SDL_PauseAudioDevice(dev_, 0); }

void Player::Pause() { SDL_PauseAudioDevice(dev_, 1); }

base::Result<std::unique_ptr<Player>> Context::NewPlayer(std::shared_ptr<Pipe> source) {
  SDL_AudioDeviceID dev = openDevice(source.get());
  if (dev == 0) return sdlError("cannot open output device");
  return std::unique_ptr<Player>(new Player(dev, std::move(source)));
}

base::Result<Context*> MakeContext() {
  static std::mutex mu;
  // Never torn down: SDL's audio subsystem is shared, by reference count, with the viewer's use
  // of SDL, and the sound server connection may as well last as long as the process.
  static Context* made = nullptr;
  std::lock_guard lock(mu);
  if (made != nullptr) return made;

  // The sound server takes the application name from its client connection, which SDL makes when
  // the subsystem starts, so the hints must be set before.
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Corvane");
  SDL_SetHint(SDL_HINT_APP_NAME, "Corvane");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return sdlError("cannot start audio");

  Pipe probe(1);
  SDL_AudioDeviceID dev = openDevice(&probe);
  if (dev == 0) {
    base::Error err = sdlError("cannot open output device");
    // Let the next attempt choose a driver afresh, e.g. once a sound server has started.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return err;
  }
  closeDevice(dev);
  static Context ctx;
  made = &ctx;
  return made;
}

}  // namespace corvane::audio
