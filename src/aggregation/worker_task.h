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
//   - a failure that may pass (no healthy host, a transport failure or time-out, any answer
//     but 400, 429 and 5xx above all, to a request or to single records of a bulk request):
//     logged and not marked done; the next consumer delivers the message again.
// Every handler is safe to run again for the same event: upserts merge the same values, a
// "Create" of an existing file fails for that file only, and a status update only touches
// documents still running or queued.

#include <cstdint>
#include <memory>
#include <string>

#include "aggregation/aggregator.h"
#include "mq/consumer.h"
#include "pool/task.h"

namespace agg::aggregation {

class WorkerTask final : public pool::Task {
 public:
  // `done` marks the message done on the consumer that delivered it (may be empty: nothing to
  // mark).
  // REQUIRES: `aggregator` is not null.
  WorkerTask(std::shared_ptr<Aggregator> aggregator, std::string data, std::string event_type,
             MarkDone done, std::int64_t offset);
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;

  // pool::Task
  // Dispatches by the key, as the top of this file says. Blocks for the handler's requests to
  // Elasticsearch (up to a request time-out each).
  void Execute() override;
  // "{eventType: <key>, data: <value>}".
  std::string String() const override;

  const std::string data;       // the message value: the event's JSON payload
  const std::string eventType;  // the message key: the event type
  const std::int64_t offset;    // the message's offset in its partition

 private:
  const std::shared_ptr<Aggregator> aggregator_;
  MarkDone done_;  // used once, by Execute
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
