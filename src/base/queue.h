// A bounded queue whose producer never waits: Offer to a full queue drops the offered item
// (the newest is the one lost). Consumers take items without waiting, or block, or wait on
// several queues at once through a Selector. Thread-safe for any number of producers and
// consumers.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "base/waker.h"

namespace corvane::base {

template <typename T>
class Queue : public Source {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends item if there is room and the queue is open; otherwise drops it and returns false.
  bool Offer(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    NotifyWakers();
    return true;
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Takes the newest item and drops every older one, counting them into *dropped, for a
  // consumer to which only the latest item is worth its work. Nullopt when empty.
  std::optional<T> TakeNewest(size_t* dropped) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    *dropped += items_.size() - 1;
    T item = std::move(items_.back());
    items_.clear();
    return item;
  }

  // Blocks until an item arrives, the queue is closed (then nullopt once it is empty), or the
  // timeout passes (nullopt).
  std::optional<T> TakeFor(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  // After Close no item is accepted; items already queued can still be taken.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    NotifyWakers();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

  // Ready when an item can be taken or the queue has been closed.
  bool Ready() const override {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace corvane::base
