/*
 * Runs one consumed message through its handler, retrying until it is written, sent to the dead
 * letters or left for redelivery. Execute takes the mark once, drops the event when its consumer
 * is already abandoned, then loops over Attempt, which wraps AttemptOnce so that any exception
 * becomes a failure that may pass. AttemptOnce dispatches on type, reports the write and marks the
 * event done, unless a handler kept the mark for the recount it scheduled. FailureBegan and
 * FailureEnded bracket the span in which the event keeps failing, and DeliveredByConsumer builds
 * the mark and the abandonment check from a consumer.
 */
#include "aggregation/worker_task.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "aggregation/documents.h"
#include "aggregation/internal/handlers.h"
#include "clog/clog.h"
#include "common/format.h"

namespace agg::aggregation {
namespace {

// The module and operation fields of every log line; PROCESSFILEINFO also serves for lines that
// are not specific to one event type.
constexpr std::string_view kModule = "AGGREST";
constexpr std::string_view kOpVolumeSummary = "PROCESSVOLSUM";
constexpr std::string_view kOpFileInfo = "PROCESSFILEINFO";

}  // namespace

// payload_ is declared first, so it is built before data binds to it, and data refers to the heap
// string it owns.
WorkerTask::WorkerTask(std::shared_ptr<Aggregator> aggregator, std::string data_bytes,
                       std::string event_type, metrics::EventType event_kind, MarkDone done,
                       std::int64_t message_offset, std::function<bool()> abandoned,
                       std::int64_t timestamp_ms, std::optional<fileChunks> decoded)
    : payload_(std::make_shared<const std::string>(std::move(data_bytes))),
      data(*payload_),
      eventType(std::move(event_type)),
      type(event_kind),
      offset(message_offset),
      timestamp(timestamp_ms),
      aggregator_(std::move(aggregator)),
      done_(std::move(done)),
      decoded_(std::move(decoded)),
      abandoned_(std::move(abandoned)) {}

// Captures the writer and payload by value, so the sender still works after this task is gone. It
// returns true when the note is written or there is no writer, and false when the write fails, so
// that the caller tries the event again.
SendToDeadLetters WorkerTask::DeadLetterSender() const {
  // The writer, not the aggregator: a recount keeps this, and the aggregator keeps its recounts.
  return [write = aggregator_->dead_letter, payload = payload_, key = eventType, at = offset](
             std::string_view reason, int status) {
    if (!write) {
      clog::LogFields{kModule, kOpFileInfo}.Errorf(
          "No dead-letter topic: %s request at offset %d is given up: %s", key, at, reason);
      return true;
    }
    return write(DeadLetterNote{key, *payload, at, reason, status});
  };
}

void WorkerTask::Execute() {
  using Clock = std::chrono::steady_clock;
  // Emptied here, the mark lives in this local for every attempt: a handler that takes it on one
  // attempt leaves it taken for later ones.
  MarkDone done = std::exchange(done_, nullptr);
  const std::string_view op =
      type == metrics::EventType::kVolumeSummary ? kOpVolumeSummary : kOpFileInfo;
  // Returning without calling done leaves the offset uncommitted.
  if (abandoned_ && abandoned_()) {
    // The consumer that delivered it is closed: the next one delivers it again, in order.
    clog::LogFields{kModule, op}.Debugf(
        "Dropping %s request at offset %d: its consumer was closed and the next one delivers it "
        "again",
        eventType, offset);
    return;
  }
  // Declared before end_failure, which holds a reference to it; FailureEnded runs at any return,
  // but only if FailureBegan ran.
  std::optional<Clock::time_point> failing_since;
  // Whatever ends the attempts, a failure that began here ends with them, so that a hold on
  // consumption never outlives it.
  struct EndFailure {
    Aggregator& aggregator;
    const std::optional<Clock::time_point>& since;
    ~EndFailure() {
      if (since) aggregator.FailureEnded();
    }
  } end_failure{*aggregator_, failing_since};

  for (int attempt = 0;; ++attempt) {
    internal::Outcome failed = Attempt(done);
    if (!failed.error) return;
    if (!failing_since) {
      failing_since = aggregator_->Now();
      aggregator_->FailureBegan();
    }
    // With dead_letter_after at 60 s and a first failure at t=0, a kMayPass failure at t=61 s is
    // overdue, while a kPermanent one goes to the dead letters at once.
    const bool overdue =
        failed.failure == internal::Failure::kMayPass &&
        aggregator_->Now() - *failing_since >= aggregator_->retry.dead_letter_after;
    if (failed.failure == internal::Failure::kPermanent || overdue) {
      const std::string reason = failed.error->String();
      if (DeadLetterSender()(reason, failed.status)) {
        clog::LogFields{kModule, op}.Warnf(
            "Sent %s request at offset %d to the dead letters: %s", eventType, offset,
            overdue ? "it kept failing" : "it would fail the same way every time");
        // A permanent failure that was not refused by the store counts as undecodable; overdue
        // events and refusals count as refused.
        const bool undecodable = failed.failure == internal::Failure::kPermanent && !failed.refused;
        metrics::EventFinished(
            type, undecodable ? metrics::Outcome::kUndecodable : metrics::Outcome::kRefused);
        if (done) done();
        return;
      }
      // A dead letter that could not be written falls through to the retry path, so the event
      // stays unmarked.
      clog::LogFields{kModule, op}.Errorf(
          "Could not send %s request at offset %d to the dead letters: trying it again", eventType,
          offset);
    } else {
      // Only a store that cannot take writes holds consumption: an event failing on its own
      // does not stop the others.
      if (failed.failure != internal::Failure::kMayPass) aggregator_->ReportWrite(false);
    }
    const RetryPolicy& retry = aggregator_->retry;
    // Retries only while enabled and while the consumer is still open; if PauseBeforeRetry returns
    // false, the loop ends as if retries were disabled.
    if (retry.enabled && !(abandoned_ && abandoned_())) {
      metrics::Retried(failed.reason);
      clog::LogFields{kModule, op}.Warnf(
          "Retrying %s request at offset %d (attempt %d failed): the failure may pass", eventType,
          offset, attempt + 1);
      if (aggregator_->PauseBeforeRetry(attempt, abandoned_)) continue;
    }
    clog::LogFields{kModule, op}.Infof(
        "Leaving %s request at offset %d for redelivery: the failure may pass", eventType, offset);
    return;
  }
}

internal::Outcome WorkerTask::Attempt(MarkDone& done) {
  std::string what;
  try {
    return AttemptOnce(done);
  } catch (const std::exception& e) {
    what = std::string(": ") + e.what();
  } catch (...) {
  }
  // catch (...) leaves what empty, so the message ends at "threw".
  internal::Outcome failed{
      Err::Plain(strfmt::Sprintf("The %s request at offset %d threw%s", eventType, offset, what)),
      true, false, metrics::RetryReason::kOther, internal::Failure::kMayPass};
  // The event text is cut to 4096 characters to keep the log line bounded.
  clog::LogFields{kModule, kOpFileInfo}.Errorf("%v, event: %s", *failed.error,
                                               String().substr(0, 4096));
  return failed;
}

internal::Outcome WorkerTask::AttemptOnce(MarkDone& done) {
  // Tells a handler that took the mark apart from an event that came with none.
  const bool had_mark = static_cast<bool>(done);
  std::string_view op = kOpFileInfo;
  internal::Outcome outcome;
  switch (type) {
    case metrics::EventType::kVolumeSummary:
      op = kOpVolumeSummary;
      clog::LogFields{kModule, op}.Debug("Processing Volume Summary request");
      outcome = internal::processVolumeSummary(*aggregator_, data);
      break;
    case metrics::EventType::kFileInfo:
      clog::LogFields{kModule, op}.Debug("Processing File info request");
      // Taken, not copied: the attempt changes the records, and a retry decodes them afresh.
      outcome = internal::processFileInfo(aggregator_, data, done, DeadLetterSender(),
                                          std::exchange(decoded_, std::nullopt));
      break;
    case metrics::EventType::kStatus:
      clog::LogFields{kModule, op}.Debug("Processing scanner status info request");
      outcome = internal::processStatusInfo(aggregator_, data, done, DeadLetterSender());
      break;
    case metrics::EventType::kStatusUpdate:
      clog::LogFields{kModule, op}.Debug("Processing update scanner status request");
      outcome = internal::updateStatusInfo(*aggregator_, data);
      break;
    // outcome is left as constructed, and no handler runs.
    case metrics::EventType::kOther:
      // Any other key carries nothing the aggregation reads: it counts as processed.
      break;
  }

  // A failure returns before any mark or write report; the error also goes in as a log field.
  if (outcome.error) {
    clog::LogFields{kModule, op, *outcome.error}.Error(*outcome.error);
    return outcome;
  }
  // The store took a write (other keys write nothing and prove nothing about it).
  if (type != metrics::EventType::kOther) {
    aggregator_->ReportWrite(true);
    metrics::EventFinished(type, metrics::Outcome::kWritten);
    metrics::EventWritten(timestamp);
  } else {
    metrics::EventFinished(type, metrics::Outcome::kUnknownKey);
  }

  const clog::LogFields log{kModule, kOpFileInfo};
  log.Debugf("Processed %s request successfully, commiting offset %d", eventType, offset);
  if (done) {
    done();
  } else if (had_mark) {
    log.Debugf("Offset %d is marked done once the volume stat update it scheduled has run", offset);
  }
  return outcome;
}

std::string WorkerTask::String() const {
  return strfmt::Sprintf("{eventType: %s, data: %s}", eventType, data);
}

// A null consumer yields both members empty.
DeliveredBy DeliveredByConsumer(std::shared_ptr<mq::Consumer> consumer, std::int32_t partition,
                                std::int64_t offset) {
  DeliveredBy out;
  if (consumer != nullptr) {
    // Holds the consumer weakly, so this check does not keep it alive; a destroyed consumer counts
    // as abandoned.
    out.abandoned = [c = std::weak_ptr<mq::Consumer>(consumer), partition] {
      std::shared_ptr<mq::Consumer> alive = c.lock();
      return alive == nullptr || alive->Abandoned(partition);
    };
    // Holds the consumer strongly, so committing stays possible however long a recount keeps the
    // mark.
    out.done = [consumer = std::move(consumer), partition, offset] {
      consumer->CommitOffset(partition, offset);
    };
  }
  return out;
}

}  // namespace agg::aggregation
