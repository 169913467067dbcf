#pragma once

// WorkerTask: one consumed Kafka message on its way through the aggregator pool.
//
// HandleEvent wraps every message in a WorkerTask and queues it; a worker runs Execute, which
// picks the handler by the message key ("volumeSummary", "fileInfo", "status",
// "statusUpdate"), logs the outcome and marks the message done on the consumer that delivered
// it, or leaves it for delivery again:
//   - the handler succeeded, or the key names no event type: marked done (for a file chunk or
//     a completed scan, by the recount the event scheduled, once it has run);
//   - a failure that would repeat on every delivery (a payload that cannot be decoded, a
//     document Elasticsearch rejects as invalid with 400): logged, then marked done, so that
//     it does not hold the group's position for good;
//   - a failure that may pass: logged, then the event is tried again after a pause that grows
//     from 100 ms to 30 s (see RetryPolicy), until it is written or the service stops. The
//     next event of its lane waits meanwhile, so order holds. A retry is given up, and the
//     message left undone for the next consumer to deliver again, when the consumer that
//     delivered it has been closed (the watchdog found the store down) or the service stops.
//
// What counts as which, by the search store's answer:
//   | answer                                          | the event                              |
//   |-------------------------------------------------|----------------------------------------|
//   | 2xx; a bulk item refused with 409 on a create   | written: marked done                   |
//   | payload that cannot be decoded                  | skipped: logged, marked done           |
//   | 400 (the document or request is invalid)        | skipped: logged, marked done           |
//   | 413 to a bulk request                           | split in halves, each sent on its own; |
//   |                                                 | a single record still too large is     |
//   |                                                 | skipped like a 400                     |
//   | 413 to a single write                           | skipped like a 400                     |
//   | no healthy host, transport failure, time-out    | retried                                |
//   | 429, 5xx                                        | retried                                |
//   | 401, 403 (credentials, rights, an index blocked | retried: an operator can mend these,   |
//   | by a full disk)                                 | and skipping would lose the event      |
//   | 404 (the index or the path is missing)          | retried, for the same reason           |
//   | bulk items failing with anything but 400/409    | the chunk is retried whole (creates of |
//   |                                                 | files already written then answer 409) |
// While an event is being retried the service holds consumption (see mq::FlowGate); the first
// write that succeeds lets it go again.
// Every handler is safe to run again for the same event: upserts merge the same values, a
// "Create" of an existing file fails for that file only, and a status update only touches
// documents still running or queued.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aggregation/aggregator.h"
#include "metrics/metrics.h"
#include "mq/consumer.h"
#include "pool/task.h"

namespace agg::aggregation {

class WorkerTask final : public pool::Task {
 public:
  // `done` marks the message done on the consumer that delivered it (may be empty: nothing to
  // mark). `abandoned` (may be empty) tells whether that consumer has been closed, so that the
  // message will be delivered again and work on it can stop.
  // REQUIRES: `aggregator` is not null.
  WorkerTask(std::shared_ptr<Aggregator> aggregator, std::string data, std::string event_type,
             MarkDone done, std::int64_t offset, std::function<bool()> abandoned = nullptr);
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;

  // pool::Task
  // Dispatches by the key and retries as the top of this file says. Blocks for the handler's
  // requests to Elasticsearch (up to a request time-out each) and for the pauses between
  // attempts.
  void Execute() override;
  // "{eventType: <key>, data: <value>}".
  std::string String() const override;

  const std::string data;       // the message value: the event's JSON payload
  const std::string eventType;  // the message key: the event type
  const std::int64_t offset;    // the message's offset in its partition

 private:
  // One attempt. Returns why, when it failed in a way that may pass; `done` is then untouched.
  std::optional<metrics::RetryReason> Attempt(MarkDone& done);

  const std::shared_ptr<Aggregator> aggregator_;
  MarkDone done_;  // used once, by Execute
  const std::function<bool()> abandoned_;
};

// Makes the task of one message: `value` and `key` as delivered, and `consumer` (may be null)
// the consumer that delivered it, on which the task marks `offset` done. The consumer is kept
// alive by the task, so the mark is safe even after the consumer has been closed (it then
// records nothing, and the message is delivered again by the next consumer).
std::shared_ptr<WorkerTask> ConstructAggTask(std::shared_ptr<Aggregator> aggregator,
                                             std::string value, std::string key,
                                             std::shared_ptr<mq::Consumer> consumer,
                                             std::int64_t offset);

}  // namespace agg::aggregation
