/*
 * Decides under mu_ whether a line is due, then writes it after releasing the lock, so slow output
 * does not hold up callers whose lines are being held back.
 */
#include "base/repeat_log.h"

#include <algorithm>

#include "base/log.h"

namespace corvane::base {

void RepeatLog::Log(std::string_view line, Clock::time_point now) {
  std::string out;
  {
    base::MutexLock lock(&mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.line == line; });
    if (it != entries_.end()) {
      if (now - it->last < kPeriod) {
        // last is not moved, so copies cannot prolong the silence: a line logged each second from
        // 0 is held four times, then written at 5.
        ++it->held;
        return;
      }
      out = std::string(line);
      if (it->held > 0) out += " (" + std::to_string(it->held) + " repeats suppressed)";
      it->last = now;
      it->held = 0;
    } else {
      if (entries_.size() == kMaxLines) {
        // The evicted entry's held count is lost with it.
        entries_.erase(
            std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.last < b.last; }));
      }
      entries_.push_back({std::string(line), now, 0});
      out = std::string(line);
    }
  }
  base::Log(out);  // the logger, not this class's Log
}

}  // namespace corvane::base
