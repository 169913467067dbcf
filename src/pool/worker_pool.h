#pragma once

// WorkerPool: runs tasks on a fixed number of worker threads, fed through an unbounded
// pending queue so that submitting never waits for a free worker.
//
//   auto pool = pool::NewWorkerPool(5);
//   pool->Do("Aggregator Brokers");            // starts 5 workers and the pending-queue manager
//   if (auto r = pool->AddTask(task); !r) ...  // refused only once a shutdown has begun
//   pool->Stop();                              // running tasks finish, waiting ones are dropped
//
// One manager thread takes every submitted task at once, hands it to the next free worker and
// keeps the tasks no worker is free for in a first-in-first-out queue: tasks leave in the order
// they arrived. Besides that queue the manager holds at most one task "in hand", the one it is
// offering to the workers next.
//
// Thread-safety: AddTask, GetPendingTaskCount, Stop and Abort may be called from any thread,
// AddTask also from a task running on this pool. Do is called once, by the owner.
//
// Log lines go through clog with module "THREADPOOL".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "pool/queue.h"
#include "pool/task.h"

namespace agg::pool {

// The refusal AddTask returns (and logs) once a shutdown has begun.
inline constexpr std::string_view kShutdownRefusal =
    "WorkerPool shutting down/already shut down. No new tasks can be served.";

struct WorkerPoolOptions {
  // How often the manager considers logging its keepalive line (only when its counts changed).
  std::chrono::nanoseconds manager_keepalive = std::chrono::seconds(30);
  // How often each worker considers logging its keepalive line (only when its count changed).
  // For both periods, zero or less turns the keepalive off.
  std::chrono::nanoseconds worker_keepalive = std::chrono::seconds(60);
  // Called on the manager's or a worker's thread after each keepalive tick has been handled,
  // with "PendingQManager:" or the worker's name. Lets tests observe ticks; empty by default.
  std::function<void(std::string_view who)> on_keepalive_tick;
  // What becomes of the tasks a stop leaves unrun, when their owner knows: then the stop says
  // so at warning level ("<n> tasks pending in the in-memory queue of <pool> are not run:
  // <note>") instead of the "DATALOSS" error, which is for tasks nobody will run again.
  std::string dropped_tasks_note;
};

class WorkerPool {
 public:
  // Stops the pool (as Stop) if it was started and neither stopped nor aborted, and joins
  // every thread it started.
  // REQUIRES: not run by a task of this pool (a thread cannot join itself).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the workers (named "<name>#1" … "<name>#N") and the pending-queue manager, then
  // returns. A pool is started once: Do on a pool that is running, stopping, stopped or aborted
  // is a programming error and ends the process with a fatal log entry.
  void Do(std::string name);

  // Hands `task` to the manager and returns without waiting for a worker, also when every
  // worker is busy. On a pool that has not been started yet it waits until Do has started the
  // manager. Once Stop or Abort has begun, logs and returns kShutdownRefusal as a plain error
  // and the task is never run. An empty pointer is refused with an error as well.
  // Either the task is accepted before the shutdown closes the pool to new tasks, or refused.
  Result<void> AddTask(std::shared_ptr<Task> task);

  // Number of tasks waiting in the pending queue; the task in hand is not counted. Read
  // without a lock: the value may be a moment old.
  std::int64_t GetPendingTaskCount() const;

  // Orderly shutdown: refuses new tasks, lets running tasks finish, drops the waiting ones
  // (logging how many), and returns when the workers and the manager have ended. Concurrent
  // calls are serialised; later calls only log and return.
  // Called from a task of this pool, it waits for every other thread; the caller's own
  // worker ends after its task and is joined by the destructor.
  void Stop();

  // Immediate shutdown: workers end after their current task, the manager drops everything it
  // holds. Returns when the workers and the manager have ended. Safe to call more than once.
  // Called from a task of this pool, it waits for every other thread, as Stop does.
  void Abort();

 private:
  friend std::unique_ptr<WorkerPool> NewWorkerPool(std::int64_t num_workers,
                                                   WorkerPoolOptions options);
  WorkerPool(std::int64_t num_workers, WorkerPoolOptions options);

  void PendingQManager();
  void Work(std::string worker_name);
  void WaitForThreads();
  // The stop's line for `dropped` tasks left unrun (see dropped_tasks_note).
  void ReportDropped(const clog::LogFields& log, std::int64_t dropped) const;
  Result<void> Refuse() const;

  static constexpr int kMade = 1;
  static constexpr int kShutdownStarted = 2;
  static constexpr int kShutdownCompleted = 4;

  const std::int64_t num_workers_;
  const WorkerPoolOptions options_;
  std::string name_;  // written by Do before any thread starts; read-only afterwards

  // Bit set of kMade, kShutdownStarted, kShutdownCompleted. Written under mu_; atomic so that
  // readers outside it see a whole value.
  std::atomic<int> state_{kMade};
  // True once Do has started the manager; published with release so that name_ is visible.
  std::atomic<bool> started_{false};
  // Length of the manager's pending queue, published after each change.
  std::atomic<std::int64_t> pending_count_{0};

  // Serialises Stop calls (held for the whole of a Stop).
  Mutex stop_mu_;

  // Guards the hand-over state between submitters, the manager and the workers.
  // Lock order: stop_mu_ → threads_mu_ → mu_. No log line is written while mu_ is held.
  Mutex mu_;
  CondVar start_cv_;    // AddTask waiting for Do
  CondVar manager_cv_;  // inbox_, taken_, input_closed_, kill_
  CondVar worker_cv_;   // offer_, taskq_closed_, kill_
  // Tasks accepted by AddTask that the manager has not looked at yet. The manager empties it
  // whole at every wake-up, so a submitter never waits for it.
  std::deque<std::shared_ptr<Task>> inbox_ GUARDED_BY(mu_);
  bool input_closed_ GUARDED_BY(mu_) = false;    // set by Stop: no more tasks enter inbox_
  std::shared_ptr<Task> offer_ GUARDED_BY(mu_);  // the task in hand, until a worker takes it
  bool taken_ GUARDED_BY(mu_) = false;  // a worker took offer_; the manager has not seen it yet
  bool taskq_closed_ GUARDED_BY(mu_) = false;  // set by the manager as it ends after Stop
  bool kill_ GUARDED_BY(mu_) = false;          // set by Abort

  // The pending tasks, oldest first. Touched only by the manager thread (and by Do before the
  // manager starts).
  Queue<std::shared_ptr<Task>> inQ_;

  // The started threads; joined by Stop, Abort or the destructor. Declared last so that the
  // threads are gone before the state they use.
  Mutex threads_mu_;
  std::vector<std::jthread> threads_ GUARDED_BY(threads_mu_);
};

// Makes a pool for `num_workers` workers (none when 0 or less: tasks are then accepted and
// queued but never run). Starts nothing: call Do.
std::unique_ptr<WorkerPool> NewWorkerPool(std::int64_t num_workers, WorkerPoolOptions options = {});

}  // namespace agg::pool
