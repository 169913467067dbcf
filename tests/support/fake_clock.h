#pragma once

// A steady clock that only moves when the test moves it, for code that takes its clock (or its
// wake-up) as a function: timing is then tested by advancing the clock, not by sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace agg::testing {

class FakeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  // Moves the clock on by `d`; a negative or zero step leaves it where it is.
  void Advance(std::chrono::nanoseconds d) {
    if (d > d.zero()) ns_ += d.count();
  }
  // Moves the clock on to `t` if that is later.
  void AdvanceTo(TimePoint t) { Advance(t - Now()); }
  // Now() as a function, for the code's clock options (the clock must outlive its users).
  std::function<TimePoint()> Function() const {
    return [this] { return Now(); };
  }

 private:
  // Any fixed start: only differences matter.
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace agg::testing
