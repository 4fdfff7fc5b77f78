// Test helper: collects the log lines written while it lives, and lets a test wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace corvane::testing {

class LogCapture {
 public:
  LogCapture() {
    base::SetLogHook([this](std::string_view m) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(m);
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() { base::SetLogHook(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Number of lines containing `needle`.
  size_t Count(const std::string& needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Waits until at least `n` lines contain `needle`; false on timeout.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t c = 0;
      for (const auto& l : lines_) c += l.find(needle) != std::string::npos;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
