#pragma once

// A mutex, its scoped lock and a condition variable, annotated for clang's thread-safety
// analysis (common/thread_annotations.h). They behave as std::mutex, std::unique_lock and
// std::condition_variable_any do; the wrappers exist so that the compiler can check every
// GUARDED_BY field and REQUIRES function against them. All are safe to use from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/thread_annotations.h"

namespace agg {

class CondVar;

// A non-recursive exclusive lock. Prefer MutexLock to calling Lock and Unlock by hand.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Takes the lock if it is free and returns true; returns false at once otherwise.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the lock where it cannot see so itself. It checks
  // nothing at run time: std::mutex does not know its owner.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction until destruction, as std::unique_lock does. Unlock() and
// Lock() drop and retake it within the scope (to make a call without the lock, say).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  // Adopts a lock the caller already holds (taken with TryLock, say).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // REQUIRES: the lock is held by this scope.
  void Unlock() RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  // REQUIRES: the lock was dropped by Unlock().
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable used with a Mutex the caller holds. Every wait releases the mutex while
// it sleeps and holds it again when it returns. The waits that take a stop_token also return
// once a stop is requested, as std::condition_variable_any's do.
//
// A predicate that reads guarded fields is a separate function to the analysis: annotate the
// lambda with the lock it runs under, `[&]() REQUIRES(mu_) { return ready_; }`.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Waits for a notification (or a spurious wake-up).
  void Wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu.mu_); }
  // Waits until `pred()` holds.
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    cv_.wait(mu.mu_, std::move(pred));
  }
  // Waits until `pred()` holds or a stop is requested; returns `pred()`.
  template <typename Pred>
  bool Wait(Mutex& mu, std::stop_token st, Pred pred) REQUIRES(mu) {
    return cv_.wait(mu.mu_, std::move(st), std::move(pred));
  }

  // Waits for a notification for at most `timeout`; false if the time ran out.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    return cv_.wait_for(mu.mu_, timeout) == std::cv_status::no_timeout;
  }
  // Waits until `pred()` holds, for at most `timeout`; returns `pred()`.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred pred) REQUIRES(mu) {
    return cv_.wait_for(mu.mu_, timeout, std::move(pred));
  }
  // Waits until `pred()` holds or a stop is requested, for at most `timeout`; returns `pred()`.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::stop_token st, std::chrono::duration<Rep, Period> timeout, Pred pred)
      REQUIRES(mu) {
    return cv_.wait_for(mu.mu_, std::move(st), timeout, std::move(pred));
  }

  // Waits for a notification until `deadline`; false if it passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, deadline) == std::cv_status::no_timeout;
  }
  // Waits until `pred()` holds, at the latest until `deadline`; returns `pred()`.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline, Pred pred)
      REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, deadline, std::move(pred));
  }
  // Waits until `pred()` holds or a stop is requested, at the latest until `deadline`; returns
  // `pred()`.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex& mu, std::stop_token st, std::chrono::time_point<Clock, Duration> deadline,
                 Pred pred) REQUIRES(mu) {
    return cv_.wait_until(mu.mu_, std::move(st), deadline, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace agg
