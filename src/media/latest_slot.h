// LatestSlot<T>: a hand-over of one value between a producer and a consumer in which the newest
// value wins. The drop rule: a Put into a slot that still holds a value replaces it, and the
// replaced value is lost (Put says so, for the caller to count); a Take empties the slot.
// Neither side ever waits for the other to finish with a value: the producer never blocks, and
// the consumer waits only for a value to come. The window's frame mailbox and the webcam's
// hand-over to its writer thread are each one LatestSlot<media::Frame>.
//
// Any thread may call any method. A replaced or cleared value is destroyed after the slot's lock
// is let go, so a value whose destructor takes locks of its own (a pooled buffer going home)
// never runs under it.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace corvane::media {

template <typename T>
class LatestSlot {
 public:
  LatestSlot() = default;
  LatestSlot(const LatestSlot&) = delete;
  LatestSlot& operator=(const LatestSlot&) = delete;

  // Puts value in; true when it replaced a value that was not taken.
  bool Put(T value) EXCLUDES(mu_) {
    std::optional<T> old;
    {
      base::MutexLock lock(&mu_);
      old.swap(value_);
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return old.has_value();
  }

  // The value, if one is there, leaving the slot empty.
  std::optional<T> TryTake() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return TakeLocked();
  }

  // Waits until a value is there (and takes it), `deadline` passes or stop is requested (then
  // empty).
  std::optional<T> Take(const std::stop_token& stop,
                        std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    if (!cv_.wait_until(mu_, stop, deadline, [this]() REQUIRES(mu_) { return value_.has_value(); })) {
      return std::nullopt;
    }
    return TakeLocked();
  }

  // Empties the slot; true when it held a value.
  bool Clear() EXCLUDES(mu_) {
    std::optional<T> old = TryTake();
    return old.has_value();
  }

  bool Full() const EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return value_.has_value();
  }

 private:
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    std::optional<T> out;
    out.swap(value_);
    return out;
  }

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

}  // namespace corvane::media
