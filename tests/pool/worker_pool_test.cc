#include "pool/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clog/clog.h"

namespace agg::pool {
namespace {

using namespace std::chrono_literals;

// Upper bound of every wait in these tests: a broken pool fails a test instead of hanging it.
constexpr auto kBound = 20s;

// Where tasks report to, and the gate that blocking tasks wait at.
class Board {
 public:
  void Started(int id) { Record(started_, id); }
  void Finished(int id) { Record(finished_, id); }

  bool WaitStarted(std::size_t n) { return WaitCount(started_, n); }
  bool WaitFinished(std::size_t n) { return WaitCount(finished_, n); }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitGate() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return open_; });
  }

  std::vector<int> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<int> finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  void Record(std::vector<int>& list, int id) {
    std::lock_guard lock(mu_);
    list.push_back(id);
    cv_.notify_all();
  }
  bool WaitCount(const std::vector<int>& list, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return list.size() >= n; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> started_;
  std::vector<int> finished_;
  bool open_ = false;
};

class BoardTask : public Task {
 public:
  BoardTask(Board& board, int id, bool blocks = false) : board_(board), id_(id), blocks_(blocks) {}

  // pool::Task
  void Execute() override {
    board_.Started(id_);
    if (blocks_) board_.WaitGate();
    board_.Finished(id_);
  }
  std::string String() const override { return "task-" + std::to_string(id_); }

 private:
  Board& board_;
  const int id_;
  const bool blocks_;
};

std::shared_ptr<Task> Blocking(Board& b, int id) {
  return std::make_shared<BoardTask>(b, id, true);
}
std::shared_ptr<Task> Quick(Board& b, int id) { return std::make_shared<BoardTask>(b, id); }

// A task without a text of its own.
class UnnamedTask : public Task {
 public:
  void Execute() override {}
};

// Captures the logger's lines at trace level (every entry, no source field) and lets a test
// wait for a condition on them.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clog::testing::Reset();
    changes_ = std::make_shared<Channel<std::string>>();
    clog::testing::SetLevelSource([ch = changes_]() -> Result<clog::LevelWatch> {
      return clog::LevelWatch{"trace", ch};
    });
    clog::testing::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
    ASSERT_TRUE(clog::ClogInit());
  }
  void TearDown() override {
    // Free any task still waiting at a gate so that the pool can stop.
    for (auto& b : boards_) b->Open();
    pool_.reset();
    changes_->Close();
    clog::testing::ResetSink();
    clog::testing::Reset();
  }

  // A board that outlives the fixture's pool (tasks running on it may still use it).
  Board& NewBoard() { return *boards_.emplace_back(std::make_unique<Board>()); }

  // Counts the keepalive ticks the manager and the workers report.
  void OnTick(std::string_view who) {
    std::lock_guard lock(tick_mu_);
    ++ticks_[std::string(who)];
    tick_cv_.notify_all();
  }
  // Waits until `manager` and `worker` have each handled `n` more ticks.
  bool WaitTicks(const std::string& worker, int n) {
    const std::string manager = "PendingQManager:";
    std::unique_lock lock(tick_mu_);
    const int manager_start = ticks_[manager];
    const int worker_start = ticks_[worker];
    return tick_cv_.wait_for(lock, kBound, [&] {
      return ticks_[manager] >= manager_start + n && ticks_[worker] >= worker_start + n;
    });
  }

  WorkerPool& Start(std::int64_t workers, std::string name = "test-pool",
                    WorkerPoolOptions options = {}) {
    pool_ = NewWorkerPool(workers, std::move(options));
    pool_->Do(std::move(name));
    return *pool_;
  }

  // The line the logger writes for `msg` at `level` (only the escapes the pool's texts need).
  static std::string Line(std::string_view level, std::string_view msg) {
    std::string out = "level=\"" + std::string(level) + "\" msg=\"";
    for (char c : msg) {
      if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out + "\"\n";
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t CountContaining(std::string_view needle) {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  std::size_t CountExact(const std::string& line) {
    auto lines = Lines();
    return std::count(lines.begin(), lines.end(), line);
  }
  bool WaitForCount(std::string_view needle, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& l) {
               return l.find(needle) != std::string::npos;
             })) >= n;
    });
  }
  // Waits until the manager has taken in `waiting` tasks added after `busy` tasks that workers
  // already run: its last line about them is then known exactly.
  bool WaitQueued(int busy, int waiting) {
    if (waiting == 0) return true;
    if (waiting == 1) {
      return WaitForCount(
          "Immediately processing the task. len=0 Incoming=" + std::to_string(busy) + " ", 1);
    }
    return WaitForCount("Queued the task in pending. len=" + std::to_string(waiting - 1) +
                            " Incoming=" + std::to_string(busy + waiting - 1) + " ",
                        1);
  }
  // The number the DATALOSS line reported, or -1 when there is none.
  long DataLossCount() {
    static const std::regex re("DATALOSS: ([0-9]+) tasks");
    for (const auto& l : Lines()) {
      std::smatch m;
      if (std::regex_search(l, m, re)) return std::stol(m[1]);
    }
    return -1;
  }

  // Declared before pool_: the pool's threads use them until it is destroyed.
  std::vector<std::unique_ptr<Board>> boards_;
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  std::map<std::string, int> ticks_;
  std::unique_ptr<WorkerPool> pool_;
  std::shared_ptr<Channel<std::string>> changes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(PoolTest, OneWorkerRunsTasksInSubmissionOrder) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(1);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.AddTask(Quick(board, i)));
  ASSERT_TRUE(board.WaitFinished(200));
  std::vector<int> want(200);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(board.started(), want);
}

