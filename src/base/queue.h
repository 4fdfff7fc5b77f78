// A bounded queue whose producer never waits: Offer to a full queue drops the offered item
// (the newest is the one lost). Consumers take items without waiting, or block, or wait on
// several queues at once through a Selector. Thread-safe for any number of producers and
// consumers.
//
// A queue may also draw on a ByteBudget shared with other queues: each item counts its weight
// (its payload bytes) against the budget from Offer until it is taken, and an item that would
// take the budget past its limit is dropped like one offered to a full queue.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <optional>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/waker.h"

namespace corvane::base {

// Bytes held by the queues that share it, bounded by a limit fixed at construction.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Counts n more bytes if that stays within the limit; false (and nothing counted) otherwise.
  bool TryAcquire(size_t n) {
    size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || cur > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void Release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

template <typename T>
class Queue : public Source {
 public:
  // The weight of an item against a ByteBudget; it must not change while the item is queued.
  using WeighFn = std::function<size_t(const T&)>;

  explicit Queue(size_t capacity) : capacity_(capacity) {}
  // A queue whose items also count against *budget, which must outlive the queue.
  Queue(size_t capacity, ByteBudget* budget, WeighFn weigh)
      : capacity_(capacity), budget_(budget), weigh_(std::move(weigh)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() {
    if (budget_ != nullptr) {
      for (const T& item : items_) budget_->Release(weigh_(item));
    }
  }

  // Appends item if there is room (and budget) and the queue is open; otherwise drops it and
  // returns false.
  bool Offer(T item) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      if (budget_ != nullptr && !budget_->TryAcquire(weigh_(item))) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    NotifyWakers();
    return true;
  }

  std::optional<T> TryTake() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return PopLocked();
  }

  // Takes the newest item and drops every older one, counting them into *dropped, for a
  // consumer to which only the latest item is worth its work. Nullopt when empty.
  std::optional<T> TakeNewest(size_t* dropped) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (items_.empty()) return std::nullopt;
    *dropped += items_.size() - 1;
    if (budget_ != nullptr) {
      for (const T& queued : items_) budget_->Release(weigh_(queued));  // before any is moved
    }
    T item = std::move(items_.back());
    items_.clear();
    return item;
  }

  // Blocks until an item arrives, the queue is closed (then nullopt once it is empty), or the
  // timeout passes (nullopt).
  std::optional<T> TakeFor(Clock::duration timeout) EXCLUDES(mu_) {
    const Clock::time_point deadline = Clock::now() + timeout;
    MutexLock lock(&mu_);
    while (items_.empty() && !closed_) {
      if (cv_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
    }
    return PopLocked();
  }

  std::optional<T> Take() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (items_.empty() && !closed_) cv_.wait(mu_);
    return PopLocked();
  }

  // After Close no item is accepted; items already queued can still be taken.
  void Close() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      closed_ = true;
    }
    cv_.notify_all();
    NotifyWakers();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return closed_;
  }

  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

  // Ready when an item can be taken or the queue has been closed.
  bool Ready() const override EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return !items_.empty() || closed_;
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    if (budget_ != nullptr) budget_->Release(weigh_(items_.front()));
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  ByteBudget* const budget_ = nullptr;
  const WeighFn weigh_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::base
