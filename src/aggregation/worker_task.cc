#include "aggregation/worker_task.h"

#include <string_view>
#include <utility>

#include "aggregation/documents.h"
#include "aggregation/internal/handlers.h"
#include "clog/clog.h"
#include "common/format.h"

namespace agg::aggregation {
namespace {

constexpr std::string_view kModule = "AGGREST";
constexpr std::string_view kOpVolumeSummary = "PROCESSVOLSUM";
constexpr std::string_view kOpFileInfo = "PROCESSFILEINFO";

}  // namespace

WorkerTask::WorkerTask(std::shared_ptr<Aggregator> aggregator, std::string data_bytes,
                       std::string event_type, MarkDone done, std::int64_t message_offset,
                       std::function<bool()> abandoned)
    : data(std::move(data_bytes)),
      eventType(std::move(event_type)),
      offset(message_offset),
      aggregator_(std::move(aggregator)),
      done_(std::move(done)),
      abandoned_(std::move(abandoned)) {}

void WorkerTask::Execute() {
  MarkDone done = std::exchange(done_, nullptr);
  const std::string_view op = eventType == kEventVolumeSummary ? kOpVolumeSummary : kOpFileInfo;
  if (abandoned_ && abandoned_()) {
    // The consumer that delivered it is closed: the next one delivers it again, in order.
    clog::LogFields{kModule, op}.Debugf(
        "Dropping %s request at offset %d: its consumer was closed and the next one delivers it "
        "again",
        eventType, offset);
    return;
  }
  for (int attempt = 0;; ++attempt) {
    const std::optional<metrics::RetryReason> failed = Attempt(done);
    if (!failed) return;
    const RetryPolicy& retry = aggregator_->retry;
    if (retry.enabled && !(abandoned_ && abandoned_())) {
      metrics::Retried(*failed);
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

std::optional<metrics::RetryReason> WorkerTask::Attempt(MarkDone& done) {
  const metrics::EventType type = metrics::EventTypeOf(eventType);
  const bool had_mark = static_cast<bool>(done);
  std::string_view op = kOpFileInfo;
  internal::Outcome outcome;
  if (eventType == kEventVolumeSummary) {
    op = kOpVolumeSummary;
    clog::LogFields{kModule, op}.Debug("Processing Volume Summary request");
    outcome = internal::processVolumeSummary(*aggregator_, data);
  } else if (eventType == kEventFileInfo) {
    clog::LogFields{kModule, op}.Debug("Processing File info request");
    outcome = internal::processFileInfo(aggregator_, data, done);
  } else if (eventType == kEventStatus) {
    clog::LogFields{kModule, op}.Debug("Processing scanner status info request");
    outcome = internal::processStatusInfo(aggregator_, data, done);
  } else if (eventType == kEventStatusUpdate) {
    clog::LogFields{kModule, op}.Debug("Processing update scanner status request");
    outcome = internal::updateStatusInfo(*aggregator_, data);
  }
  // Any other key carries nothing the aggregation reads: it counts as processed.

  if (outcome.error) {
    clog::LogFields{kModule, op, *outcome.error}.Error(*outcome.error);
    if (outcome.retry) {
      aggregator_->ReportWrite(false);
      return outcome.reason;
    }
    clog::LogFields{kModule, op}.Warnf(
        "Skipping %s request at offset %d: it would fail the same way every time", eventType,
        offset);
    metrics::EventFinished(
        type, outcome.refused ? metrics::Outcome::kRefused : metrics::Outcome::kUndecodable);
    if (done) done();
    return std::nullopt;
  }
  // The store took a write (other keys write nothing and prove nothing about it).
  if (type != metrics::EventType::kOther) {
    aggregator_->ReportWrite(true);
    metrics::EventFinished(type, metrics::Outcome::kWritten);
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
  return std::nullopt;
}

std::string WorkerTask::String() const {
  return strfmt::Sprintf("{eventType: %s, data: %s}", eventType, data);
}

std::shared_ptr<WorkerTask> ConstructAggTask(std::shared_ptr<Aggregator> aggregator,
                                             std::string value, std::string key,
                                             std::shared_ptr<mq::Consumer> consumer,
                                             std::int64_t offset) {
  MarkDone done;
  std::function<bool()> abandoned;
  if (consumer != nullptr) {
    abandoned = [c = std::weak_ptr<mq::Consumer>(consumer)] {
      std::shared_ptr<mq::Consumer> alive = c.lock();
      return alive == nullptr || alive->closed();
    };
    done = [consumer = std::move(consumer), offset] { consumer->CommitOffset(offset); };
  }
  return std::make_shared<WorkerTask>(std::move(aggregator), std::move(value), std::move(key),
                                      std::move(done), offset, std::move(abandoned));
}

}  // namespace agg::aggregation