// With several workers, tasks still leave the manager in arrival order.
TEST_F(PoolTest, ManagerHandsTasksOutInArrivalOrder) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(3);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.AddTask(Quick(board, i)));
  ASSERT_TRUE(board.WaitFinished(100));
  ASSERT_TRUE(WaitForCount("Moved task out of pending", 100));
  std::vector<int> handed;
  static const std::regex re("Moved task out of pending to taskQ\\. task=task-([0-9]+) ");
  for (const auto& l : Lines()) {
    std::smatch m;
    if (std::regex_search(l, m, re)) handed.push_back(std::stoi(m[1]));
  }
  std::vector<int> want(100);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(handed, want);
}

// All workers busy: submissions return at once, one task waits in hand and the rest are
// counted as pending; once the workers are free everything runs.
TEST_F(PoolTest, BusyPoolAcceptsAtOnceAndCountsPending) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.AddTask(Blocking(board, i)));
  ASSERT_TRUE(board.WaitStarted(5));

  auto submit = std::async(std::launch::async, [&] {
    for (int i = 5; i < 15; ++i) {
      if (!pool.AddTask(Quick(board, i))) return false;
    }
    return true;
  });
  ASSERT_EQ(submit.wait_for(kBound), std::future_status::ready) << "AddTask waited for a worker";
  EXPECT_TRUE(submit.get());
  ASSERT_TRUE(WaitQueued(5, 10));
  EXPECT_EQ(pool.GetPendingTaskCount(), 9);
  EXPECT_EQ(CountContaining("Immediately processing the task. len=0 Incoming=5 of pool test-pool"),
            1u);
  EXPECT_EQ(CountContaining("Queued the task in pending. len=9 Incoming=14 of pool test-pool"), 1u);
  EXPECT_EQ(board.started().size(), 5u);

  board.Open();
  ASSERT_TRUE(board.WaitFinished(15));
  ASSERT_TRUE(WaitForCount("Moved task out of pending", 15));
  EXPECT_EQ(pool.GetPendingTaskCount(), 0);
}

// A task that submits follow-up work to its own pool while every worker is busy (here: the
// only worker is running it) must not wait.
TEST_F(PoolTest, AddTaskFromInsideATaskDoesNotBlock) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(1);
  struct Spawner : Task {
    Spawner(WorkerPool& p, Board& b) : pool(p), board(b) {}
    void Execute() override {
      for (int i = 1; i <= 1000; ++i) ok = ok && pool.AddTask(Quick(board, i)).has_value();
      board.Finished(0);
    }
    WorkerPool& pool;
    Board& board;
    bool ok = true;
  };
  auto spawner = std::make_shared<Spawner>(pool, board);
  ASSERT_TRUE(pool.AddTask(spawner));
  ASSERT_TRUE(board.WaitFinished(1001));
  EXPECT_TRUE(spawner->ok);
  auto started = board.started();
  std::vector<int> want(1000);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(started, want);
}

