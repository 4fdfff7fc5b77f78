#include "audio/output.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace corvane::audio {

namespace {

// The one worker's lock. Outside the class so that a Job's fields can name it as their guard;
// trivially destructible, so it stays usable by the worker thread, which outlives static
// destruction.
constinit base::Mutex worker_mu;

// Runs SDL's device calls one at a time on its own thread. A caller that stops waiting leaves
// the job to finish there; while such a late job is still running the server is evidently not
// answering, so new opens fail at once instead of queueing up behind it.
class Worker {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void()> if_abandoned;  // runs after `run` when its caller gave up waiting
    bool done GUARDED_BY(worker_mu) = false;
    bool abandoned GUARDED_BY(worker_mu) = false;
  };

  // Never destroyed: the thread may be stuck inside the sound library on a hung server, and
  // joining it at exit would hang the exit. The process's end stops it.
  static Worker& Get() {
    static Worker* w = new Worker;
    return *w;
  }

  // Queues job and waits until it has run or `limit` has passed; true when it ran. While a late
  // job is running, returns false at once, having queued the job only if queueWhileLate.
  bool Run(const std::shared_ptr<Job>& job, std::chrono::steady_clock::duration limit,
           bool queue_while_late) EXCLUDES(worker_mu) {
    base::MutexLock lock(&worker_mu);
    if (late_ > 0) {
      if (queue_while_late) {
        jobs_.push_back(job);
        ready_.notify_all();
      }
      return false;
    }
    jobs_.push_back(job);
    ready_.notify_all();
    if (WaitDone(*job, std::chrono::steady_clock::now() + limit)) return true;
    job->abandoned = true;
    ++late_;
    return false;
  }

 private:
  Worker() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

  // True when job has run by deadline, including when it finished just as the wait timed out.
  bool WaitDone(const Job& job, std::chrono::steady_clock::time_point deadline)
      REQUIRES(worker_mu) {
    while (!job.done) {
      if (finished_.wait_until(worker_mu, deadline) == std::cv_status::timeout) return job.done;
    }
    return true;
  }

  void Loop(std::stop_token stop) EXCLUDES(worker_mu) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        base::MutexLock lock(&worker_mu);
        // The stop_token overload, since its own stop callback is what wakes this wait.
        if (!ready_.wait(worker_mu, stop, [&]() REQUIRES(worker_mu) { return !jobs_.empty(); })) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job->run();
      bool abandoned;
      {
        base::MutexLock lock(&worker_mu);
        abandoned = job->abandoned;
        job->done = !abandoned;
      }
      if (!abandoned) {
        finished_.notify_all();
        continue;
      }
      // Still late until the clean-up, which may wait for the server too, is over.
      if (job->if_abandoned) job->if_abandoned();
      base::MutexLock lock(&worker_mu);
      job->done = true;
      --late_;
    }
  }

  base::CondVar ready_;
  base::CondVar finished_;
  std::deque<std::shared_ptr<Job>> jobs_ GUARDED_BY(worker_mu);
  int late_ GUARDED_BY(worker_mu) = 0;  // abandoned jobs not yet run to the end
  std::jthread thread_;
};

base::Error SdlError(const char* what) {
  const char* text = SDL_GetError();
  if (text == nullptr || *text == '\0') return base::Error(std::string("audio: ") + what);
  return base::Error(text);
}

base::Error OpenTimedOut() {
  return base::Error(base::ErrorCode::kTimedOut, "audio: open output: timed out");
}

void Pull(void* userdata, Uint8* stream, int len) {
  auto* pipe = static_cast<Pipe*>(userdata);
  size_t n = pipe->Read({stream, static_cast<size_t>(len)});
  std::memset(stream + n, 0, static_cast<size_t>(len) - n);  // silence for s16
}

// Opens a paused device with the fixed format; SDL converts if the hardware differs. Worker only.
SDL_AudioDeviceID OpenDevice(Pipe* source) {
  SDL_AudioSpec want{};
  want.freq = kOutputRate;
  want.format = AUDIO_S16LSB;
  want.channels = kOutputChannels;
  want.samples = 0;  // SDL's default for the rate
  want.callback = Pull;
  want.userdata = source;
  return SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
}

std::atomic<bool> context_made{false};
Context context;

}  // namespace

Player::Player(uint32_t dev, std::shared_ptr<Pipe> source)
    : dev_(dev), source_(std::move(source)) {}

Player::~Player() {
  // Pausing takes only the device's callback lock, never the server, so it is safe here.
  SDL_PauseAudioDevice(dev_, 1);
  auto job = std::make_shared<Worker::Job>();
  job->run = [dev = dev_, source = std::move(source_)] { SDL_CloseAudioDevice(dev); };
  Worker::Get().Run(job, kCloseLimit, /*queueWhileLate=*/true);
}

void Player::Play() { SDL_PauseAudioDevice(dev_, 0); }

void Player::Pause() { SDL_PauseAudioDevice(dev_, 1); }

base::Result<std::unique_ptr<Player>> Context::OpenPlayer(std::shared_ptr<Pipe> source) {
  struct Opened {
    SDL_AudioDeviceID dev = 0;
    std::optional<base::Error> err;
  };
  auto out = std::make_shared<Opened>();
  auto job = std::make_shared<Worker::Job>();
  job->run = [out, pipe = source.get()] {
    out->dev = OpenDevice(pipe);
    if (out->dev == 0) out->err = SdlError("cannot open output device");
  };
  // Nobody will play from a device that opened too late; the capture keeps the pipe alive until
  // it is closed.
  job->if_abandoned = [out, source] {
    if (out->dev != 0) SDL_CloseAudioDevice(out->dev);
  };
  if (!Worker::Get().Run(job, kOpenLimit, /*queueWhileLate=*/false)) return OpenTimedOut();
  if (out->err) return *out->err;
  return std::unique_ptr<Player>(new Player(out->dev, std::move(source)));
}

base::Result<Context*> Context::Get() {
  if (context_made) return &context;
  auto err = std::make_shared<std::optional<base::Error>>();
  auto job = std::make_shared<Worker::Job>();
  job->run = [err] {
    if (context_made) return;
    // The sound server takes the application name from the client connection that SDL makes
    // when the subsystem starts, so the hints come first.
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Corvane");
    SDL_SetHint(SDL_HINT_APP_NAME, "Corvane");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      *err = SdlError("cannot start audio");
      return;
    }
    Pipe probe(1);
    SDL_AudioDeviceID dev = OpenDevice(&probe);
    if (dev == 0) {
      *err = SdlError("cannot open output device");
      // Let the next attempt choose a driver afresh, e.g. once a sound server has started.
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      return;
    }
    SDL_CloseAudioDevice(dev);
    // Never torn down: SDL's audio subsystem is shared, by reference count, with the viewer's
    // use of SDL, and the server connection may as well last as long as the process.
    context_made = true;
  };
  if (!Worker::Get().Run(job, kOpenLimit, /*queueWhileLate=*/false)) return OpenTimedOut();
  if (*err) return **err;
  return &context;
}

}  // namespace corvane::audio
