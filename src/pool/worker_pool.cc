#include "pool/worker_pool.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "clog/clog.h"

namespace agg::pool {
namespace {

constexpr std::string_view kModule = "THREADPOOL";
// The first word of every manager line.
constexpr std::string_view kManager = "PendingQManager:";

using Clock = std::chrono::steady_clock;

// The address of a task, printed as 0x…: it tells two tasks with the same text apart.
struct TaskAddress {
  const Task* task;
  std::string String() const {
    char buf[2 + 2 * sizeof(void*) + 1];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(task));
    return buf;
  }
};

// A repeating timer read by its owner's loop. A period of zero or less never fires. Ticks
// missed while the owner was busy are skipped, not made up.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period)
      : period_(period),
        next_(period > std::chrono::nanoseconds::zero() ? Clock::now() + period
                                                        : Clock::time_point::max()) {}

  Clock::time_point next() const { return next_; }

  // True when a tick is due; the next one is then scheduled.
  bool Due() {
    if (next_ == Clock::time_point::max()) return false;
    const auto now = Clock::now();
    if (now < next_) return false;
    const auto behind = (now - next_) / period_;
    next_ += period_ * (behind + 1);
    return true;
  }

 private:
  const std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

// Waits on `cv` until `pred` holds or the ticker's next tick is due.
template <typename Pred>
void WaitOrTick(CondVar& cv, Mutex& mu, const Ticker& ticker, Pred pred) REQUIRES(mu) {
  if (ticker.next() == Clock::time_point::max()) {
    cv.Wait(mu, pred);
  } else {
    cv.WaitUntil(mu, ticker.next(), pred);
  }
}

}  // namespace

std::unique_ptr<WorkerPool> NewWorkerPool(std::int64_t num_workers, WorkerPoolOptions options) {
  return std::unique_ptr<WorkerPool>(new WorkerPool(num_workers, std::move(options)));
}

WorkerPool::WorkerPool(std::int64_t num_workers, WorkerPoolOptions options)
    : num_workers_(num_workers), options_(std::move(options)) {}

WorkerPool::~WorkerPool() {
  bool running;
  {
    MutexLock lock(mu_);
    running = started_.load(std::memory_order_relaxed) && !kill_;
  }
  if (running && (state_.load() & kShutdownCompleted) == 0) Stop();
  WaitForThreads();
}

void WorkerPool::Do(std::string name) {
  clog::LogFields log{kModule, "INIT"};
  MutexLock threads_lock(threads_mu_);
  {
    MutexLock lock(mu_);
    if ((state_.load() & (kShutdownStarted | kShutdownCompleted)) != 0 || kill_) {
      log.Panicf("WorkerPool in Shutdown progress/complete mode. Cant start now");
    }
    if (started_.load(std::memory_order_relaxed) || !threads_.empty()) {
      log.Panicf("WorkerPool %s already started. Cant start it again", name_);
    }
  }
  inQ_.Init();
  name_ = std::move(name);

  // Thread creation fails only when the process is out of threads or memory; a pool without
  // its threads cannot do its job, so that is fatal like running out of memory.
  try {
    for (std::int64_t n = 1; n <= num_workers_; ++n) {
      threads_.emplace_back(&WorkerPool::Work, this, strfmt::Sprintf("%s#%v", name_, n));
    }
    log.Debugf("Started all (%v) workers..\n", num_workers_);
    threads_.emplace_back(&WorkerPool::PendingQManager, this);
  } catch (const std::exception& e) {
    log.Panicf("WorkerPool %s: cannot start its threads: %s", name_, e.what());
  }

  {
    MutexLock lock(mu_);
    started_.store(true, std::memory_order_release);
  }
  start_cv_.NotifyAll();
  log.Infof("Started PendingQManager.. %s", name_);
}

Result<void> WorkerPool::Refuse() const {
  clog::LogFields{kModule, "ENQUEUE"}.Error(kShutdownRefusal);
  return ctserr::ErrorT::Plain(std::string(kShutdownRefusal));
}

Result<void> WorkerPool::AddTask(std::shared_ptr<Task> task) {
  if (task == nullptr) {
    clog::LogFields{kModule, "ENQUEUE"}.Error("WorkerPool cannot run an empty task");
    return ctserr::ErrorT::Plain("WorkerPool cannot run an empty task");
  }
  if ((state_.load() & (kShutdownStarted | kShutdownCompleted)) != 0) return Refuse();
  if (!started_.load(std::memory_order_acquire)) {
    // A pool that has not been started yet holds its submitters until Do (or a shutdown).
    MutexLock lock(mu_);
    start_cv_.Wait(mu_, [&]() REQUIRES(mu_) {
      return started_.load(std::memory_order_relaxed) || input_closed_ || kill_;
    });
    if (input_closed_ || kill_) {
      lock.Unlock();
      return Refuse();
    }
  }
  clog::LogFields{kModule, "INIT"}.Debugf("Got task %+v on pool %s:\n", *task, name_);

  bool accepted = false;
  bool wake_manager = false;
  {
    // The shutdown check and the hand-over happen under the lock Stop takes to close the
    // input, so a task is either in the inbox before the manager sees the close, or refused.
    MutexLock lock(mu_);
    if (!input_closed_ && !kill_) {
      // The manager only sleeps while the inbox is empty: waking it once per batch suffices.
      wake_manager = inbox_.empty();
      inbox_.push_back(std::move(task));
      accepted = true;
    }
  }
  if (!accepted) return Refuse();
  if (wake_manager) manager_cv_.NotifyOne();
  return Ok();
}

