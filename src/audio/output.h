// The SDL audio layer: the process-wide output context and the players made on it. The context
// (SDL's audio subsystem, named "Corvane" towards the sound server) is made once per process and
// then lives as long as the process. Each player is one SDL audio device at 48000 Hz, two
// channels, signed 16-bit little-endian, whose callback (on SDL's audio thread) plays from a
// Pipe. Used by the Sink only, under its lock.
//
// SDL waits for the sound server without a time limit when it starts, opens or closes a device,
// so a stopped or suspended server would hang the caller for ever. Those calls therefore run on
// one worker thread of this layer, and the caller waits for them only a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/converter.h"
#include "audio/pipe.h"
#include "base/result.h"

namespace corvane::audio {

// The output format (kOutputRate, kOutputChannels, kOutputBytesPerSecond) is the converter's.
// How far a player takes bytes ahead of playback: two of SDL's default callback periods at
// 48 kHz (4096 frames each), about 170 ms.
inline constexpr size_t kPlayerBufferBytes = 2 * 4096 * kOutputChannels * 2;
// How long the caller waits for the sound server to start the subsystem or open a device.
inline constexpr std::chrono::seconds kOpenLimit{3};
// How long the caller waits for a device to close; a close that takes longer finishes on the
// worker whenever the server lets it.
inline constexpr std::chrono::seconds kCloseLimit{2};

class Player {
 public:
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  // Pauses the device and closes it, waiting at most kCloseLimit; the callback no longer plays
  // anything from the pipe once this returns.
  ~Player();

  void Play();
  void Pause();

 private:
  friend class Context;
  Player(uint32_t dev, std::shared_ptr<Pipe> source);

  uint32_t dev_;
  std::shared_ptr<Pipe> source_;  // kept alive for the callback until the device is closed
};

class Context {
 public:
  // The process-wide context, made on the first call that succeeds; any thread may call it. To
  // make it, SDL's audio subsystem is started and one device is opened and closed again, so a
  // missing sound server shows here and not only at the first player. A failure is returned
  // with SDL's text (or the time-out above) and not remembered: a later call tries again.
  static base::Result<Context*> Get();

  // A new player that pulls from source, paused until Play. Fails with SDL's text when no device
  // can be opened, or with "audio: open output: timed out" when the server does not answer.
  base::Result<std::unique_ptr<Player>> OpenPlayer(std::shared_ptr<Pipe> source);
};

}  // namespace corvane::audio
