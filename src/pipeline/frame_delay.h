// Pictures held back for a sink that shows them beside the speakers' sound (the window), until
// the moment their sound comes out: a stream's consumer puts each decoded frame in with the time
// it is due and takes out what is due when that time comes. Only the newest due frame is shown;
// older ones due at the same time are passed over, as the window's slot would replace them. At
// most kMaxHeldFrames wait (each holds a pooled picture): beyond that the oldest is passed over.
// One task only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "media/frame.h"

namespace corvane::pipeline {

// 300 ms of 30 frames a second: the longest delay at a common rate, and a bound on the memory.
inline constexpr size_t kMaxHeldFrames = 10;

class FrameDelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns the number of frames passed over to make room (0 or 1).
  size_t Hold(const media::Frame& frame, Clock::time_point due) {
    // A shorter delay than the last frame's must not show this one before it.
    if (!held_.empty() && due < held_.back().due) due = held_.back().due;
    held_.push_back({frame, due});
    if (held_.size() <= kMaxHeldFrames) return 0;
    held_.pop_front();
    return 1;
  }

  // The newest frame due by `now`, if any; `passed_over` gets the older due ones.
  std::optional<media::Frame> TakeDue(Clock::time_point now, size_t* passed_over) {
    std::optional<media::Frame> out;
    *passed_over = 0;
    while (!held_.empty() && held_.front().due <= now) {
      if (out) ++*passed_over;
      out = std::move(held_.front().frame);
      held_.pop_front();
    }
    return out;
  }

  // When the next frame is due; time_point::max() when none waits.
  Clock::time_point NextDue() const {
    return held_.empty() ? Clock::time_point::max() : held_.front().due;
  }
  bool Empty() const { return held_.empty(); }
  void Clear() { held_.clear(); }

 private:
  struct Held {
    media::Frame frame;
    Clock::time_point due;
  };
  std::deque<Held> held_;
};

}  // namespace corvane::pipeline
