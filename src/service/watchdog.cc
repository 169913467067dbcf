#include "service/watchdog.h"

#include "clog/clog.h"

namespace agg::service {

Result<void> startOrStopKafka(aggregation::CAL& /*context*/, SignalQueue& signals,
                              std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  clog::LogFields log{"AGGREGATOR", "READ"};
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(1);
  Clock::time_point next_tick = Clock::now() + period;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      // Ticks keep their phase; ticks missed while one was handled are skipped, not bunched.
      while (next_tick <= now) next_tick += period;
      continue;
    }
    // A closed queue can never deliver a signal again; waiting on it would only spin.
    if (signals.ReceiveFor(next_tick - now).has_value() || signals.closed()) {
      log.Debugf("Exiting from kafka routine");
      return Ok();
    }
  }
}

}  // namespace agg::service