// Stop with every worker busy, one task in hand and three pending: running tasks finish before
// Stop returns, waiting tasks never run and are all reported as lost, and workers leave through
// the closed task queue.
TEST_F(PoolTest, StopFinishesRunningTasksAndDropsWaitingOnes) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(5, "stop-pool");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.AddTask(Blocking(board, i)));
  ASSERT_TRUE(board.WaitStarted(5));
  for (int i = 5; i < 9; ++i) ASSERT_TRUE(pool.AddTask(Quick(board, i)));
  ASSERT_TRUE(WaitQueued(5, 4));
  EXPECT_EQ(pool.GetPendingTaskCount(), 3);

  auto stop = std::async(std::launch::async, [&] { pool.Stop(); });
  ASSERT_TRUE(WaitForCount("Input channel got closed", 1));
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "Stop did not wait for tasks";
  board.Open();
  ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);

  auto finished = board.finished();
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(board.started().size(), 5u);
  EXPECT_EQ(CountExact(Line("info",
                            "PendingQManager:: Input channel got closed, exiting. In tasks: 9, "
                            "Out tasks: 5 on pool stop-pool")),
            1u);
  EXPECT_EQ(CountExact(Line("error",
                            "DATALOSS: 4 tasks pending in the in-memory queue of stop-pool. But, "
                            "shutting down..")),
            1u);
  for (int w = 1; w <= 5; ++w) {
    const std::string name = "stop-pool#" + std::to_string(w) + ":";
    EXPECT_EQ(CountExact(Line("error", name + " taskQ closed. Out!\n")), 1u) << name;
    EXPECT_EQ(CountExact(Line("error", name + " Total jobs processed 1\n")), 1u) << name;
  }
  EXPECT_EQ(CountExact(Line("info", "[Received stop request]")), 1u);
  EXPECT_EQ(CountExact(Line("debug", "[Everyone stopped!!]")), 1u);
  EXPECT_EQ(pool.GetPendingTaskCount(), 0);
}

// How many tasks a Stop reports as lost: every task not given to a worker, the one in hand
// included, and no line at all when nothing is lost.
TEST_F(PoolTest, StopReportsEveryDroppedTask) {
  struct Case {
    const char* name;
    std::int64_t workers;
    int blocking;    // tasks that keep workers busy
    int waiting;     // tasks added after that
    long want_lost;  // -1: no DATALOSS line
    std::int64_t want_pending;
  };
  const Case cases[] = {
      {"idle pool", 2, 0, 0, -1, 0},
      {"busy, nothing waiting", 1, 1, 0, -1, 0},
      {"busy, only a task in hand", 1, 1, 1, 1, 0},
      {"busy, in hand and pending", 2, 2, 4, 4, 3},
      {"no workers: queued, never run", 0, 0, 3, 3, 2},
      {"negative worker count acts as none", -1, 0, 2, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    Board& board = NewBoard();
    WorkerPool& pool = Start(c.workers);
    for (int i = 0; i < c.blocking; ++i) ASSERT_TRUE(pool.AddTask(Blocking(board, i)));
    ASSERT_TRUE(board.WaitStarted(c.blocking));
    for (int i = 0; i < c.waiting; ++i) ASSERT_TRUE(pool.AddTask(Quick(board, 100 + i)));
    ASSERT_TRUE(WaitQueued(c.blocking, c.waiting));
    EXPECT_EQ(pool.GetPendingTaskCount(), c.want_pending);

    auto stop = std::async(std::launch::async, [&] { pool.Stop(); });
    ASSERT_TRUE(WaitForCount("Input channel got closed", 1));
    board.Open();
    ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(DataLossCount(), c.want_lost);
    EXPECT_EQ(board.started().size(), static_cast<std::size_t>(c.blocking));
    EXPECT_EQ(CountContaining("Started all ("), 1u);
    pool_.reset();
  }
}

// Stop is final: later and concurrent calls only log, new tasks are refused with an error.
TEST_F(PoolTest, StopIsFinal) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(2);
  std::vector<std::jthread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { pool.Stop(); });
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(CountExact(Line("info", "[Received stop request]")), 4u);
  EXPECT_EQ(CountExact(Line("debug", "[Everyone stopped!!]")), 1u);

  pool.Stop();
  EXPECT_EQ(CountExact(Line("info", "[Received stop request]")), 5u);
  EXPECT_EQ(CountExact(Line("debug", "[Everyone stopped!!]")), 1u);

  auto r = pool.AddTask(Quick(board, 1));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().IsCoded());
  EXPECT_EQ(r.error().String(), kShutdownRefusal);
  EXPECT_EQ(CountExact(Line("error", "[" + std::string(kShutdownRefusal) + "]")), 1u);
  EXPECT_TRUE(board.started().empty());
}

