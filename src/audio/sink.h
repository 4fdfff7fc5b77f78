// The speakers' audio sink of one stream: converts each received audio block to the output's
// format (48000 Hz stereo signed 16-bit, resampled and mixed down as needed, see Converter) and
// plays it through the desktop's sound output. The stream owns its Sink; its consumer task calls
// SetEnabled, WriteFrame and Close, and the controller's task calls SetEnabled. One lock
// serialises them; WriteFrame holds it until the player has taken the block, so a SetEnabled
// waits behind the block being handed over, and the consumer is paced by playback.
//
// What one block may cost the consumer is bounded: at most kMaxBlock of it is played, the wait
// for the player is at most that playing time plus kStallSlack, and once a wait has run out the
// Sink stops waiting (it hands over what fits and drops the rest) until the player takes a whole
// block again. The device is opened once per Sink, whatever rates and channel counts the sender
// changes between; after a failed open the next attempt comes kReopenAfter later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/converter.h"
#include "audio/output.h"
#include "audio/pipe.h"
#include "base/repeat_log.h"
#include "base/result.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "media/received.h"
#include "media/statistics.h"

namespace corvane::audio {

// The longest the consumer waits for a player beyond the playing time of what it hands over.
inline constexpr std::chrono::milliseconds kStallSlack{500};
// How long a Sink whose device could not be opened drops blocks before it tries again.
inline constexpr std::chrono::seconds kReopenAfter{2};

// A new Sink is empty, with playback off. The output is opened only by the first block written
// while playback is on.
class Sink {
 public:
  // counters, when given, get the player's underruns and buffered milliseconds and the blocks
  // played; borrowed, they must outlive the sink.
  explicit Sink(media::AudioCounters* counters = nullptr) : counters_(counters) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink();

  // Turns playback on or off; a player that exists is resumed or paused, never rebuilt.
  void SetEnabled(bool on);
  bool Enabled() const;

  // Plays one block. Returns no error when the block was played or dropped (playback off, a
  // sample rate or channel count that is not positive, a player that stopped taking data, a
  // device that failed to open less than kReopenAfter ago); returns the output's error when no
  // output can be opened, and the converter's error for a block it cannot read ("unexpected
  // EOF" for an unknown sample format). Waits for the sound server to open a device at most
  // kOpenLimit.
  base::Status WriteFrame(const media::AudioFrame& frame);

  // Closes the pipe and the player's device and forgets the output. A WriteFrame waiting for
  // the player returns at once. Always succeeds; later calls do nothing, and blocks written
  // afterwards are dropped.
  base::Status Close();

 private:
  base::Status Init() REQUIRES(mu_);
  base::Status OpenLocked() REQUIRES(mu_);

  Context* ctx_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<Player> player_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point failed_at_ GUARDED_BY(mu_);  // the last failed open
  bool open_failed_ GUARDED_BY(mu_) = false;
  bool stalled_ GUARDED_BY(mu_) = false;  // the last hand-over ran out of time
  Converter converter_ GUARDED_BY(mu_);
  std::atomic<bool> enabled_{false};     // written under mu_; read without it by Enabled
  std::optional<base::Error> init_err_ GUARDED_BY(mu_);
  bool once_ GUARDED_BY(mu_) = false;  // init's work has run
  bool closed_ GUARDED_BY(mu_) = false;
  base::RepeatLog log_;
  media::AudioCounters* const counters_;
  mutable base::Mutex mu_;
  // The pipe to the player, made with it. Close takes it under its own lock, not mu_, so that
  // closing it can wake a WriteFrame that waits in it while holding mu_.
  base::Mutex pipe_mu_;
  std::shared_ptr<Pipe> pipe_ GUARDED_BY(pipe_mu_);
};

}  // namespace corvane::audio
