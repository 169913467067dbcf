#pragma once

// DelayQueue: hands tasks to the pool once they are due.
//
// A recount waits 2 seconds before it counts. Queued on the pool at once, it would take a worker
// for those 2 seconds, and with one recount per file chunk the workers would spend most of their
// time waiting while chunks queue behind them. Held here instead, it is handed over only when
// due (the service runs it right on this queue's thread, one recount at a time, so that the
// recounts' searches never pile up beside the bulk writes), and a recount superseded meanwhile
// only logs its skip.
//
// One thread of its own. Every member is safe to call from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "aggregation/aggregator.h"
#include "pool/task.h"

namespace agg::aggregation {

class DelayQueue {
 public:
  // `queue` receives each task when it is due, on this queue's thread (the service runs it
  // there and then).
  explicit DelayQueue(QueueTask queue);
  // Stop()s.
  ~DelayQueue();
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  // Queues `task` at `due` (at once when it is past). Tasks due at the same time keep their
  // order. Fails, dropping the task, once stopped.
  Result<void> Add(std::chrono::steady_clock::time_point due, std::shared_ptr<pool::Task> task);

  // Ends the thread; tasks not yet due are dropped (whatever they would have marked stays
  // undone, so their events are delivered again). Returns the number dropped.
  std::size_t Stop();

  std::size_t size() const;

 private:
  void Run();

  const QueueTask queue_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<pool::Task>>
      waiting_;           // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  // stopped_, for the thread while it hands tasks over without the lock.
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: started once the state above exists
};

}  // namespace agg::aggregation
