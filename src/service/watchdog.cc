#include "service/watchdog.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "aggregation/indices.h"
#include "clog/clog.h"
#include "es/client.h"
#include "metrics/metrics.h"
#include "mq/consumer.h"
#include "service/internal/watchdog_loop.h"
#include "service/memory.h"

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

std::chrono::milliseconds StepLimit(WatchdogStep step, std::chrono::milliseconds period,
                                    std::chrono::milliseconds request_timeout, std::size_t hosts) {
  // Room for scheduling, logging and the work between requests.
  constexpr std::chrono::milliseconds kMargin = std::chrono::seconds(30);
  const auto probe = request_timeout * static_cast<long>(hosts + 1);
  switch (step) {
    case WatchdogStep::kWait:
      return period + kMargin;
    case WatchdogStep::kProbe:
      return probe + kMargin;
    case WatchdogStep::kCreateIndices:
      return probe + request_timeout * 6 + kMargin;
    case WatchdogStep::kNewConsumer:
      return std::chrono::seconds(40) + kMargin;
  }
  return period + kMargin;
}

Result<void> startOrStopKafka(aggregation::CAL& context, SignalQueue& signals,
                              std::chrono::milliseconds period, Heartbeat* heartbeat) {
  Ticker ticker(signals, period);
  internal::WatchdogHooks<mq::Consumer> hooks;
  std::chrono::steady_clock::time_point last_release = std::chrono::steady_clock::now();
  hooks.wait = [&ticker, &last_release] {
    const Wake wake = ticker.Wait();
    // Keeps the resident set from staying at its highest for good (service/memory.h).
    if (const auto now = std::chrono::steady_clock::now();
        wake == Wake::kTick && now - last_release >= kMinReleaseGap) {
      ReleaseFreeMemory();
      last_release = now;
    }
    return wake;
  };
  hooks.probe = [&context] {
    Result<void> healthy = es::ESClient().SetESURIHost();
    // Failed writes hold consumption until one succeeds; with nothing left to write (a closed
    // consumer's events wait for the next one) that would never happen.
    if (healthy) context.StoreHealthy();
    return healthy;
  };
  // The start-up has refused a malformed mode; a malformed wait is warned about and the default
  // used.
  const Result<mq::ConsumerMode> mode =
      mq::ParseConsumerMode(std::getenv(std::string(mq::kEnvConsumerMode).c_str()));
  if (!mode) return mode.error();
  std::chrono::seconds revoke_wait = mq::kDefaultRevokeWait;
  if (*mode == mq::ConsumerMode::kGroup) {
    const char* value = std::getenv(std::string(mq::kEnvRevokeWait).c_str());
    if (std::optional<std::chrono::seconds> parsed = mq::ParseRevokeWait(value); parsed) {
      revoke_wait = *parsed;
    } else {
      clog::LogFields{"AGGREGATOR", "INIT"}.Warnf(
          "%v=%q is not a whole number of seconds of at least 0: using %v", mq::kEnvRevokeWait,
          value, mq::kDefaultRevokeWait);
    }
  }
  // In group mode a status of a run already closed on another partition looks up the run's
  // closure records, so their index is made with the others.
  hooks.create_indices = [&context] {
    return aggregation::CreateIndices(es::ESClient(), context.aggregator->cross_partition_status);
  };
  hooks.new_consumer = [&context, group = *mode == mq::ConsumerMode::kGroup, revoke_wait] {
    // The context's gate bounds what each consumer hands over and holds consumption while
    // writes fail.
    if (group) {
      return mq::NewConsumer(std::string(kEventsTopic),
                             mq::JoinGroup(std::string(kConsumerGroup), revoke_wait), mq::Manual,
                             mq::Oldest, mq::FlowControl(context.gate));
    }
    return mq::NewConsumer(std::string(kEventsTopic), mq::ManageOffset(std::string(kConsumerGroup)),
                           mq::Manual, mq::Oldest, mq::FlowControl(context.gate));
  };
  // Bound to this context rather than the process-wide one: the handler then always reads the
  // AggConsumer slot this loop writes.
  hooks.handler = [&context](mq::Message message) {
    return context.HandleEvent(std::move(message));
  };
  hooks.on_switch = [](bool consuming) { metrics::WatchdogSwitched(consuming); };
  if (heartbeat != nullptr) {
    // Init wrote the host list before this loop; it is only read from now on.
    const std::string& uris = es::ESClient().Config.URIs;
    const std::size_t hosts =
        1 + static_cast<std::size_t>(std::count(uris.begin(), uris.end(), ','));
    const std::chrono::milliseconds request_timeout = es::ElasticSearch::Options{}.request_timeout;
    hooks.before = [heartbeat, period, request_timeout, hosts](WatchdogStep step) {
      heartbeat->Beat(StepLimit(step, period, request_timeout, hosts));
    };
  }
  return internal::RunWatchdog(context.AggConsumer, hooks);
}

}  // namespace agg::service
