// Mutex and MutexLock: std::mutex and std::lock_guard as the thread-safety analysis sees them
// (libstdc++'s own types carry no annotations). A Mutex is also BasicLockable, so a
// std::condition_variable_any waits on it directly; write such waits as a loop around Wait in
// a function that holds the lock, so the analysis sees every guarded read under it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace corvane::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  // BasicLockable, for std::condition_variable_any and std::scoped_lock.
  void lock() ACQUIRE() { mu_.lock(); }      // NOLINT(readability-identifier-naming)
  void unlock() RELEASE() { mu_.unlock(); }  // NOLINT(readability-identifier-naming)

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable that waits on a held Mutex.
using CondVar = std::condition_variable_any;

}  // namespace corvane::base
