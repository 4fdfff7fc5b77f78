// Waiting that a std::jthread's stop request cuts short, for the sender's pacing threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane::tools {

// Sleeps until deadline; returns true at once when a stop is (or gets) requested first.
inline bool StopRequestedBefore(std::stop_token stop,
                                std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The stop token's callback notifies cv, so nothing but a stop or the deadline ends the wait.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

}  // namespace corvane::tools
