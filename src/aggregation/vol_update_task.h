#pragma once

// The delayed recount of one volume's statistics.
//
// File chunks and completed scans schedule a VolUpdateTask with ConstructVolUpdateTask and
// queue it on the aggregator pool. The task waits until the aggregator's recount delay (2 s in
// the service) has passed since it was made, then counts the volume's files and used size in
// the file index, restricted to the volume's latest full run, and upserts the counts into the
// summary document of the volume and scanner run it was scheduled for. A newer schedule of the
// same summary document, made while the task still waits, supersedes it: the task then ends at
// once without counting. (A schedule for another scanner run of the volume writes another
// document and supersedes nothing.)
//
// The event that scheduled a recount (a file chunk, a completed scan) is marked done by the
// recount once it has run: its effect is complete only then, and a recount lost to a restart
// is made again when the event is delivered again. A superseded task marks its event done at
// once: the newer recount counts what it wrote, and holds its own event until it has run, so
// at most one event per summary document waits for a recount. A recount that fails in a way that
// may pass (Elasticsearch away) is tried again as the aggregator's RetryPolicy says, until it has
// run or the service stops; given up, it leaves its event undone, so that it is delivered
// again. A recount that keeps failing in a way that may pass, but that is no store outage
// (see internal::Failure), for longer than the RetryPolicy's dead_letter_after sends its event
// to the dead letters and marks it done once the dead letter is written; replaying it writes
// the event again and schedules a new recount. A task dropped at shutdown never marks it.
//
// Waiting recounts count against the bound on what is held (Aggregator::on_recount_pending):
// each is counted from its schedule until it has run, been superseded or been dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "aggregation/aggregator.h"
#include "aggregation/documents.h"
#include "clog/clog.h"
#include "pool/task.h"

namespace agg::aggregation {

class VolUpdateTask final : public pool::Task {
  struct Passkey {};

 public:
  // Use ConstructVolUpdateTask.
  VolUpdateTask(Passkey, std::shared_ptr<Aggregator> aggregator, VolMetadataUpdate update,
                std::chrono::steady_clock::time_point due);
  // A task dropped before it ran no longer waits either.
  ~VolUpdateTask() override;
  VolUpdateTask(const VolUpdateTask&) = delete;
  VolUpdateTask& operator=(const VolUpdateTask&) = delete;

  // pool::Task
  // Waits until the task is due or superseded, whichever comes first; a superseded task logs
  // "Skipping volume stat update, newer update scheduled to run in future" and ends at once,
  // also when it was superseded while waiting. Otherwise runs the recount (a refresh of the
  // two indices it reads, two searches and one upsert through the aggregator's client) and
  // marks its event done unless the recount failed in a way that may pass. The refresh is left
  // out when one began after the task was made, or when a newer recount of the volume has been
  // scheduled (that one writes the counts that stay). Blocks for up to the recount delay plus
  // four request time-outs.
  void Execute() override;
  // "{volUpdate: {ID:... ServerName:... ...}}" as scheduled.
  std::string String() const override;

  // As scheduled: ID (with the "vol_" prefix), ScannerRunID and RunID; the rest empty or 0.
  const VolMetadataUpdate volUpdate;
  // When the recount is due to count.
  std::chrono::steady_clock::time_point due() const { return due_; }

 private:
  friend std::shared_ptr<VolUpdateTask> ConstructVolUpdateTask(
      const std::shared_ptr<Aggregator>& aggregator, VolMetadataUpdate update, MarkDone done,
      SendToDeadLetters dead_letter, std::size_t held_bytes);

  // Tells the aggregator, once, that this recount no longer waits.
  void NoLongerPending();
  // The recount's attempts, as Execute describes. Returns whether the event is done.
  bool RunRecount(const clog::LogFields& log);

  // Supersedes the task if it has not begun its recount and returns the mark of its event;
  // otherwise changes nothing and returns none. Safe to call any number of times, from any
  // thread, also on a task that has finished.
  MarkDone Cancel();
  // Leaves the aggregator's waitingRecounts and newestRecount where it is still the volume's
  // entry.
  void Forget();
  // True when a newer recount of the same summary document (volume and scanner run) has been
  // scheduled: it runs after this one and writes the counts that stay.
  bool Outdated() const;
  // The summary document the recount writes: the key of the aggregator's newestRecount.
  std::string DocKey() const;

  enum class State { kWaiting, kCancelled, kRunning };

  const std::shared_ptr<Aggregator> aggregator_;
  const std::chrono::steady_clock::time_point due_;
  // The aggregator's schedule number of this task; set before the task is shared.
  std::uint64_t seq_ = 0;

  // Taken under the aggregator's volUpdateMu when a newer schedule supersedes the task, never
  // the other way round.
  std::mutex mu_;
  std::condition_variable cv_;     // state_ left kWaiting
  State state_ = State::kWaiting;  // guarded by mu_
  MarkDone pending_done_;          // guarded by mu_: the event to mark once counted
  SendToDeadLetters dead_letter_;  // set before the task is shared
  std::size_t held_bytes_ = 0;     // set before the task is shared
  std::atomic<bool> pending_{true};
};

// Makes the recount of `update.ID` (prefixed) for `update.ScannerRunID` and `update.RunID`,
// due after the aggregator's recount delay, counted from now, holding `done` (may be empty),
// the mark of the event that schedules it. When the previous schedule was of the same summary
// document (volume and scanner run; with Supersession::kVolume: when the document's latest
// schedule, whatever came between) and has not begun counting, that task is superseded and its
// event marked done. Records the
// new task as the latest schedule. Does not queue the task: the caller does, with the
// aggregator's queue. Never blocks on the network.
// `dead_letter` (may be empty) sends the scheduling event to the dead letters, as the top of
// this file says; `held_bytes` is what it keeps alive (its event's payload).
std::shared_ptr<VolUpdateTask> ConstructVolUpdateTask(const std::shared_ptr<Aggregator>& aggregator,
                                                      VolMetadataUpdate update,
                                                      MarkDone done = nullptr,
                                                      SendToDeadLetters dead_letter = nullptr,
                                                      std::size_t held_bytes = 0);

}  // namespace agg::aggregation
