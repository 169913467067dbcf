#pragma once

// The working set every aggregation task shares: the Elasticsearch client the writes go
// through, the recounts (recounter.h), the one-at-a-time writes of the summary indices, the
// retry policy, and the hooks through which the service learns of failures and dead letters.
//
// One Aggregator per aggregator context (CAL); tasks hold it through a shared_ptr, so it lives
// as long as the last task that may still use it. The client must outlive it.
// Every member may be used from any thread; the mutexes below say what they guard.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "es/client.h"
#include "pool/task.h"

namespace agg::aggregation {

class Recounter;

// How long a scheduled recount waits before it counts, so that the recounts caused by a burst
// of file chunks of one volume collapse into one, run after the burst (and after the search
// store's refresh has made the burst's documents visible).
inline constexpr std::chrono::nanoseconds kVolUpdateDelay = std::chrono::seconds(2);

// Marks one consumed message done on the consumer that delivered it, so that the group's
// position may pass it. Called at most once; never called for a message that must be delivered
// again. Safe to call from any thread.
using MarkDone = std::function<void()>;

// Queues a follow-up task on the aggregator pool (the pool's AddTask): fails, and drops the
// task, once the pool is shutting down.
using QueueTask = std::function<Result<void>(std::shared_ptr<pool::Task>)>;

// Sends the event a task works on to the dead letters, with why it cannot be written and the
// search store's HTTP status (0 when none). True once the dead letter is written: the event may
// then be marked done. False: it could not be written, and the event must be tried again later,
// so that nothing is dropped silently. Safe to call from any thread, more than once.
using SendToDeadLetters = std::function<bool(std::string_view reason, int status)>;

// One event on its way to the dead letters: the message as consumed and why it goes there.
struct DeadLetterNote {
  std::string_view key;
  std::string_view value;
  std::int64_t offset = 0;
  std::string_view reason;
  int status = 0;
};

// How a write that failed in a way that may pass is tried again: after `first`, then twice as
// long each time up to `cap`, each pause drawn between half and all of its length so that
// writers that failed together do not come back together. Disabled: one attempt, and the event
// is left for the next consumer to deliver again.
struct RetryPolicy {
  bool enabled = true;
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds cap{30000};
  // How long an event may keep failing in a way that may pass, but that is neither a store
  // that is down or overloaded nor a refusal an operator mends (401, 403, 404), before it goes
  // to the dead letters: a failure that outlasts this is taken to be the event's own.
  std::chrono::milliseconds dead_letter_after{std::chrono::minutes(10)};

  // The pause before retry number `attempt` (0 for the first), before its random part.
  std::chrono::milliseconds Pause(int attempt) const {
    std::chrono::milliseconds wait = first;
    for (int i = 0; i < attempt && wait < cap; ++i) wait *= 2;
    return std::min(wait, cap);
  }
};

// Which earlier recount a new schedule of a volume supersedes. A recount writes the summary of
// one volume and scanner run, so only a recount of the same summary document is ever
// superseded: a newer scanner run's recount leaves the older run's waiting recount alone, or
// its summary would keep the scanner's own figures.
enum class Supersession {
  // Only the schedule made directly before it, when it is of the same summary document: the
  // slot holds one, so with chunks of volumes A and B interleaved (A, B, A, ...) nothing is
  // superseded and every chunk costs a recount.
  kLast,
  // Any recount of the same summary document still waiting for its time, whatever was
  // scheduled in between: a volume is recounted once after each burst of its chunks, however
  // the volumes are interleaved. The final counts are the same; the intermediate recounts are
  // left out.
  kVolume,
};

// The two summary indices, whose writes go one at a time (see Aggregator::WriteSummary).
enum class SummaryIndex {
  kVolumeSummary,  // "insights_volume_summary"
  kStatusSummary,  // "insights_status_summary"
};

struct Aggregator {
  explicit Aggregator(es::ElasticSearch& es_client);
  // Stops the recounter first: its recounts use the rest.
  ~Aggregator();
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // Every search and write of the aggregation goes through it (ESClient() in the service).
  es::ElasticSearch& client;
  // Set before the aggregator is shared; read-only afterwards.
  RetryPolicy retry;
  // The topic's partitions are consumed by several members of a group, so a scanner run's
  // status events may be applied out of order across volumes: a "statusUpdate" also records
  // its closure of the run, and a "running" or "queued" status applied after it is closed by
  // that record (internal/handlers.h). False: neither is written nor read. Set before the
  // aggregator is shared; read-only afterwards.
  bool cross_partition_status = false;
  // Told after each write whether the search store took it (false: it failed in a way that may
  // pass). The service holds consumption while writes fail. Set before the aggregator is
  // shared; may be empty.
  std::function<void(bool ok)> on_write;
  // Told when no event or recount is failing any more (the last one that failed has been
  // written, sent to the dead letters or given up), so that a hold on consumption never
  // outlives the failures it stands for. Set before the aggregator is shared; may be empty.
  std::function<void()> on_failures_over;
  // Writes a dead letter (see SendToDeadLetters); empty: an event that cannot be written is
  // logged and marked done. Set before the aggregator is shared.
  std::function<bool(const DeadLetterNote&)> dead_letter;
  // Told when a recount is scheduled (+1) and when it has run, been superseded or dropped (-1),
  // with the bytes it keeps (its event's payload, which it may send to the dead letters), so
  // that waiting recounts count against the bound on what is held. Set before the aggregator
  // is shared; may be empty.
  std::function<void(int delta, std::size_t bytes)> on_recount_pending;

