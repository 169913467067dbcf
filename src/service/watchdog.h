#pragma once

// The watchdog: the loop the main thread runs for the service's working life.
//
// Every 30 seconds (the first tick one period after the start, none at the start itself) it
// probes Elasticsearch with SetESURIHost. While a host answers, Kafka consumption is on: at the
// first successful probe it creates the three indices (once per process), and whenever
// consumption is off it opens a new consumer of "InsightsEvents" for the group "aggregator" (of
// partition 0 alone, or as a member of the group over every partition when
// AGGREGATOR_CONSUMER_MODE is "group"),
// stores it in the context's AggConsumer and only then starts its message loop with the
// context's HandleEvent. When no host answers, it closes the consumer, so that no event is taken
// from Kafka while nothing can be written; the next consumer resumes from the group's position.
//
// It returns none on SIGINT or SIGTERM (closing a running consumer first), and the error when
// the indices or a consumer cannot be made: those are not retried, and the service shuts down.
//
// The loop itself lives in internal/watchdog_loop.h, with its collaborators as hooks, so that
// its states can be driven without servers.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "aggregation/cal.h"
#include "ctserr/result.h"
#include "service/notify.h"
#include "service/signals.h"

namespace agg::service {

inline constexpr std::chrono::milliseconds kWatchdogPeriod = std::chrono::seconds(30);
inline constexpr std::string_view kEventsTopic = "InsightsEvents";
inline constexpr std::string_view kConsumerGroup = "aggregator";

// What ended one wait of the watchdog.
enum class Wake { kTick, kSignal };

// The steps of one round of the loop, each bounded for the heartbeat (notify.h).
enum class WatchdogStep { kWait, kProbe, kCreateIndices, kNewConsumer };

// The longest a step may take while the loop is healthy, given the watchdog's period, the
// search store's request time-out and the number of configured hosts: a wait lasts at most one
// period; a probe sends HEAD to each host and GET / to the one it selects; the index creation
// sends HEAD and PUT for each of the three indices, and may probe first; the making of a
// consumer takes about 40 s when no broker answers. Each bound adds a margin. A step past its
// bound counts as hung.
std::chrono::milliseconds StepLimit(WatchdogStep step, std::chrono::milliseconds period,
                                    std::chrono::milliseconds request_timeout, std::size_t hosts);

// The watchdog's clock: a repeating timer together with the signal queue.
// Not thread-safe: one owner calls Wait.
class Ticker {
 public:
  // The first tick is due one `period` from now. A non-positive period counts as 1 ms.
  // REQUIRES: `signals` outlives the ticker.
  Ticker(SignalQueue& signals, std::chrono::milliseconds period);

  // Blocks until a signal arrives (one already waiting is served at once, before a tick that is
  // also due) or the next tick is due. Ticks keep their phase: ticks missed while the caller
  // was busy are skipped, not delivered in a burst. A closed queue counts as a signal, since it
  // can never deliver one again.
  Wake Wait();

 private:
  SignalQueue& signals_;
  const std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_tick_;
};

// Runs the watchdog on `context` until a signal or an unrecoverable failure, as the top of this
// file says. Blocks the calling thread; each tick may block for a probe (up to the client's
// request time-out per host), the index creation and the making of a consumer (about 40 s when
// no broker answers).
// REQUIRES: es::Init has succeeded; called once, on the main thread; `context` and `signals`
// outlive the call.
// With a `heartbeat`, the loop beats before each step with that step's StepLimit.
Result<void> startOrStopKafka(aggregation::CAL& context, SignalQueue& signals,
                              std::chrono::milliseconds period = kWatchdogPeriod,
                              Heartbeat* heartbeat = nullptr);

}  // namespace agg::service
