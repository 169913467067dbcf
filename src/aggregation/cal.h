#pragma once

// The aggregator context: the worker pool that runs every aggregation task, the Kafka consumer
// that currently delivers events, and the event handler that joins the two.
//
//   std::unique_ptr<CAL> context = NewCAL();       // pool "Aggregator Brokers" running
//   context->AggConsumer.store(consumer);          // before consumer->Handle(HandleEvent)
//   consumer->Handle(HandleEvent);                 // each message becomes a WorkerTask
//   ...
//   context->Stop();                               // running tasks finish, waiting ones drop
//
// The service makes one context at start-up, before any event can arrive, and stops it at
// shutdown. NewCAL also publishes it as the process's aggregator context, which the free
// HandleEvent (the consumer's handler) reads. Every member may be used from any thread, as
// each says.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "aggregation/aggregator.h"
#include "aggregation/lanes.h"
#include "ctserr/result.h"
#include "es/client.h"
#include "mq/consumer.h"
#include "mq/dead_letters.h"
#include "mq/flow_gate.h"
#include "pool/worker_pool.h"

namespace agg::aggregation {

inline constexpr std::string_view kEnvAggregatorThreads = "AGGREGATOR_THREADS";
inline constexpr std::int64_t kDefaultAggregatorThreads = 5;
inline constexpr std::string_view kAggregatorPoolName = "Aggregator Brokers";
// The bound on what is held between the consumer and the writers (see mq::FlowGate).
inline constexpr std::string_view kEnvMaxHeldEvents = "AGGREGATOR_MAX_HELD_EVENTS";
inline constexpr std::string_view kEnvMaxHeldBytes = "AGGREGATOR_MAX_HELD_BYTES";
inline constexpr std::int64_t kDefaultMaxHeldEvents = 10000;
inline constexpr std::int64_t kDefaultMaxHeldBytes = std::int64_t{64} << 20;
inline constexpr std::string_view kEnvDeadLetterAfter = "AGGREGATOR_DEADLETTER_AFTER";
inline constexpr std::int64_t kDefaultDeadLetterAfterSeconds = 600;

// Which earlier recount a new schedule of a volume supersedes (see Supersession): "last" (the
// default) or "volume".
inline constexpr std::string_view kEnvRecountSupersede = "AGGREGATOR_RECOUNT_SUPERSEDE";
inline constexpr std::string_view kRecountSupersedeLast = "last";
inline constexpr std::string_view kRecountSupersedeVolume = "volume";

// The supersession for a value of AGGREGATOR_RECOUNT_SUPERSEDE (nullptr when unset); any other
// text than the two names gets a warning naming the setting, and the default.
Supersession RecountSupersession(const char* env_value);

// A positive bound from the environment value `env_value` (nullptr when unset) of the setting
// `name`: its whole text a decimal integer of at least 1, else `fallback`, with a warning that
// names the setting and the value refused.
std::int64_t HeldBound(std::string_view name, const char* env_value, std::int64_t fallback);

// The worker count for a value of AGGREGATOR_THREADS (nullptr when unset): the value when its
// whole text is a signed decimal integer, else kDefaultAggregatorThreads; never less than 1,
// since a pool without workers would accept events and never process them.
std::int64_t AggregatorThreads(const char* env_value);

// What an event counts against the gate's bound on held bytes while it waits or runs: its key
// and payload, and for a file chunk decoded on arrival (`decoded`, else null) the memory its
// records take: a record decodes to far more than its text may take ("{}" is two bytes).
std::size_t HeldBytes(std::string_view key, std::string_view payload, const fileChunks* decoded);

struct CAL {
  // An empty context: no pool, no consumer. HandleEvent on it drops every message undone.
  CAL() = default;
  // Withdraws the context from the process's handle if it is the one published there.
  // REQUIRES: no consumer calls HandleEvent any more (the watchdog has closed it).
  ~CAL();
  CAL(const CAL&) = delete;
  CAL& operator=(const CAL&) = delete;

  // Runs every aggregation task; started by NewCAL, stopped by Stop.
  std::unique_ptr<pool::WorkerPool> AggregatorBrokers;
  // The consumer most recently opened by the watchdog, or null before the first. Replaced
  // (never cleared) at each switch-on; each task keeps the one that delivered its message.
  std::atomic<std::shared_ptr<mq::Consumer>> AggConsumer;
  // What the tasks of this context share: client, recount queue, locks.
  std::shared_ptr<Aggregator> aggregator;
  // Bounds what HandleEvent has taken and the workers have not finished, and holds consumption
  // while writes fail. The watchdog gives it to every consumer it opens.
  std::shared_ptr<mq::FlowGate> gate;
  // Keeps the events of one document in order (see lanes.h).
  std::shared_ptr<Sequencer> sequencer;
  // Where events that can never be written go; null: they are logged and marked done.
  std::shared_ptr<mq::DeadLetters> dead_letters;

