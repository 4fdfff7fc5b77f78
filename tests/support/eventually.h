// Test helper: waits for a condition that nothing can be blocked on (a table another thread
// fills), by re-checking it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

// Re-checks `cond` every 20 ms until it holds or `timeout` passes; returns its last value.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvane::testing
