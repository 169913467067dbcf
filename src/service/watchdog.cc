#include "service/watchdog.h"

#include <memory>
#include <string>
#include <utility>

#include "aggregation/indices.h"
#include "es/client.h"
#include "metrics/metrics.h"
#include "mq/consumer.h"
#include "service/internal/watchdog_loop.h"

namespace agg::service {

Ticker::Ticker(SignalQueue& signals, std::chrono::milliseconds period)
    : signals_(signals),
      period_(period > std::chrono::milliseconds::zero() ? period : std::chrono::milliseconds(1)),
      next_tick_(std::chrono::steady_clock::now() + period_) {}

Wake Ticker::Wait() {
  using Clock = std::chrono::steady_clock;
  // A signal that came in while a tick was being handled goes first: shutting down must not
  // wait for another probe.
  if (signals_.TryReceive().has_value() || signals_.closed()) return Wake::kSignal;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= next_tick_) {
      while (next_tick_ <= now) next_tick_ += period_;
      return Wake::kTick;
    }
    if (signals_.ReceiveFor(next_tick_ - now).has_value() || signals_.closed()) {
      return Wake::kSignal;
    }
  }
}

Result<void> startOrStopKafka(aggregation::CAL& context, SignalQueue& signals,
                              std::chrono::milliseconds period) {
  Ticker ticker(signals, period);
  internal::WatchdogHooks<mq::Consumer> hooks;
  hooks.wait = [&ticker] { return ticker.Wait(); };
  hooks.probe = [&context] {
    Result<void> healthy = es::ESClient().SetESURIHost();
    // Failed writes hold consumption until one succeeds; with nothing left to write (a closed
    // consumer's events wait for the next one) that would never happen.
    if (healthy) context.StoreHealthy();
    return healthy;
  };
  hooks.create_indices = [] { return aggregation::CreateIndices(es::ESClient()); };
  hooks.new_consumer = [&context] {
    // The context's gate bounds what each consumer hands over and holds consumption while
    // writes fail.
    return mq::NewConsumer(std::string(kEventsTopic), mq::ManageOffset(std::string(kConsumerGroup)),
                           mq::Manual, mq::Oldest, mq::FlowControl(context.gate));
  };
  // Bound to this context rather than the process-wide one: the handler then always reads the
  // AggConsumer slot this loop writes.
  hooks.handler = [&context](mq::Message message) {
    return context.HandleEvent(std::move(message));
  };
  hooks.on_switch = [](bool consuming) { metrics::WatchdogSwitched(consuming); };
  return internal::RunWatchdog(context.AggConsumer, hooks);
}

}  // namespace agg::service
