// A one-shot signal: closed once, never reset; any number of tasks can wait for it, alone
// (Wait, WaitFor) or together with other sources through a Selector.
#pragma once

#include <atomic>

#include "base/mutex.h"
#include "base/waker.h"

namespace corvane::base {

class Signal : public Source {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; later calls do nothing.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  void Wait() const;
  // Returns true when the signal was closed within the timeout.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point deadline) const;

  bool Ready() const override { return IsClosed(); }

 private:
  // Close sets closed_ under mu_, so a waiter that tested it under mu_ cannot miss the notify.
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvane::base
