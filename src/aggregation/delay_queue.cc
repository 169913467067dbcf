#include "aggregation/delay_queue.h"

#include <utility>
#include <vector>

namespace agg::aggregation {

DelayQueue::DelayQueue(QueueTask queue) : queue_(std::move(queue)), thread_([this] { Run(); }) {}

DelayQueue::~DelayQueue() { (void)Stop(); }

Result<void> DelayQueue::Add(std::chrono::steady_clock::time_point due,
                             std::shared_ptr<pool::Task> task) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Err::Plain("the delayed-task queue is stopped");
    waiting_.emplace(due, std::move(task));
  }
  changed_.notify_one();
  return Ok();
}

std::size_t DelayQueue::Stop() {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      stopping_.store(true, std::memory_order_release);
      dropped = waiting_.size();
      waiting_.clear();
    }
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return dropped;
}

std::size_t DelayQueue::size() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void DelayQueue::Run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (waiting_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto due = waiting_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::vector<std::shared_ptr<pool::Task>> ready;
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      ready.push_back(std::move(waiting_.begin()->second));
      waiting_.erase(waiting_.begin());
    }
    lock.unlock();
    for (auto& task : ready) {
      // A stop while earlier ones ran leaves the rest to the next start, like those not yet
      // due: their events are delivered again, and a stop does not wait for their requests.
      if (stopping_.load(std::memory_order_acquire)) break;
      // A refusal (the pool is stopping) is logged by the pool; the task's event stays undone.
      (void)queue_(std::move(task));
    }
    ready.clear();
    lock.lock();
  }
}

}  // namespace agg::aggregation