  // The watchdog found the search store healthy: a hold on consumption left by failed writes
  // ends here at the latest, so that consumption resumes after an outage even when nothing is
  // left to write (the events of a closed consumer are delivered again by the next one).
  void StoreHealthy();

  // Stops the pool: retries end, new tasks are refused, running tasks finish, waiting tasks are
  // dropped (the pool logs how many) and their messages are never marked done, so the next
  // consumer delivers them again. Returns when the workers have ended. Leaves AggConsumer
  // alone.
  // REQUIRES: not called from a task of the pool.
  void Stop();

  // The consumer's handler: wraps the message (key, value, offset, and AggConsumer as the
  // consumer that delivered it) in a WorkerTask, counts it on the gate and hands it to its lane
  // (see lanes.h), which queues it on the pool once the events before it in the lane are done.
  // A file chunk is decoded here, once: its lane comes from its records, and the task writes
  // them. One that does not decode runs alone, and its task decodes it again to report why.
  // Never waits for a worker. Always returns none: a message the pool refuses (it is stopping)
  // is simply never marked done. Safe to call from any thread.
  Result<void> HandleEvent(mq::Message message);
  // The same with the delivering consumer's part given apart: `done` marks the message done,
  // `abandoned` tells whether its consumer has been closed (either may be empty).
  Result<void> HandleEvent(mq::Message message, MarkDone done, std::function<bool()> abandoned);
};

struct CALOptions {
  // Where every request of the aggregation goes; nullptr: the process-wide es::ESClient().
  es::ElasticSearch* client = nullptr;
  // Workers of the pool; 0: from AGGREGATOR_THREADS. At least 1 is started.
  std::int64_t workers = 0;
  // From scheduling a volume recount until it counts.
  std::chrono::nanoseconds recount_delay = kVolUpdateDelay;
  // Retries of writes that may pass.
  RetryPolicy retry;
  // Empty: from AGGREGATOR_RECOUNT_SUPERSEDE.
  std::optional<Supersession> supersession;
  // What may be held between the consumer and the writers; 0: from AGGREGATOR_MAX_HELD_EVENTS
  // and AGGREGATOR_MAX_HELD_BYTES (10,000 events and 64 MiB by default).
  std::size_t max_held_events = 0;
  std::size_t max_held_bytes = 0;
  pool::WorkerPoolOptions pool_options;
  // The service consumes as a member of a consumer group over every partition of the topic
  // (AGGREGATOR_CONSUMER_MODE=group), so one volume's status events may come through different
  // partitions and instances. NewCAL() sets it from the setting.
  bool cross_partition_status = false;
  // Where events that can never be written go; null: they are logged and marked done (tests).
  // The service passes the writer of the dead-letter topic.
  std::shared_ptr<mq::DeadLetters> dead_letters;
  // What runs the tasks and the due recounts, and the clock, in place of the pool, the delay
  // queue's thread and steady_clock: a deterministic simulation drives the context through
  // these. All three set, or none; with them no thread is started.
  QueueTask run_task;
  std::function<Result<void>(std::chrono::steady_clock::time_point, std::shared_ptr<pool::Task>)>
      run_at;
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Makes the context, starts its pool "Aggregator Brokers" with the worker count of
// AGGREGATOR_THREADS (5 by default), makes its gate and lanes, publishes it as the process's
// aggregator context and returns it. Cannot fail. Without options it writes dead letters to the
// topic of AGGREGATOR_DEADLETTER_TOPIC ("InsightsEvents.deadletter" by default), as the service
// does; AGGREGATOR_DEADLETTER_AFTER (seconds, 600 by default) bounds how long an event may keep
// failing in a way that may pass, while the store is up, before it goes there.
std::unique_ptr<CAL> NewCAL();
std::unique_ptr<CAL> NewCAL(const CALOptions& options);

// The process's aggregator context: the one NewCAL made last, until it is destroyed; null
// before. Its pool is the aggregator pool handle.
CAL* AggregatorContext();

// The consumer handler the watchdog gives to mq::Consumer::Handle: CAL::HandleEvent of the
// process's aggregator context. Without one, the message is dropped undone (logged at error
// level). Always returns none.
Result<void> HandleEvent(mq::Message message);

}  // namespace agg::aggregation
