#pragma once

// Per-document order: the lanes events pass through on their way to the pool's workers.
//
// Events arrive in partition order but run on several workers. Two events that write the same
// document must still be applied in the order of the topic, or the older one may write last (a
// "running" status after its "completed", a "Delete" after the later "Create" of the file, a
// recount superseded by the chunk it should have counted). So:
//   - "volumeSummary", "fileInfo" and "status" events go to the lane of their volume (the
//     payload's top-level volumeID). A lane starts its events in arrival order, and an event
//     starts only once every event before it in the lane has started. Lanes of different
//     volumes run in parallel.
//   - In a lane, an event runs alone: the next one starts once it has finished (written,
//     skipped, or given up). The exception is the file chunk. A scanner publishes a volume's
//     chunks one after the other, and one chunk at a time would put a single bulk request in
//     flight for the whole volume. So a chunk also starts while earlier chunks of its lane still
//     run, when all of them are of the same scanner run (the run of the chunk's first record,
//     which its recount counts) and none of them writes a file document that it writes too.
//     Anything else in the lane (a summary, a status, a chunk of another run or sharing a file)
//     waits until they have all finished.
//   - "statusUpdate" closes status documents of a scanner run across volumes, so it is a
//     barrier: it runs once every earlier event has finished, alone, and every later event
//     waits for it.
//   - Other keys (no document is written for them) share one lane.
// Recounts are not sequenced here: they keep their 2-second delay and their supersession. The
// chunks of a volume that run side by side schedule the same recount (same volume, same runs),
// so whichever of them schedules last, the recount that survives counts the right run; a chunk
// of another run starts only after them, so its recount is never superseded by theirs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aggregation/aggregator.h"
#include "aggregation/documents.h"
#include "aggregation/internal/file_hash_set.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "metrics/metrics.h"
#include "pool/task.h"

namespace agg::aggregation {

// What a file chunk writes, as far as its lane needs to know to let it run beside others.
struct ChunkFootprint {
  // The scanner run of the chunk's first record, which the recount the chunk schedules counts:
  // chunks run side by side only when these are the same.
  std::uint32_t scanner_run_id = 0;
  std::uint32_t run_id = 0;
  // Hashes of the file IDs of the records it writes, sorted, each once. Two different IDs may
  // share a hash; the chunks then only wait for each other.
  std::vector<std::uint64_t> files;

  bool SameRun(const ChunkFootprint& other) const {
    return scanner_run_id == other.scanner_run_id && run_id == other.run_id;
  }
};

// Where an event runs.
struct Lane {
  std::string key;  // the events of one key start in order, as the top of this file says
  bool barrier = false;
  // Set for a file chunk that may run beside other chunks of its lane; empty: it runs alone.
  std::shared_ptr<const ChunkFootprint> chunk;
};

// The lane of an event: by its type (as its key names it) and its payload's top-level volumeID,
// matched as the decoders match member names (exact, or ignoring ASCII letter case; the last
// occurrence wins). A payload that cannot be read gets the lane of the empty volume: it fails
// its decoding later and writes nothing. It never has a footprint: a file chunk that gets its
// lane here (one that does not decode) runs alone. Reads the payload once, keeping nothing.
Lane LaneOf(metrics::EventType type, std::string_view payload);

// The lane of a decoded file chunk: the lane of its volume, and the footprint of the records
// it writes (those with a file ID, by the ID as decoded) and of the run of its first record.
// A chunk without records gets no footprint and runs alone.
Lane ChunkLane(const fileChunks& chunk);

// Runs tasks in lanes on a pool, as the top of this file says. A task that throws is logged and
// counts as finished, so that its lane and any barrier behind it go on. Thread-safe.
class Sequencer : public std::enable_shared_from_this<Sequencer> {
 public:
  // `queue` puts a task on the pool; it may refuse (the pool is stopping).
  explicit Sequencer(QueueTask queue);
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // Admits `task` to `lane`. It is queued on the pool once its turn has come; `finished` runs
  // once it has executed, or once the pool has refused it. Never blocks on a worker.
  void Submit(std::shared_ptr<pool::Task> task, Lane lane, std::function<void()> finished)
      EXCLUDES(mu_);

  // Tasks admitted and not yet finished.
  std::size_t size() const EXCLUDES(mu_);

  // Drops every task not yet run and calls its `finished`: the service is stopping. Returns how
  // many were waiting behind others (not counting those already handed to the pool or running,
  // which the pool accounts for).
  std::size_t Drop() EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<pool::Task> task;
    std::string key;
    bool barrier = false;
    std::shared_ptr<const ChunkFootprint> chunk;
    std::function<void()> finished;
    std::uint64_t id = 0;  // set when it starts
  };
  // What the pool gets for an entry whose turn has come.
  struct Turn {
    std::shared_ptr<pool::Task> task;
    std::string key;
    bool barrier = false;
    std::uint64_t id = 0;
  };
  // One lane: the entries that have started (queued on the pool or running), and behind them
  // those that wait, in order.
  struct LaneState {
    std::vector<Entry> started;
    std::deque<Entry> waiting;
    // The file hashes of the started chunks, which share none: a waiting chunk is checked
    // against them once per file, however many chunks run.
    internal::FileHashSet files;
  };
  class Runner;

  // Called by the runner once the task of entry `id` of lane `key` (or the barrier) has run.
  void Finished(const std::string& key, bool barrier, std::uint64_t id) EXCLUDES(mu_);
  // Adds `entry` to the back of its lane, and starts what may start.
  void EnterLaneLocked(Entry entry, std::vector<Turn>& turns) REQUIRES(mu_);
  // Starts the waiting entries of `lane` from the front, as long as each may start beside what
  // has started.
  void StartWaitingLocked(LaneState& lane, std::vector<Turn>& turns) REQUIRES(mu_);
  // Starts the barrier at the front of held_ if nothing runs in the lanes.
  void MaybeStartBarrierLocked(std::vector<Turn>& turns) REQUIRES(mu_);
  // Queues each turn on the pool; a refusal drops everything still waiting.
  void QueueAll(std::vector<Turn>& turns) EXCLUDES(mu_);

  const QueueTask queue_;

  // What holds under mu_, between any two of its critical sections:
  //   - lanes_ lists only lanes with an entry in them, started or waiting; an entry that is
  //     neither is gone from its lane, and the lane too once it is empty.
  //   - in_lanes_ counts the entries in lanes_, started and waiting, over every lane; entries
  //     in held_ are not counted.
  //   - The started chunks of a lane share no file hash (a chunk sharing one waits), and all
  //     of them are of one scanner run.
  //   - held_ is empty or begins with a barrier. While it is not empty, new entries join its
  //     back instead of a lane, so the lanes only drain.
  //   - A barrier runs only from the front of held_, and only once in_lanes_ is 0: every event
  //     before it has finished. barrier_running_ says it does; while it runs, lanes_ stays empty.
  mutable Mutex mu_;
  std::unordered_map<std::string, LaneState> lanes_ GUARDED_BY(mu_);
  std::size_t in_lanes_ GUARDED_BY(mu_) = 0;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  // Tasks that arrived behind a barrier, in order; the front is a barrier, waiting for the
  // lanes to empty or running.
  std::deque<Entry> held_ GUARDED_BY(mu_);
  bool barrier_running_ GUARDED_BY(mu_) = false;
};

}  // namespace agg::aggregation
