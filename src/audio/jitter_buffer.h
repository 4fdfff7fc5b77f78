// The speakers' playout buffer: received audio (already at the outputs' 48000 Hz stereo) waits
// here between its arrival (Push, the stream's consumer) and the sound server's requests (Pull,
// the player's thread), so that blocks which arrive unevenly still play evenly.
//
// How much it holds is measured when a block arrives, before the block is added: that is how long
// the new block waits before it starts to play, the buffer's share of the sound's latency. Its
// target starts at kMinTarget and follows the arrivals' jitter (the spread of their lateness
// over the last kJitterWindow) at once when that grows, up to kMaxTarget; it comes down again at
// kShrinkRate once the jitter has stayed lower for kShrinkHold. A Pull that finds too little
// while playing is an underrun: the missing part is silence, and playback starts again only once
// the buffer has filled up to its target.
//
// The sender's sample clock and the sound card's never run at quite the same speed. The buffer
// holds its fill at the target by playing the received audio slightly faster or slower, through
// libsamplerate's variable ratio: by at most kMaxCorrection, the correction changing smoothly
// (a proportional-integral controller on the smoothed fill, slew-limited, and interpolated by the
// resampler within each Pull), so the sound has no steps.
//
// Push and Pull may be called from different threads; one lock serialises them. Neither ever
// waits for the other beyond that lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

struct SRC_STATE_tag;

namespace corvane::audio {

using BufferClock = std::chrono::steady_clock;

inline constexpr std::chrono::microseconds kMinTarget{8000};
inline constexpr std::chrono::microseconds kMaxTarget{150000};
// Arrivals this far behind the ones before them are a gap in the sending, not jitter: the
// lateness is measured afresh from there.
inline constexpr std::chrono::milliseconds kArrivalGap{300};
inline constexpr std::chrono::seconds kJitterWindow{1};
inline constexpr std::chrono::seconds kShrinkHold{2};
// Target milliseconds given up per second once the jitter is lower, while the fill follows; the
// target leads the fill down by at most kShrinkLead.
inline constexpr double kShrinkRate = 8;
inline constexpr std::chrono::milliseconds kShrinkLead{5};
// Of the nominal rate, either way: a little beyond the 0.5% by which a sender's clock may be
// off, so that even such a sender's buffer is brought back to its target and not only kept
// from drifting further. No more, since it is also the change of pitch (0.6% is 10 cents).
inline constexpr double kMaxCorrection = 0.006;
// Audio this far beyond the target as a block arrives is a backlog (a sound server that stopped
// taking sound for a while, a sender that sent in a rush): it is dropped down to the target
// rather than played late, since the correction would take minutes to work it off.
inline constexpr std::chrono::milliseconds kMaxExcess{40};
// A pull this much later than the last one's length is the server falling behind.
inline constexpr std::chrono::milliseconds kLatePull{20};

// What the buffer reports; milliseconds of received audio.
struct BufferFigures {
  double fill_ms = 0;    // smoothed, as measured at each arrival
  double target_ms = 0;
  double held_ms = 0;    // now, unsmoothed
  uint64_t underruns = 0;
  // How much faster (+) or slower (-) than its nominal rate the received audio is played, in
  // millionths: the sender's clock as the buffer sees it against the sound card's.
  int64_t correction_ppm = 0;
  bool playing = false;  // false while it fills up, at the start and after an underrun
  uint64_t late_pulls = 0;  // the server asked late (kLatePull), so its own sound had a gap
  uint64_t dropped_backlogs = 0;  // times audio beyond kMaxExcess was dropped
};

class JitterBuffer {
 public:
  JitterBuffer();
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Adds interleaved stereo samples that arrived at `arrival`. At most kMaxHeld of audio is
  // kept: beyond it the oldest is dropped, down to the target, so that a burst of seconds cannot
  // build a lasting delay.
  void Push(std::span<const int16_t> samples, BufferClock::time_point arrival) EXCLUDES(mu_);

  // Fills `out` (interleaved stereo) with the next samples; silence where there are none.
  // Returns the number of sample frames that were audio rather than silence. `now` is when the
  // card asked, to tell what of the last pull is still to play.
  size_t Pull(std::span<int16_t> out, BufferClock::time_point now) EXCLUDES(mu_);

  // Forgets the held audio and starts filling up again, e.g. for a new playback on a
  // restarted sound server. Keeps the underrun count, the target and the drift estimate.
  void Restart() EXCLUDES(mu_);

  BufferFigures Figures() const EXCLUDES(mu_);

 private:
  void MeasureArrival(BufferClock::time_point arrival, size_t frames) REQUIRES(mu_);
  double FillAt(BufferClock::time_point now) const REQUIRES(mu_);
  void Steer(double fill, double dt_s) REQUIRES(mu_);
  size_t Resample(std::span<float> out_frames) REQUIRES(mu_);
  double HeldSeconds() const REQUIRES(mu_);
  void DropOldest(size_t frames) REQUIRES(mu_);

  mutable base::Mutex mu_;
  SRC_STATE_tag* src_ GUARDED_BY(mu_) = nullptr;
  // A ring of held stereo float frames.
  std::vector<float> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;   // first held frame
  size_t held_ GUARDED_BY(mu_) = 0;   // frames held
  std::vector<float> out_ GUARDED_BY(mu_);  // Pull's float output, reused

  bool playing_ GUARDED_BY(mu_) = false;
  uint64_t underruns_ GUARDED_BY(mu_) = 0;
  uint64_t late_pulls_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_backlogs_ GUARDED_BY(mu_) = 0;

  // Arrival measurement: each block's lateness against the sender's sample clock.
  struct Arrival {
    BufferClock::time_point at;
    double offset_s;  // arrival minus the block's place in the sender's time line
  };
  std::deque<Arrival> arrivals_ GUARDED_BY(mu_);  // within kJitterWindow, bounded
  bool have_origin_ GUARDED_BY(mu_) = false;
  BufferClock::time_point origin_ GUARDED_BY(mu_);
  double media_s_ GUARDED_BY(mu_) = 0;  // sender's time of the next block since origin_
  BufferClock::time_point last_arrival_ GUARDED_BY(mu_);
  double last_block_s_ GUARDED_BY(mu_) = 0;
  BufferClock::time_point last_pull_at_ GUARDED_BY(mu_);
  double last_pull_s_ GUARDED_BY(mu_) = 0;

  double target_s_ GUARDED_BY(mu_);
  BufferClock::time_point jitter_high_at_ GUARDED_BY(mu_);  // when the target was last needed

  // Drift controller.
  bool have_fill_ GUARDED_BY(mu_) = false;
  double fill_s_ GUARDED_BY(mu_) = 0;      // smoothed fill at arrival
  double integral_ GUARDED_BY(mu_) = 0;    // integrated fill error, seconds * seconds
  double correction_ GUARDED_BY(mu_) = 0;  // applied: + plays faster
};

}  // namespace corvane::audio
