#pragma once

// FlowGate: how much the consumer may hand over before the application has caught up.
//
// The consumer hands every message to the application and forgets it; without a bound, a
// backlog of days would be read into memory as fast as Kafka serves it. The application counts
// each event it takes (Acquire) and each event it is finished with (Release). Once either bound
// is reached, the gate closes, and the consumer's message loop stops taking messages from the
// client; the client's own fetch queue then fills up to its limit and fetching stops, so the
// broker keeps the rest. The gate opens again below the low-water mark (half of each bound), so
// that consumption does not flap around the bound.
//
// The application may also hold the gate closed for a reason of its own (Hold): the service
// does so while writes to the search store fail, so that it does not run through the backlog
// while nothing can be written.
//
// Every member is safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace agg::mq {

class FlowGate {
 public:
  struct Limits {
    // Events taken and not yet released; at least 1.
    std::size_t max_events = 10000;
    // Their bytes (key and value); at least 1.
    std::size_t max_bytes = std::size_t{64} << 20;
  };

  explicit FlowGate(Limits limits);
  FlowGate(const FlowGate&) = delete;
  FlowGate& operator=(const FlowGate&) = delete;

  // One event of `bytes` taken by the application.
  void Acquire(std::size_t bytes);
  // One event of `bytes` finished with (written, skipped or dropped). Never below zero.
  void Release(std::size_t bytes);

  // Holds the gate closed (true) or lets it go again (false), whatever the bounds say.
  void Hold(bool on);

  // True while the consumer may take more messages.
  bool Open() const;
  // Waits until the gate is open or `timeout` has passed; returns Open().
  bool WaitOpen(std::chrono::milliseconds timeout) const;

  const Limits& limits() const { return limits_; }
  std::size_t held_events() const;
  std::size_t held_bytes() const;
  // Closed by the bounds (not by Hold), until the low-water mark is reached.
  bool bounded() const;
  bool held() const;

 private:
  bool OpenLocked() const REQUIRES(mu_) { return !bounded_ && !held_; }
  void UpdateLocked() REQUIRES(mu_);

  const Limits limits_;
  mutable Mutex mu_;
  mutable CondVar opened_;
  std::size_t events_ GUARDED_BY(mu_) = 0;
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
  bool bounded_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace agg::mq
