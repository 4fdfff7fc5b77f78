// Logging for faults that can repeat with every block (a stalled output, a sender's malformed
// blocks, a sound server that does not answer): each distinct line is written the first time,
// then at most once per period, carrying how many copies were held back since the last one.
// Any thread may call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace corvane::base {

class RepeatLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{5};

  // Writes `line`, or counts it when the same line was written less than kPeriod ago. A line
  // written after held-back copies ends in " (N repeats suppressed)".
  void Log(std::string_view line) { Log(line, Clock::now()); }
  void Log(std::string_view line, Clock::time_point now);

 private:
  struct Entry {
    std::string line;
    Clock::time_point last;
    long held = 0;
  };
  // At most kMaxLines distinct lines are remembered; the one written longest ago makes room.
  static constexpr size_t kMaxLines = 16;

  base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace corvane::base
