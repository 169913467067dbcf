#include "aggregation/vol_update_task.h"

#include <exception>
#include <optional>
#include <utility>

#include "aggregation/internal/handlers.h"
#include "clog/clog.h"
#include "common/format.h"
#include "metrics/metrics.h"

namespace agg::aggregation {

VolUpdateTask::VolUpdateTask(Passkey, std::shared_ptr<Aggregator> aggregator,
                             VolMetadataUpdate update, std::chrono::steady_clock::time_point due)
    : volUpdate(std::move(update)), aggregator_(std::move(aggregator)), due_(due) {}

VolUpdateTask::~VolUpdateTask() { NoLongerPending(); }

void VolUpdateTask::NoLongerPending() {
  if (pending_.exchange(false) && aggregator_->on_recount_pending) {
    aggregator_->on_recount_pending(-1, held_bytes_);
  }
}

std::string VolUpdateTask::DocKey() const {
  return VolumeRunDocID(volUpdate.ID, volUpdate.ScannerRunID);
}

MarkDone VolUpdateTask::Cancel() {
  MarkDone handed_over;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kWaiting) return handed_over;
    state_ = State::kCancelled;
    handed_over.swap(pending_done_);
  }
  cv_.notify_all();
  NoLongerPending();
  return handed_over;
}

void VolUpdateTask::Forget() {
  std::lock_guard lock(aggregator_->volUpdateMu);
  if (const auto it = aggregator_->newestRecount.find(DocKey());
      it != aggregator_->newestRecount.end() && it->second == seq_) {
    aggregator_->newestRecount.erase(it);
  }
  if (aggregator_->supersession != Supersession::kVolume) return;
  const auto it = aggregator_->waitingRecounts.find(DocKey());
  if (it != aggregator_->waitingRecounts.end() && it->second.lock().get() == this) {
    aggregator_->waitingRecounts.erase(it);
  }
}

bool VolUpdateTask::Outdated() const {
  std::lock_guard lock(aggregator_->volUpdateMu);
  const auto it = aggregator_->newestRecount.find(DocKey());
  return it != aggregator_->newestRecount.end() && it->second > seq_;
}

void VolUpdateTask::Execute() {
  const clog::LogFields log{"AGGREST", "PROCESSFILEINFO"};
  MarkDone done;
  // Whatever happens below, this task supersedes nothing more and can be superseded no more.
  struct ForgetAtEnd {
    VolUpdateTask* task;
    ~ForgetAtEnd() { task->Forget(); }
  } forget_at_end{this};
  {
    std::unique_lock lock(mu_);
    // A cancellation wakes the wait, so a superseded task frees its worker at once. (A task
    // run by its delay queue is due already.)
    if (aggregator_->Now() < due_) {
      cv_.wait_until(lock, due_, [this] { return state_ == State::kCancelled; });
    }
    if (state_ == State::kCancelled) {
      lock.unlock();
      metrics::RecountEvent(metrics::Recount::kSuperseded);
      log.Debug("Skipping volume stat update, newer update scheduled to run in future");
      return;
    }
    // From here on a newer schedule of the volume no longer supersedes this task: its own
    // event is marked below, once the counts include what the event wrote.
    state_ = State::kRunning;
    done.swap(pending_done_);
  }

  log.Debug("Processing update volume stat request");
  metrics::RecountEvent(metrics::Recount::kRun);
  const bool counted = RunRecount(log);
  NoLongerPending();
  if (counted && done) done();
  if (!counted && done) {
    log.Infof("Leaving the event that scheduled the volume stat update of %s for redelivery",
              volUpdate.ID);
  }
}

