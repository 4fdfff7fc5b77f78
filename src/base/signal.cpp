/*
 * Close sets the flag under mu_ and notifies after unlocking; the waits retest the flag in a loop,
 * so spurious wake-ups do not end them.
 */
#include "base/signal.h"

namespace corvane::base {

void Signal::Close() {
  {
    MutexLock lock(&mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  NotifyWakers();
}

void Signal::Wait() const {
  MutexLock lock(&mu_);
  while (!IsClosed()) cv_.wait(mu_);
}

bool Signal::WaitFor(Clock::duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool Signal::WaitUntil(Clock::time_point deadline) const {
  MutexLock lock(&mu_);
  while (!IsClosed()) {
    // A Close that races with the timeout still counts.
    if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) return IsClosed();
  }
  return true;
}

}  // namespace corvane::base