  // The clock of recount delays, retry pauses and failure bounds; steady_clock when empty. Set
  // before the aggregator is shared (a simulation drives its own).
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::steady_clock::time_point Now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
  }
  // Replaces the wait of PauseBeforeRetry when set: given the pause (before its random part)
  // and the give-up condition, returns whether to try again. Set before the aggregator is
  // shared (a simulation moves its clock instead of sleeping).
  std::function<bool(std::chrono::milliseconds pause, const std::function<bool()>& give_up)> pause;

  // Waits before retry number `attempt` (0 for the first) as `retry` says. Returns false at
  // once, without waiting out the pause, when the aggregator is stopping or `give_up` (may be
  // empty; looked at a few times a second) says so.
  bool PauseBeforeRetry(int attempt, const std::function<bool()>& give_up) EXCLUDES(stopMu);
  // Ends every pause, now and later: the service is stopping.
  void StopRetries() EXCLUDES(stopMu);
  bool stopping() const EXCLUDES(stopMu);
  void ReportWrite(bool ok) const {
    if (on_write) on_write(ok);
  }
  // An event or recount began to fail; FailureEnded once it is over, whatever its end. When the
  // last failure ends, on_failures_over is told.
  void FailureBegan() EXCLUDES(stopMu);
  void FailureEnded() EXCLUDES(stopMu);

  // Runs `write` (any callable without arguments) holding the write lock of the summary index
  // `which`, and returns what it returns. Every write into a summary index goes through here,
  // so that the writes of one index go one at a time: an update of a document is a read and a
  // write inside Elasticsearch, and two updates of one document at the same moment make one of
  // them fail with a version conflict. For the status index it also keeps a status upsert and
  // an update by query of the same run from overlapping. Blocks while another write of the
  // same index runs, then for as long as `write` takes (its requests to the store).
  // REQUIRES: `write` does not call WriteSummary (the two locks are never held together).
  template <typename Write>
  decltype(auto) WriteSummary(SummaryIndex which, Write&& write)
      EXCLUDES(volumeSummaryMu, statusSummaryMu) {
    if (which == SummaryIndex::kVolumeSummary) {
      MutexLock lock(volumeSummaryMu);
      return write();
    }
    MutexLock lock(statusSummaryMu);
    return write();
  }

  // No two of the aggregator's locks (these two and stopMu) are ever held at once.
  //
  // Held by WriteSummary across each write into "insights_volume_summary".
  Mutex volumeSummaryMu;
  // Held by WriteSummary across each write into "insights_status_summary".
  Mutex statusSummaryMu;

  // Where file chunks and completed scans schedule their recount; null: none is made (their
  // events stay undone). Set before the aggregator is shared. Last, so that it goes first.
  std::unique_ptr<Recounter> recounter;

 private:
  mutable Mutex stopMu;
  CondVar stopCv;
  bool stopping_ GUARDED_BY(stopMu) = false;
  int failing_ GUARDED_BY(stopMu) = 0;  // events and recounts between a failure and its end
};

}  // namespace agg::aggregation
