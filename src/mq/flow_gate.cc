/*
 * Keeps the gate's counters and flags under one mutex. Acquire, Release and Hold change them, then
 * wake WaitOpen callers only when the gate goes from closed to open.
 */
#include "mq/flow_gate.h"

#include <algorithm>

namespace agg::mq {

namespace {

// A bound of 0 would close the gate for good.
FlowGate::Limits AtLeastOne(FlowGate::Limits limits) {
  limits.max_events = std::max<std::size_t>(limits.max_events, 1);
  limits.max_bytes = std::max<std::size_t>(limits.max_bytes, 1);
  return limits;
}

}  // namespace

FlowGate::FlowGate(Limits limits) : limits_(AtLeastOne(limits)) {}

void FlowGate::UpdateLocked() {
  const bool was_open = OpenLocked();
  if (events_ >= limits_.max_events || bytes_ >= limits_.max_bytes) {
    bounded_ = true;
  } else if (bounded_ && events_ <= limits_.max_events / 2 && bytes_ <= limits_.max_bytes / 2) {
    bounded_ = false;
  }
  if (!was_open && OpenLocked()) opened_.NotifyAll();
}

void FlowGate::Acquire(std::size_t bytes) {
  MutexLock lock(mu_);
  ++events_;
  bytes_ += bytes;
  UpdateLocked();
}

void FlowGate::Release(std::size_t bytes) {
  MutexLock lock(mu_);
  if (events_ > 0) --events_;
  // Releasing more bytes than are held leaves zero instead of wrapping the unsigned count.
  bytes_ -= std::min(bytes_, bytes);
  UpdateLocked();
}

void FlowGate::Hold(bool on) {
  MutexLock lock(mu_);
  const bool was_open = OpenLocked();
  held_ = on;
  if (!was_open && OpenLocked()) opened_.NotifyAll();
}

bool FlowGate::Open() const {
  MutexLock lock(mu_);
  return OpenLocked();
}

bool FlowGate::WaitOpen(std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  // The predicate is checked before sleeping, so an already open gate returns at once. On time-out
  // it returns the current state.
  return opened_.WaitFor(mu_, timeout, [this]() REQUIRES(mu_) { return OpenLocked(); });
}

std::size_t FlowGate::held_events() const {
  MutexLock lock(mu_);
  return events_;
}

std::size_t FlowGate::held_bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

bool FlowGate::bounded() const {
  MutexLock lock(mu_);
  return bounded_;
}

bool FlowGate::held() const {
  MutexLock lock(mu_);
  return held_;
}

}  // namespace agg::mq
