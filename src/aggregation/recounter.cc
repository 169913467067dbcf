#include "aggregation/recounter.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "aggregation/internal/handlers.h"
#include "clog/clog.h"
#include "common/format.h"
#include "metrics/metrics.h"

namespace agg::aggregation {
namespace {

const clog::LogFields& Log() {
  static const clog::LogFields log{"AGGREST", "PROCESSFILEINFO"};
  return log;
}

}  // namespace

Recounter::Recounter(Aggregator& aggregator, Options options)
    : aggregator_(aggregator), options_(std::move(options)) {
  if (!options_.wake_at) thread_ = std::thread([this] { Run(); });
}

Recounter::~Recounter() { (void)Stop(); }

void Recounter::Schedule(VolMetadataUpdate update, MarkDone done, SendToDeadLetters dead_letter,
                         std::size_t held_bytes) {
  metrics::RecountEvent(metrics::Recount::kScheduled);
  const Clock::time_point now = aggregator_.Now();
  Entry entry;
  entry.doc = VolumeRunDocID(update.ID, update.ScannerRunID);
  entry.update = std::move(update);
  entry.done = std::move(done);
  entry.held_bytes = dead_letter ? held_bytes : 0;
  entry.dead_letter = std::move(dead_letter);
  entry.due = now + options_.delay;
  const Clock::time_point due = entry.due;
  if (aggregator_.on_recount_pending) aggregator_.on_recount_pending(+1, entry.held_bytes);

  std::optional<Finished> superseded;
  std::optional<Finished> dropped;
  bool earliest = false;
  {
    MutexLock lock(mu_);
    if (stopped_) {
      // Stopping: the event is delivered again at the next start.
      dropped = Finished{std::move(entry.done), entry.held_bytes, false};
    } else {
      // The recount that this one makes needless, if it still waits: the last one scheduled,
      // or the newest of the document, and of the same summary document either way.
      const auto newest = newest_.find(entry.doc);
      const std::uint64_t older = options_.supersession == Supersession::kVolume
                                      ? (newest == newest_.end() ? 0 : newest->second)
                                      : last_scheduled_;
      if (const auto it = entries_.find(older);
          it != entries_.end() && !it->second.running && it->second.doc == entry.doc) {
        superseded = EraseLocked(older);
      }
      const std::uint64_t seq = ++next_seq_;
      newest_[entry.doc] = seq;
      last_scheduled_ = seq;
      last_scheduled_at_ = now;
      earliest = due_.empty() || due < due_.begin()->first;
      due_.emplace(due, seq);
      entries_.emplace(seq, std::move(entry));
    }
  }
  if (dropped) {
    Release(std::move(*dropped), false);
    return;
  }
  if (superseded) {
    metrics::RecountEvent(metrics::Recount::kSuperseded);
    Log().Debug("Skipping volume stat update, newer update scheduled to run in future");
    // The new recount counts all that the superseded one would have, and holds its own event
    // until it has: the older event needs nothing more.
    Release(std::move(*superseded), true);
  }
  if (earliest) Wake(due);
}

Recounter::Finished Recounter::EraseLocked(std::uint64_t seq) {
  const auto it = entries_.find(seq);
  Entry& entry = it->second;
  for (auto [d, end] = due_.equal_range(entry.due); d != end; ++d) {
    if (d->second == seq) {
      due_.erase(d);
      break;
    }
  }
  if (const auto newest = newest_.find(entry.doc);
      newest != newest_.end() && newest->second == seq) {
    newest_.erase(newest);
  }
  Finished out{std::move(entry.done), entry.held_bytes, entry.failing_since.has_value()};
  entries_.erase(it);
  return out;
}

void Recounter::Release(Finished finished, bool mark_done) {
  if (aggregator_.on_recount_pending) aggregator_.on_recount_pending(-1, finished.held_bytes);
  if (finished.was_failing) aggregator_.FailureEnded();
  if (mark_done && finished.done) finished.done();
}

void Recounter::Wake(Clock::time_point due) {
  if (options_.wake_at) {
    options_.wake_at(due);
  } else {
    changed_.NotifyAll();
  }
}

void Recounter::Run() {
  MutexLock lock(mu_);
  while (!stopped_) {
    if (due_.empty()) {
      changed_.Wait(mu_);
      continue;
    }
    // The aggregator's clock is steady_clock in the service, which this wait keeps to.
    const Clock::time_point due = RunAtLocked();
    if (aggregator_.Now() < due) {
      changed_.WaitUntil(mu_, due);
      continue;
    }
    lock.Unlock();
    RunDue();
    lock.Lock();
  }
}

Recounter::Clock::time_point Recounter::RunAtLocked() const {
  const Clock::time_point first = due_.begin()->first;
  // The newest schedule comes due last: waiting for it lets one refresh serve all.
  const Clock::time_point newest = last_scheduled_at_ + options_.delay;
  return std::max(first, std::min(newest, first + options_.gather));
}

void Recounter::RunDue() {
  for (;;) {
    struct Job {
      std::uint64_t seq = 0;
      VolMetadataUpdate update;
      bool refresh = false;
    };
    std::vector<Job> batch;
    bool refresh = false;
    std::optional<Clock::time_point> not_yet;
    {
      MutexLock lock(mu_);
      if (stopped_ || running_ || due_.empty()) return;
      const Clock::time_point now = aggregator_.Now();
      if (const Clock::time_point run_at = RunAtLocked(); run_at > now) {
        not_yet = run_at;
      } else {
        running_ = true;
        while (!due_.empty() && due_.begin()->first <= now) {
          const std::uint64_t seq = due_.begin()->second;
          due_.erase(due_.begin());
          Entry& entry = entries_.at(seq);
          entry.running = true;
          // A newer recount of the same document writes the counts that stay: this one counts
          // what the store has made searchable so far and spares it a refresh. Otherwise the
          // recount needs the batch's refresh, begun after it came due: an earlier one would
          // not make what was written after it searchable, such as the summary of a newer
          // full run, and the counts written now would stand on the older one. (When the
          // newest recount of the document has already run, an older one still waiting to try
          // again is the last.)
          const auto newest = newest_.find(entry.doc);
          const bool needs = newest == newest_.end() || newest->second == seq;
          refresh = refresh || needs;
          batch.push_back(Job{seq, entry.update, needs});
        }
      }
    }
    if (not_yet) {
      // The time asked for may have been that of a recount since superseded or run: ask again
      // for the one that waits now, or it would never run.
      Wake(*not_yet);
      return;
    }

    std::optional<internal::Outcome> refresh_failed;
    if (refresh) {
      internal::Outcome refreshed = Guarded(
          batch.front().update, [this] { return internal::RefreshRecountIndices(aggregator_); });
      if (refreshed.error) refresh_failed = std::move(refreshed);
    }
    for (Job& job : batch) {
      bool stopping = false;
      {
        MutexLock lock(mu_);
        stopping = stopped_;
      }
      if (stopping) {
        // Left for redelivery, as the waiting ones are.
        std::optional<Finished> dropped;
        {
          MutexLock lock(mu_);
          entries_.at(job.seq).running = false;
          dropped = EraseLocked(job.seq);
        }
        Release(std::move(*dropped), false);
        continue;
      }
      Log().Debug("Processing update volume stat request");
      metrics::RecountEvent(metrics::Recount::kRun);
      const internal::Outcome outcome =
          job.refresh && refresh_failed ? *refresh_failed : Guarded(job.update, [&] {
            return internal::updateVolumeSummary(aggregator_, job.update);
          });
      Finish(job.seq, job.update, outcome);
    }
    {
      MutexLock lock(mu_);
      running_ = false;
    }
  }
}

void Recounter::Finish(std::uint64_t seq, const VolMetadataUpdate& update,
                       const internal::Outcome& outcome) {
  // What the outcome asks for; the dead letter, when one is due, is written without the lock.
  enum class Next { kDone, kDeadLetter, kAgain, kDrop } next = Next::kDone;
  SendToDeadLetters dead_letter;
  bool began_failing = false;
  int attempt = 0;
  Clock::time_point again;
  {
    MutexLock lock(mu_);
    Entry& entry = entries_.at(seq);
    if (outcome.error && outcome.retry) {
      const Clock::time_point now = aggregator_.Now();
      if (!entry.failing_since) {
        entry.failing_since = now;
        began_failing = true;
      }
      const RetryPolicy& retry = aggregator_.retry;
      if (outcome.failure == internal::Failure::kMayPass &&
          now - *entry.failing_since >= retry.dead_letter_after) {
        next = Next::kDeadLetter;
        dead_letter = entry.dead_letter;
      } else if (!retry.enabled || stopped_) {
        next = Next::kDrop;
      } else {
        next = Next::kAgain;
        again = now + retry.Pause(entry.attempts);
      }
      attempt = ++entry.attempts;
    }
  }
  if (began_failing) aggregator_.FailureBegan();
  if (outcome.error && outcome.retry && outcome.failure != internal::Failure::kMayPass) {
    aggregator_.ReportWrite(false);
  } else if (!outcome.error) {
    aggregator_.ReportWrite(true);
  }

  bool mark = true;
  if (next == Next::kDeadLetter) {
    const std::string reason =
        strfmt::Sprintf("The volume stat update of %s kept failing: %v", update.ID, *outcome.error);
    if (!dead_letter) {
      Log().Errorf("%s: giving it up", reason);
    } else if (!dead_letter(reason, outcome.status)) {
      // Tried again, dead letter included: nothing is dropped silently.
      next = Next::kAgain;
      again = aggregator_.Now() + aggregator_.retry.cap;
    }
  } else if (next == Next::kAgain) {
    metrics::Retried(outcome.reason);
    Log().Warnf("Retrying the volume stat update of %s (attempt %d failed): the failure may pass",
                update.ID, attempt);
  } else if (next == Next::kDrop) {
    mark = false;
    Log().Infof("Leaving the event that scheduled the volume stat update of %s for redelivery",
                update.ID);
  }

  std::optional<Finished> finished;
  bool earliest = false;
  {
    MutexLock lock(mu_);
    Entry& entry = entries_.at(seq);
    entry.running = false;
    if (next == Next::kAgain && !stopped_) {
      entry.due = again;
      earliest = due_.empty() || again < due_.begin()->first;
      due_.emplace(again, seq);
    } else {
      if (next == Next::kAgain) mark = false;  // stopped meanwhile
      finished = EraseLocked(seq);
    }
  }
  if (finished) Release(std::move(*finished), mark);
  if (earliest) Wake(again);
}

internal::Outcome Recounter::Guarded(const VolMetadataUpdate& update,
                                     const std::function<internal::Outcome()>& request) {
  try {
    return request();
  } catch (const std::exception& e) {
    internal::Outcome failed{
        Err::Plain(strfmt::Sprintf("The volume stat update of %s threw: %s", update.ID, e.what())),
        true, false, metrics::RetryReason::kOther, internal::Failure::kMayPass};
    Log().Error(*failed.error);
    return failed;
  }
}

std::size_t Recounter::Stop() {
  std::vector<Finished> dropped;
  {
    MutexLock lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      std::vector<std::uint64_t> waiting;
      for (const auto& [seq, entry] : entries_) {
        if (!entry.running) waiting.push_back(seq);
      }
      for (const std::uint64_t seq : waiting) dropped.push_back(EraseLocked(seq));
    }
  }
  changed_.NotifyAll();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (Finished& f : dropped) Release(std::move(f), false);
  return dropped.size();
}

std::size_t Recounter::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

std::optional<Recounter::Clock::time_point> Recounter::next_due() const {
  MutexLock lock(mu_);
  if (due_.empty()) return std::nullopt;
  return RunAtLocked();
}

}  // namespace agg::aggregation
