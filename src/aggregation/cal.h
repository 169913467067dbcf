#pragma once

// The aggregator context: the worker pool that runs every aggregation task.
//
// The service makes one context at start-up, before any event can arrive, and stops it at
// shutdown. The Kafka consumer that delivers events joins it when consumption is built.

#include <cstdint>
#include <memory>
#include <string_view>

#include "pool/worker_pool.h"

namespace agg::aggregation {

inline constexpr std::string_view kEnvAggregatorThreads = "AGGREGATOR_THREADS";
inline constexpr std::int64_t kDefaultAggregatorThreads = 5;
inline constexpr std::string_view kAggregatorPoolName = "Aggregator Brokers";

// The worker count for a value of AGGREGATOR_THREADS (nullptr when unset): the value when its
// whole text is a signed decimal integer, else kDefaultAggregatorThreads; never less than 1,
// since a pool without workers would accept events and never process them.
std::int64_t AggregatorThreads(const char* env_value);

struct CAL {
  // Runs every aggregation task; started by NewCAL, stopped by Stop.
  std::unique_ptr<pool::WorkerPool> AggregatorBrokers;

  // Stops the pool: new tasks are refused, running tasks finish, waiting tasks are dropped
  // (the pool logs how many). Returns when the workers have ended.
  // REQUIRES: called once, not from a task of the pool.
  void Stop();
};

// Makes the context and starts its pool "Aggregator Brokers" with the worker count of
// AGGREGATOR_THREADS (5 by default). Cannot fail.
std::unique_ptr<CAL> NewCAL();

}  // namespace agg::aggregation
