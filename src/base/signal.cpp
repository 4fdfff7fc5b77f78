#include "base/signal.h"

namespace corvane::base {

void Signal::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  NotifyWakers();
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return IsClosed(); });
}

bool Signal::WaitFor(Clock::duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool Signal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return IsClosed(); });
}

}  // namespace corvane::base