bool VolUpdateTask::RunRecount(const clog::LogFields& log) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> failing_since;
  // Whatever ends the attempts, a failure that began here ends with them.
  struct EndFailure {
    Aggregator& aggregator;
    const std::optional<Clock::time_point>& since;
    ~EndFailure() {
      if (since) aggregator.FailureEnded();
    }
  } end_failure{*aggregator_, failing_since};

  for (int attempt = 0;; ++attempt) {
    // What the scheduling event wrote must be searchable before the recount counts it. A
    // recount with a newer one of its summary document behind it writes counts that do not
    // stay, so it counts what the store has made searchable so far and spares the store a
    // refresh.
    internal::Outcome outcome;
    try {
      if (!Outdated()) {
        outcome = internal::RefreshForRecount(*aggregator_, due_ - aggregator_->recount_delay);
      }
      if (!outcome.error) outcome = internal::updateVolumeSummary(*aggregator_, volUpdate);
    } catch (const std::exception& e) {
      outcome = {Err::Plain(strfmt::Sprintf("The volume stat update of %s threw: %s", volUpdate.ID,
                                            e.what())),
                 true, false, metrics::RetryReason::kOther, internal::Failure::kMayPass};
      log.Error(*outcome.error);
    }
    if (!outcome.error) {
      aggregator_->ReportWrite(true);
      return true;
    }
    // A recount that cannot be made (no full run to count against) is skipped, as logged.
    if (!outcome.retry) return true;
    if (!failing_since) {
      failing_since = aggregator_->Now();
      aggregator_->FailureBegan();
    }
    if (outcome.failure != internal::Failure::kMayPass) aggregator_->ReportWrite(false);
    if (outcome.failure == internal::Failure::kMayPass &&
        aggregator_->Now() - *failing_since >= aggregator_->retry.dead_letter_after) {
      const std::string reason = strfmt::Sprintf("The volume stat update of %s kept failing: %v",
                                                 volUpdate.ID, *outcome.error);
      if (!dead_letter_) {
        log.Errorf("%s: giving it up", reason);
        return true;
      }
      if (dead_letter_(reason, outcome.status)) return true;
    }
    if (!aggregator_->retry.enabled) return false;
    metrics::Retried(outcome.reason);
    log.Warnf("Retrying the volume stat update of %s (attempt %d failed): the failure may pass",
              volUpdate.ID, attempt + 1);
    if (!aggregator_->PauseBeforeRetry(attempt, nullptr)) return false;
  }
}

std::string VolUpdateTask::String() const { return strfmt::Sprintf("{volUpdate: %+v}", volUpdate); }

std::shared_ptr<VolUpdateTask> ConstructVolUpdateTask(const std::shared_ptr<Aggregator>& aggregator,
                                                      VolMetadataUpdate update, MarkDone done,
                                                      SendToDeadLetters dead_letter,
                                                      std::size_t held_bytes) {
  metrics::RecountEvent(metrics::Recount::kScheduled);
  // The delay runs from now, not from when a worker picks the task up.
  const auto due = aggregator->Now() + aggregator->recount_delay;
  auto task =
      std::make_shared<VolUpdateTask>(VolUpdateTask::Passkey{}, aggregator, std::move(update), due);
  // A recount writes the summary of one volume and scanner run: only a newer recount of the
  // same document makes it needless. Another run's summary would keep the scanner's figures.
  const std::string id = task->DocKey();
  task->dead_letter_ = std::move(dead_letter);
  task->held_bytes_ = task->dead_letter_ ? held_bytes : 0;
  if (aggregator->on_recount_pending) aggregator->on_recount_pending(+1, task->held_bytes_);

  MarkDone superseded;
  {
    std::lock_guard lock(aggregator->volUpdateMu);
    if (aggregator->supersession == Supersession::kVolume) {
      std::weak_ptr<VolUpdateTask>& latest = aggregator->waitingRecounts[id];
      if (std::shared_ptr<VolUpdateTask> older = latest.lock(); older != nullptr) {
        superseded = older->Cancel();
      }
      latest = task;
    } else if (std::shared_ptr<VolUpdateTask> last = aggregator->lastVolUpdate.lock();
               last != nullptr && aggregator->lastVolUpdateID == id) {
      superseded = last->Cancel();
    }
    {
      // The task is not shared yet, but Execute reads pending_done_ under mu_.
      std::lock_guard task_lock(task->mu_);
      task->pending_done_ = std::move(done);
    }
    task->seq_ = ++aggregator->recountSeq;
    aggregator->newestRecount[id] = task->seq_;
    aggregator->lastVolUpdate = task;
    aggregator->lastVolUpdateID = id;
  }
  // The new task recounts the volume after all the superseded one would have counted, and
  // keeps its own event until it has: the older event needs nothing more.
  if (superseded) superseded();
  return task;
}

}  // namespace agg::aggregation
