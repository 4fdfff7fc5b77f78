// Waiting on several things at once without polling. A Waker is what one task blocks on; a
// Source (a Queue or a Signal) notifies every Waker attached to it whenever it may have become
// ready. A Selector attaches one private Waker to a set of sources and returns one ready source
// picked at random, or reports that a deadline passed, so no source starves another.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace corvane::base {

using Clock = std::chrono::steady_clock;

class Waker {
 public:
  // Read the epoch before testing the sources; a Notify after that makes WaitUntil return.
  uint64_t Epoch() EXCLUDES(mu_);
  void Notify() EXCLUDES(mu_);
  // Blocks until Notify has been called since `epoch` was read, or until `deadline`.
  void WaitUntil(uint64_t epoch, Clock::time_point deadline) EXCLUDES(mu_);
  void Wait(uint64_t epoch) { WaitUntil(epoch, Clock::time_point::max()); }

 private:
  Mutex mu_;
  CondVar cv_;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
};

// Something a task can wait for: ready when it has an item or has been closed.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Ready() const = 0;
  void Attach(Waker* w) EXCLUDES(wakers_mu_);
  void Detach(Waker* w) EXCLUDES(wakers_mu_);

 protected:
  // Call after each change that can make the source ready.
  void NotifyWakers() EXCLUDES(wakers_mu_);

 private:
  mutable Mutex wakers_mu_;
  std::vector<Waker*> wakers_ GUARDED_BY(wakers_mu_);
};

class Selector {
 public:
  explicit Selector(std::vector<Source*> sources);
  ~Selector();
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // Blocks until at least one source is ready or `deadline` has passed. Returns the index of
  // one ready source, chosen uniformly at random among the ready ones; the passed deadline
  // counts as one more candidate with the index sources.size().
  size_t Wait(Clock::time_point deadline = Clock::time_point::max());

 private:
  std::vector<Source*> sources_;
  Waker waker_;
};

// A periodic deadline for a Selector: Due() is the next tick; Advance() moves it one period on
// (skipping ticks that a slow task missed, as a ticker that drops them would).
class Ticker {
 public:
  explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}
  Clock::time_point Due() const { return next_; }
  void Advance();

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace corvane::base
