#pragma once

// Per-document order: the lanes events pass through on their way to the pool's workers.
//
// Events arrive in partition order but run on several workers. Two events that write the same
// document must still be applied in the order of the topic, or the older one may write last (a
// "running" status after its "completed", a "Delete" after the later "Create" of the file, a
// recount superseded by the chunk it should have counted). So:
//   - "volumeSummary", "fileInfo" and "status" events go to the lane of their volume (the
//     payload's top-level volumeID): a lane runs one event at a time, in arrival order, and the
//     next event of the lane is queued on the pool only once the one before it has finished
//     (written, skipped, or given up). Lanes of different volumes run in parallel.
//   - "statusUpdate" closes status documents of a scanner run across volumes, so it is a
//     barrier: it runs once every earlier event has finished, alone, and every later event
//     waits for it.
//   - Other keys (no document is written for them) share one lane.
// Recounts are not sequenced here: they keep their 2-second delay and their supersession, and
// since the chunks of one volume are handled in order, a recount is always superseded by the
// schedule of a later chunk, never of an earlier one.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aggregation/aggregator.h"
#include "pool/task.h"

namespace agg::aggregation {

// Where an event runs.
struct Lane {
  std::string key;  // the events of one key run one at a time, in order
  bool barrier = false;
};

// The lane of an event: by its key (the event type) and its payload's top-level volumeID,
// matched as the decoders match member names (exact, or ignoring ASCII letter case; the last
// occurrence wins). A payload that cannot be read gets the lane of the empty volume: it fails
// its decoding later and writes nothing. Reads the payload once, without keeping anything.
Lane LaneOf(std::string_view event_type, std::string_view payload);

// Runs tasks in lanes on a pool, as the top of this file says. Thread-safe.
class Sequencer : public std::enable_shared_from_this<Sequencer> {
 public:
  // `queue` puts a task on the pool; it may refuse (the pool is stopping).
  explicit Sequencer(QueueTask queue);
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // Admits `task` to `lane`. It is queued on the pool once its turn has come; `finished` runs
  // once it has executed, or once the pool has refused it. Never blocks on a worker.
  void Submit(std::shared_ptr<pool::Task> task, Lane lane, std::function<void()> finished);

  // Tasks admitted and not yet finished.
  std::size_t size() const;

  // Drops every task not yet run and calls its `finished`: the service is stopping. Returns how
  // many were waiting behind others (not counting those already handed to the pool or running,
  // which the pool accounts for).
  std::size_t Drop();

 private:
  struct Entry {
    std::shared_ptr<pool::Task> task;
    std::string key;
    bool barrier = false;
    std::function<void()> finished;
  };
  // What the pool gets for an entry whose turn has come.
  struct Turn {
    std::shared_ptr<pool::Task> task;
    std::string key;
    bool barrier = false;
  };
  class Runner;

  // Called by the runner once the task of the front entry of `key` (or the barrier) has run.
  void Finished(const std::string& key, bool barrier);
  // Starts the barrier at the front of held_ if nothing runs in the lanes. REQUIRES: mu_.
  void MaybeStartBarrierLocked(std::vector<Turn>& turns);
  // Queues each turn on the pool; a refusal drops everything still waiting.
  void QueueAll(std::vector<Turn>& turns);

  const QueueTask queue_;

  mutable std::mutex mu_;
  // Each lane's tasks in order; the front one is queued on the pool or running.
  std::unordered_map<std::string, std::deque<Entry>> lanes_;  // guarded by mu_
  std::size_t in_lanes_ = 0;                                  // guarded by mu_
  // Tasks that arrived behind a barrier, in order; the front is a barrier, waiting for the
  // lanes to empty or running.
  std::deque<Entry> held_;        // guarded by mu_
  bool barrier_running_ = false;  // guarded by mu_
};

}  // namespace agg::aggregation
