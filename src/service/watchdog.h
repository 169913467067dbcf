#pragma once

// The watchdog: the loop the main thread runs for the service's working life. It wakes on a
// repeating timer, every 30 seconds (the first tick one period after the start), and returns
// when a termination signal arrives. The Elasticsearch probe and the Kafka switch at each
// tick come with the Elasticsearch client and the consumer; for now a tick does nothing.

#include <chrono>

#include "aggregation/cal.h"
#include "ctserr/result.h"
#include "service/signals.h"

namespace agg::service {

inline constexpr std::chrono::milliseconds kWatchdogPeriod = std::chrono::seconds(30);

// Runs until a signal arrives on `signals` (one already waiting is served at the first wait),
// then logs "Exiting from kafka routine" and returns none. Blocks the calling thread.
Result<void> startOrStopKafka(aggregation::CAL& context, SignalQueue& signals,
                              std::chrono::milliseconds period = kWatchdogPeriod);

}  // namespace agg::service
