#pragma once

// A queue handed between threads: senders put values in, one or more receivers take them out
// in order. Capacity 0 means unbounded. Close() wakes every waiter; after it, Send fails and
// Receive drains what is left, then reports the close. All operations are thread-safe.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace agg {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full. Returns false if it is (or becomes) closed.
  bool Send(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) {
      return closed_ || capacity_ == 0 || items_.size() < capacity_;
    });
    if (closed_) return false;
    items_.push_back(std::move(value));
    cv_.NotifyAll();
    return true;
  }

  // Never waits: false when the channel is full or closed (the value is dropped).
  bool TrySend(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
    items_.push_back(std::move(value));
    cv_.NotifyAll();
    return true;
  }

  // Waits for the next value; nullopt once the channel is closed and drained, or on stop.
  std::optional<T> Receive(std::stop_token st = {}) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, st, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Like Receive, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  std::optional<T> TryReceive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return PopLocked();
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

  bool closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  std::size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    cv_.NotifyAll();
    return v;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace agg
