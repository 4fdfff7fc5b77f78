// Waiting that a std::jthread's stop request cuts short, for the sender's pacing threads.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/mutex.h"

namespace corvane::tools {

// Sleeps until deadline; returns true at once when a stop is (or gets) requested first.
inline bool StopRequestedBefore(std::stop_token stop,
                                std::chrono::steady_clock::time_point deadline) {
  // Guards nothing: the wait needs a lock. The stop token's callback notifies cv, so nothing but
  // a stop or the deadline ends the wait.
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock lock(&mu);
  cv.wait_until(mu, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

}  // namespace corvane::tools
