/*
 * Lets one thread wait on several sources. A Selector attaches its Waker to each source; a
 * source's NotifyWakers raises the epoch, which ends a wait begun with the older value. Sources
 * must outlive the Selector, whose destructor detaches from them.
 */
#include "base/waker.h"

#include <algorithm>
#include <random>

namespace corvane::base {

uint64_t Waker::Epoch() {
  MutexLock lock(&mu_);
  return epoch_;
}

void Waker::Notify() {
  {
    MutexLock lock(&mu_);
    ++epoch_;
  }
  cv_.notify_all();
}

void Waker::WaitUntil(uint64_t epoch, Clock::time_point deadline) {
  MutexLock lock(&mu_);
  while (epoch_ == epoch) {
    if (deadline == Clock::time_point::max()) {
      cv_.wait(mu_);
    } else if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) {
      return;
    }
  }
}

void Source::Attach(Waker* w) {
  MutexLock lock(&wakers_mu_);
  wakers_.push_back(w);
}

void Source::Detach(Waker* w) {
  MutexLock lock(&wakers_mu_);
  wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
}

void Source::NotifyWakers() {
  MutexLock lock(&wakers_mu_);
  // Holding wakers_mu_ makes Detach wait, so a Waker cannot be destroyed in mid-notify.
  for (Waker* w : wakers_) w->Notify();
}

Selector::Selector(std::vector<Source*> sources) : sources_(std::move(sources)) {
  for (Source* s : sources_) s->Attach(&waker_);
}

Selector::~Selector() {
  for (Source* s : sources_) s->Detach(&waker_);
}

size_t Selector::Wait(Clock::time_point deadline) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::vector<size_t> ready;
  ready.reserve(sources_.size() + 1);
  for (;;) {
    // Read before the Ready checks: a notify arriving after them changes the epoch, and WaitUntil
    // returns at once.
    uint64_t epoch = waker_.Epoch();
    ready.clear();
    for (size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i]->Ready()) ready.push_back(i);
    }
    // The index past the last source means the deadline passed; it competes in the random pick
    // with any ready sources.
    if (Clock::now() >= deadline) ready.push_back(sources_.size());
    if (!ready.empty()) {
      if (ready.size() == 1) return ready[0];
      return ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng)];
    }
    waker_.WaitUntil(epoch, deadline);
  }
}

void Ticker::Advance() {
  next_ += period_;
  auto now = Clock::now();
  if (next_ <= now) {
    // Missed ticks are dropped: the next one is a whole period in phase after now.
    auto behind = (now - next_) / period_ + 1;
    // With period 10, next_ 10 and now 35, next_ becomes 20, behind is 2, and the result is 40.
    next_ += behind * period_;
  }
}

}  // namespace corvane::base