// Submitters racing with Stop: every task is either refused or accounted for, as run or as
// reported lost. Nothing disappears silently.
TEST_F(PoolTest, TasksRacingStopAreRunOrRefusedOrReported) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(3);
  std::atomic<int> next_id{0};
  std::atomic<long> accepted{0};
  std::vector<std::jthread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (!pool.AddTask(Quick(board, next_id++))) return;
        ++accepted;
      }
    });
  }
  ASSERT_TRUE(board.WaitStarted(50));
  pool.Stop();
  for (auto& t : submitters) t.join();

  const long lost = std::max(DataLossCount(), 0L);
  EXPECT_EQ(accepted.load(), static_cast<long>(board.finished().size()) + lost);
  EXPECT_EQ(CountContaining("In tasks: " + std::to_string(accepted.load()) + ","), 1u);
}

TEST_F(PoolTest, AddTaskBeforeDoWaitsForStartOrIsRefusedByStop) {
  Board& board = NewBoard();
  {
    auto pool = NewWorkerPool(1);
    auto add = std::async(std::launch::async, [&] { return pool->AddTask(Quick(board, 1)); });
    EXPECT_EQ(add.wait_for(0s), std::future_status::timeout);
    pool->Do("late");
    ASSERT_EQ(add.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(add.get());
    ASSERT_TRUE(board.WaitFinished(1));
    pool->Stop();
  }
  {
    auto pool = NewWorkerPool(1);
    auto add = std::async(std::launch::async, [&] { return pool->AddTask(Quick(board, 2)); });
    pool->Stop();
    ASSERT_EQ(add.wait_for(kBound), std::future_status::ready);
    auto r = add.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().String(), kShutdownRefusal);
  }
  EXPECT_EQ(board.started(), std::vector<int>{1});
}

// Abort: running tasks finish, nothing else runs, workers leave through the kill signal; the
// pool then refuses tasks, and further Abort and Stop calls return.
TEST_F(PoolTest, AbortEndsEveryoneAfterTheirCurrentTask) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(2, "abort-pool");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.AddTask(Blocking(board, i)));
  ASSERT_TRUE(board.WaitStarted(2));
  for (int i = 2; i < 5; ++i) ASSERT_TRUE(pool.AddTask(Quick(board, i)));
  ASSERT_TRUE(WaitQueued(2, 3));

  auto abort = std::async(std::launch::async, [&] { pool.Abort(); });
  ASSERT_TRUE(WaitForCount("Received kill request! Out!!", 1));
  board.Open();
  ASSERT_EQ(abort.wait_for(kBound), std::future_status::ready);

  EXPECT_EQ(board.started().size(), 2u);
  EXPECT_EQ(CountExact(Line("info", "[Abort!]")), 1u);
  EXPECT_EQ(
      CountExact(Line("info", "PendingQManager: Total jobs Incoming: 5 on pool abort-pool\n")), 1u);
  EXPECT_EQ(
      CountExact(Line("info", "PendingQManager: Total jobs Outgoing: 2 on pool abort-pool\n")), 1u);
  EXPECT_EQ(DataLossCount(), 3);
  for (int w = 1; w <= 2; ++w) {
    const std::string name = "abort-pool#" + std::to_string(w) + ":";
    EXPECT_EQ(CountExact(Line("info", name + " kill channel! Bailing out...\n")), 1u) << name;
    EXPECT_EQ(CountExact(Line("info", name + " Total jobs processed 1\n")), 1u) << name;
  }
  EXPECT_EQ(CountContaining("taskQ closed"), 0u);

  EXPECT_FALSE(pool.AddTask(Quick(board, 9)));
  pool.Abort();
  pool.Stop();
  EXPECT_EQ(CountExact(Line("debug", "[Everyone stopped!!]")), 3u);
  EXPECT_EQ(board.started().size(), 2u);
}