std::int64_t WorkerPool::GetPendingTaskCount() const {
  return pending_count_.load(std::memory_order_relaxed);
}

void WorkerPool::PendingQManager() {
  clog::LogFields enqueue_log{kModule, "ENQUEUE"};
  clog::LogFields dequeue_log{kModule, "DEQUEUE"};
  clog::LogFields stop_log{kModule, "STOP"};
  clog::LogFields{kModule, "INIT"}.Debugf("%s Running on pool %s :\n", kManager, name_);

  Ticker ticker(options_.manager_keepalive);
  std::int64_t incoming = 0;
  std::int64_t outgoing = 0;
  std::int64_t logged_incoming = 0;
  std::int64_t logged_outgoing = 0;
  // The task in hand: offered to the workers through offer_. The manager keeps its own
  // reference so that it can still name the task after a worker has taken (and perhaps
  // finished) it.
  std::shared_ptr<Task> hand;
  std::deque<std::shared_ptr<Task>> batch;

  MutexLock lock(mu_);
  for (;;) {
    WaitOrTick(manager_cv_, mu_, ticker,
               [&]() REQUIRES(mu_) { return kill_ || taken_ || input_closed_ || !inbox_.empty(); });

    if (kill_) {
      // Abort: everything not yet given to a worker is dropped.
      if (std::exchange(taken_, false)) {
        ++outgoing;
        hand.reset();
      }
      offer_.reset();
      const auto unseen = static_cast<std::int64_t>(inbox_.size());
      inbox_.clear();
      lock.Unlock();
      incoming += unseen;
      const std::int64_t dropped = inQ_.Len() + unseen + (hand != nullptr ? 1 : 0);
      stop_log.Infof("%s Received kill request! Out!! on pool %s\n", kManager, name_);
      stop_log.Infof("%s Total jobs Incoming: %v on pool %s\n", kManager, incoming, name_);
      stop_log.Infof("%s Total jobs Outgoing: %v on pool %s\n", kManager, outgoing, name_);
      if (dropped > 0) ReportDropped(stop_log, dropped);
      hand.reset();
      inQ_.Init();
      pending_count_.store(0, std::memory_order_relaxed);
      return;
    }

    const bool took = std::exchange(taken_, false);
    batch.swap(inbox_);
    // Stop closes the input under this lock, after the last accepted task went into the
    // inbox: with the inbox taken above, nothing accepted can be missed.
    const bool closed = input_closed_;
    lock.Unlock();

    bool offer = false;
    if (took) {
      ++outgoing;
      dequeue_log.Debugf(
          "%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s",
          kManager, *hand, outgoing, inQ_.Len(), name_);
      hand.reset();
      if (auto next = inQ_.DequeueTUnsafe()) {
        hand = std::move(*next);
        offer = true;
        pending_count_.store(inQ_.Len(), std::memory_order_relaxed);
        dequeue_log.Debugf(
            "%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s",
            kManager, *hand, inQ_.Len(), name_);
      }
    }
    while (!batch.empty()) {
      std::shared_ptr<Task> task = std::move(batch.front());
      batch.pop_front();
      enqueue_log.Debugf("%s Incoming task: %+v on pool %s\n", kManager, *task, name_);
      if (hand != nullptr) {
        inQ_.EnqueueTUnsafe(std::move(task));
        // Published before the log line, so whoever sees the line also sees the count.
        pending_count_.store(inQ_.Len(), std::memory_order_relaxed);
        enqueue_log.Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n",
                           kManager, inQ_.Len(), incoming, name_);
      } else {
        hand = std::move(task);
        offer = true;
        enqueue_log.Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n",
                           kManager, inQ_.Len(), incoming, name_);
      }
      ++incoming;
    }

    if (ticker.Due()) {
      if (incoming != logged_incoming || outgoing != logged_outgoing) {
        clog::LogFields{kModule, "KEEPALIVE"}.Debugf(
            "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in "
            "q %d on pool %s",
            kManager, incoming, outgoing, inQ_.Len(), name_);
        logged_incoming = incoming;
        logged_outgoing = outgoing;
      }
      if (options_.on_keepalive_tick) options_.on_keepalive_tick(kManager);
    }

    lock.Lock();
    if (closed) break;
    if (offer) {
      offer_ = hand;
      worker_cv_.NotifyOne();
    }
  }

  // Stop: take back the task in hand unless a worker got it in the meantime.
  if (std::exchange(taken_, false)) {
    ++outgoing;
    hand.reset();
  }
  offer_.reset();
  lock.Unlock();

  // Every task left here is lost to this process, the one in hand included: report them all.
  const std::int64_t dropped = inQ_.Len() + (hand != nullptr ? 1 : 0);
  stop_log.Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s",
                 kManager, incoming, outgoing, name_);
  if (dropped > 0) ReportDropped(stop_log, dropped);
  hand.reset();
  inQ_.Init();
  pending_count_.store(0, std::memory_order_relaxed);

  lock.Lock();
  taskq_closed_ = true;
  lock.Unlock();
  worker_cv_.NotifyAll();
}

