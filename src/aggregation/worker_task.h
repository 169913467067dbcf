#pragma once

// WorkerTask: one consumed Kafka message on its way through the aggregator pool.
//
// HandleEvent wraps every message in a WorkerTask, with the event type its key names, and queues
// it; a worker runs Execute, which picks the handler by that type ("volumeSummary", "fileInfo",
// "status", "statusUpdate"), logs the outcome and marks the message done on the consumer that
// delivered it, or leaves it for delivery again:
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
// What counts as which, by the search store's answer (see internal::Failure):
//   | answer                                          | the event                              |
//   |-------------------------------------------------|----------------------------------------|
//   | 2xx; a bulk item refused with 409 on a create   | written: marked done                   |
//   | payload that cannot be decoded                  | dead letter, then marked done          |
//   | 400, 405, 413, 414, 415, 422, 431 to a single   | dead letter, then marked done          |
//   | write; an answer that cannot be decoded; a 2xx  |                                        |
//   | answer that carries an error                    |                                        |
//   | 400 or 413 to a bulk request                    | split in halves, each sent on its own; |
//   |                                                 | records still refused alone, and bulk  |
//   |                                                 | items refused with 400 or without a    |
//   |                                                 | status: left out, the rest written,    |
//   |                                                 | the event in the dead letters          |
//   | no healthy host, transport failure, time-out,   | retried for as long as it lasts        |
//   | 429, 5xx                                        |                                        |
//   | 401, 403 (credentials, rights, an index blocked | retried for as long as it lasts: an    |
//   | by a full disk), 404 (an index or path missing) | operator can mend these                |
//   | anything else (409 on an update, other bulk     | retried; after the RetryPolicy's       |
//   | item failures, an exception in the handler)     | dead_letter_after, dead letter         |
// An event goes to the dead letters through the aggregator's dead_letter; only once the dead
// letter is written is the event marked done. One that cannot be written is tried again, the
// event with it, so nothing is dropped silently. Without a dead_letter (tests), such events are
// logged and marked done.
// While an event fails in a way that may pass the service holds consumption (see
// mq::FlowGate); the first write that succeeds lets it go again, and so does the end of the
// last failing event, whatever its end.
// Every handler is safe to run again for the same event: upserts merge the same values, a
// "Create" of an existing file fails for that file only, and a status update only touches
// documents still running or queued.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aggregation/aggregator.h"
#include "aggregation/documents.h"
#include "aggregation/internal/handlers.h"
#include "metrics/metrics.h"
#include "mq/consumer.h"
#include "pool/task.h"

namespace agg::aggregation {

class WorkerTask final : public pool::Task {
  // First, so that `data` below can refer to it: shared with the recount the event schedules,
  // which may send it to the dead letters.
  const std::shared_ptr<const std::string> payload_;

 public:
  // `event_type` is the message key and `type` the event type it names. `done` marks the
  // message done on the consumer that delivered it (may be empty: nothing to mark). `abandoned`
  // (may be empty) tells whether that consumer has been closed, so that the message will be
  // delivered again and work on it can stop. `timestamp_ms` is the message's Kafka timestamp
  // (-1: none), which the freshness metrics take once the event is written. `decoded` is the
  // file chunk `data` decodes to, when the caller has decoded it already: the first attempt
  // writes it instead of decoding `data` again; later attempts decode `data`, since an attempt
  // changes the records it writes.
  // REQUIRES: `aggregator` is not null; `type` is metrics::EventTypeOf(event_type); `decoded`,
  // if set, is DecodeFileChunks(data) and `type` is kFileInfo.
  WorkerTask(std::shared_ptr<Aggregator> aggregator, std::string data, std::string event_type,
             metrics::EventType type, MarkDone done, std::int64_t offset,
             std::function<bool()> abandoned = nullptr, std::int64_t timestamp_ms = -1,
             std::optional<fileChunks> decoded = std::nullopt);
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;

  // pool::Task
  // Dispatches by the event type and retries as the top of this file says. Blocks for the handler's
  // requests to Elasticsearch (up to a request time-out each) and for the pauses between
  // attempts.
  void Execute() override;
  // "{eventType: <key>, data: <value>}".
  std::string String() const override;

  const std::string& data;        // the message value: the event's JSON payload
  const std::string eventType;    // the message key: the event type
  const metrics::EventType type;  // the event type the key names; kOther for any other key
  const std::int64_t offset;      // the message's offset in its partition
  const std::int64_t timestamp;   // the message's Kafka timestamp in ms, or -1

 private:
  // One attempt; an exception is caught and reported as a failure that may pass.
  internal::Outcome Attempt(MarkDone& done);
  internal::Outcome AttemptOnce(MarkDone& done);
  // Sends the event to the dead letters; true once written (or when there are none to send to:
  // then it is only logged). Handed to the recount the event schedules: it keeps the payload
  // alive.
  SendToDeadLetters DeadLetterSender() const;

  const std::shared_ptr<Aggregator> aggregator_;
  MarkDone done_;                      // used once, by Execute
  std::optional<fileChunks> decoded_;  // used once, by the first attempt
  const std::function<bool()> abandoned_;
};

// What a task needs of the consumer that delivered its message: the mark of its offset, and
// whether that consumer has been closed. Both empty without a consumer. The mark keeps the
// consumer alive, so it is safe even after the consumer has been closed (it then records
// nothing, and the message is delivered again by the next consumer).
struct DeliveredBy {
  MarkDone done;
  std::function<bool()> abandoned;
};
DeliveredBy DeliveredByConsumer(std::shared_ptr<mq::Consumer> consumer, std::int32_t partition,
                                std::int64_t offset);

}  // namespace agg::aggregation