// Keepalive lines appear only when the counts changed since the last one: an idle pool logs
// none, and a pool that went idle again logs no repeats.
TEST_F(PoolTest, KeepaliveOnlyWhenCountsChange) {
  WorkerPoolOptions options;
  options.manager_keepalive = 1ms;
  options.worker_keepalive = 1ms;
  options.on_keepalive_tick = [this](std::string_view who) { OnTick(who); };
  auto wait_ticks = [this](int n) { return WaitTicks("ka#1", n); };

  Board& board = NewBoard();
  WorkerPool& pool = Start(1, "ka", std::move(options));
  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(CountContaining("Waiting for work in the InternalQ"), 0u);
  EXPECT_EQ(CountContaining("Total jobs processed:"), 0u);

  ASSERT_TRUE(pool.AddTask(Quick(board, 1)));
  ASSERT_TRUE(board.WaitFinished(1));
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(CountExact(Line("debug", "ka#1: Total jobs processed: 1\n")), 1u);
  EXPECT_EQ(CountExact(Line("debug",
                            "PendingQManager: Waiting for work in the InternalQ..., inTaskCnt: 1, "
                            "outTaskCnt: 1, pending in q 0 on pool ka")),
            1u);
  const auto manager_lines = CountContaining("Waiting for work in the InternalQ");
  EXPECT_GE(manager_lines, 1u);
  EXPECT_LE(manager_lines, 2u);  // (1,0) may be seen before (1,1)

  ASSERT_TRUE(wait_ticks(5));
  EXPECT_EQ(CountContaining("Waiting for work in the InternalQ"), manager_lines);
  EXPECT_EQ(CountContaining("Total jobs processed:"), 1u);
}

TEST_F(PoolTest, StartAndTaskLogLines) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(2, "lines");
  ASSERT_TRUE(pool.AddTask(Quick(board, 7)));
  ASSERT_TRUE(pool.AddTask(std::make_shared<UnnamedTask>()));
  ASSERT_TRUE(WaitForCount("Elapsed time:", 2));
  ASSERT_TRUE(WaitForCount("Running: lines#", 2));
  EXPECT_EQ(CountExact(Line("debug", "Started all (2) workers..\n")), 1u);
  EXPECT_EQ(CountExact(Line("info", "Started PendingQManager.. lines")), 1u);
  EXPECT_EQ(CountExact(Line("debug", "PendingQManager: Running on pool lines :\n")), 1u);
  EXPECT_EQ(CountExact(Line("debug", "Running: lines#1\n")), 1u);
  EXPECT_EQ(CountExact(Line("debug", "Running: lines#2\n")), 1u);
  EXPECT_EQ(CountExact(Line("debug", "Got task task-7 on pool lines:\n")), 1u);
  EXPECT_EQ(CountExact(Line("debug", "PendingQManager: Incoming task: task-7 on pool lines\n")),
            1u);
  EXPECT_EQ(CountContaining("Got task agg::pool::(anonymous namespace)::UnnamedTask on pool"), 1u);
  EXPECT_EQ(CountContaining(" *task=task-7\\n"), 1u);
  EXPECT_EQ(CountContaining(": Received task:0x"), 2u);
}

// A task that throws (against the rules) costs neither its worker nor the process.
TEST_F(PoolTest, ThrowingTaskDoesNotKillItsWorker) {
  struct Thrower : Task {
    void Execute() override { throw std::runtime_error("boom"); }
    std::string String() const override { return "thrower"; }
  };
  Board& board = NewBoard();
  WorkerPool& pool = Start(1, "t");
  ASSERT_TRUE(pool.AddTask(std::make_shared<Thrower>()));
  ASSERT_TRUE(pool.AddTask(Quick(board, 1)));
  ASSERT_TRUE(board.WaitFinished(1));
  EXPECT_EQ(CountExact(Line("error", "t#1: Task thrower ended with an exception: boom\n")), 1u);
}

TEST_F(PoolTest, EmptyTaskIsRefused) {
  WorkerPool& pool = Start(1);
  EXPECT_FALSE(pool.AddTask(nullptr));
}

TEST_F(PoolTest, DestroyingARunningPoolStopsIt) {
  Board& board = NewBoard();
  WorkerPool& pool = Start(2);
  ASSERT_TRUE(pool.AddTask(Quick(board, 1)));
  ASSERT_TRUE(board.WaitFinished(1));
  pool_.reset();
  EXPECT_EQ(CountExact(Line("debug", "[Everyone stopped!!]")), 1u);
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, DoAfterShutdownIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto to_stderr = [] {
    clog::testing::SetSink([](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); });
  };
  auto stopped = NewWorkerPool(1);
  stopped->Stop();
  EXPECT_DEATH((to_stderr(), stopped->Do("again")),
               "WorkerPool in Shutdown progress/complete mode. Cant start now");
  auto aborted = NewWorkerPool(1);
  aborted->Abort();
  EXPECT_DEATH((to_stderr(), aborted->Do("again")), "Cant start now");
}

}  // namespace
}  // namespace agg::pool