void WorkerPool::Work(std::string worker_name) {
  clog::LogFields exec_log{kModule, "EXECUTE"};
  clog::LogFields stop_log{kModule, "STOP"};
  exec_log.Debugf("Running: %s\n", worker_name);
  const std::string prefix = worker_name + ":";

  Ticker ticker(options_.worker_keepalive);
  std::int64_t executed = 0;
  std::int64_t logged_executed = 0;

  MutexLock lock(mu_);
  for (;;) {
    WaitOrTick(worker_cv_, mu_, ticker,
               [&]() REQUIRES(mu_) { return kill_ || offer_ != nullptr || taskq_closed_; });

    if (kill_) {
      lock.Unlock();
      stop_log.Infof("%s Total jobs processed %v\n", prefix, executed);
      stop_log.Infof("%s kill channel! Bailing out...\n", prefix);
      return;
    }
    if (offer_ != nullptr) {
      std::shared_ptr<Task> task = std::move(offer_);
      taken_ = true;
      lock.Unlock();
      manager_cv_.NotifyOne();

      exec_log.Debugf("%s Received task:%v *task=%v\n", prefix, TaskAddress{task.get()}, *task);
      const auto start = Clock::now();
      // Tasks are not supposed to throw; one that does must not take its worker (or the
      // process) down with it.
      try {
        task->Execute();
      } catch (const std::exception& e) {
        exec_log.Errorf("%s Task %v ended with an exception: %s\n", prefix, *task, e.what());
      } catch (...) {
        exec_log.Errorf("%s Task %v ended with an unknown exception\n", prefix, *task);
      }
      exec_log.Debugf("%s Elapsed time:%v\n", prefix, Clock::now() - start);
      ++executed;
      task.reset();
    } else if (taskq_closed_) {
      lock.Unlock();
      stop_log.Errorf("%s taskQ closed. Out!\n", prefix);
      stop_log.Errorf("%s Total jobs processed %v\n", prefix, executed);
      return;
    } else {
      lock.Unlock();
    }

    if (ticker.Due()) {
      if (executed != logged_executed) {
        clog::LogFields{kModule, "KEEPALIVE"}.Debugf("%s Total jobs processed: %v\n", prefix,
                                                     executed);
        logged_executed = executed;
      }
      if (options_.on_keepalive_tick) options_.on_keepalive_tick(worker_name);
    }
    lock.Lock();
  }
}

void WorkerPool::ReportDropped(const clog::LogFields& log, std::int64_t dropped) const {
  if (options_.dropped_tasks_note.empty()) {
    log.Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
               dropped, name_);
  } else {
    log.Warnf("%v tasks pending in the in-memory queue of %s are not run: %s", dropped, name_,
              options_.dropped_tasks_note);
  }
}

void WorkerPool::Stop() {
  clog::LogFields log{kModule, "STOP"};
  log.Info("Received stop request");
  MutexLock sequencer(stop_mu_);
  if ((state_.load() & kShutdownCompleted) != 0) return;
  {
    MutexLock lock(mu_);
    state_.fetch_or(kShutdownStarted);
    input_closed_ = true;
  }
  manager_cv_.NotifyAll();
  start_cv_.NotifyAll();
  WaitForThreads();
  state_.fetch_or(kShutdownCompleted);
  log.Debug("Everyone stopped!!");
}

void WorkerPool::Abort() {
  clog::LogFields log{kModule, "STOP"};
  {
    MutexLock lock(mu_);
    kill_ = true;
  }
  manager_cv_.NotifyAll();
  worker_cv_.NotifyAll();
  start_cv_.NotifyAll();
  log.Info("Abort!");
  WaitForThreads();
  log.Debug("Everyone stopped!!");
}

void WorkerPool::WaitForThreads() {
  MutexLock lock(threads_mu_);
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    // A task that stops its own pool cannot wait for its own thread; the destructor joins it.
    if (t.joinable() && t.get_id() != self) t.join();
  }
}

}  // namespace agg::pool
