// Cost of submitting to a pool whose workers are all busy (time per AddTask and heap bytes the
// pending queue holds per task), end-to-end throughput of trivial tasks, and the raw queue.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "pool/queue.h"
#include "pool/worker_pool.h"

namespace agg::pool {
namespace {

using Clock = std::chrono::steady_clock;

// Logger at info with a sink that drops lines: the pool's debug lines cost one atomic load.
void QuietLogger() {
  static const bool done = [] {
    clog::testing::SetSink([](std::string_view) {});
    clog::testing::SetLevelSource([]() -> Result<clog::LevelWatch> {
      return clog::LevelWatch{"info", std::make_shared<Channel<std::string>>()};
    });
    (void)clog::ClogInit();
    return true;
  }();
  (void)done;
}

std::size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class GateTask : public Task {
 public:
  GateTask(Gate& gate, std::latch& started) : gate_(gate), started_(started) {}
  void Execute() override {
    started_.count_down();
    gate_.Wait();
  }

 private:
  Gate& gate_;
  std::latch& started_;
};

class NoopTask : public Task {
 public:
  explicit NoopTask(std::atomic<std::int64_t>* done = nullptr) : done_(done) {}
  void Execute() override {
    if (done_ != nullptr) done_->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t>* done_;
};

// range(0) tasks added to a pool of 2 workers that are both blocked. The timed part is the
// AddTask calls alone; bytes_per_task is the heap the pool holds for the backlog once the
// manager has queued every task, beyond the task objects (made before measuring).
void BM_AddTaskToBusyPool(benchmark::State& state) {
  QuietLogger();
  const auto n = state.range(0);
  double bytes_per_task = 0;
  double drain_ms = 0;
  for (auto _ : state) {
    auto pool = NewWorkerPool(2);
    pool->Do("bench");
    Gate gate;
    std::latch started(2);
    for (int i = 0; i < 2; ++i) (void)pool->AddTask(std::make_shared<GateTask>(gate, started));
    started.wait();
    std::vector<std::shared_ptr<Task>> tasks;
    tasks.reserve(n);
    for (std::int64_t i = 0; i < n; ++i) tasks.push_back(std::make_shared<NoopTask>());

    malloc_trim(0);
    const std::size_t before = HeapInUse();
    const auto t0 = Clock::now();
    for (auto& t : tasks) {
      if (!pool->AddTask(std::move(t))) state.SkipWithError("AddTask refused");
    }
    const auto t1 = Clock::now();
    // One task sits in hand, the rest in the pending queue.
    while (pool->GetPendingTaskCount() < n - 1)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto t2 = Clock::now();
    const std::size_t after = HeapInUse();

    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    bytes_per_task = (static_cast<double>(after) - static_cast<double>(before)) / n;
    drain_ms = std::chrono::duration<double, std::milli>(t2 - t0).count();

    gate.Open();
    pool->Stop();
  }
  state.counters["bytes_per_task"] = bytes_per_task;
  state.counters["queued_all_ms"] = drain_ms;
  state.counters["add_ns_per_task"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(n * state.iterations());
}
BENCHMARK(BM_AddTaskToBusyPool)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// range(0) trivial tasks through a pool of range(1) workers, from submission to the last run.
void BM_RunTrivialTasks(benchmark::State& state) {
  QuietLogger();
  const auto n = state.range(0);
  for (auto _ : state) {
    auto pool = NewWorkerPool(state.range(1));
    pool->Do("bench");
    std::atomic<std::int64_t> done{0};
    for (std::int64_t i = 0; i < n; ++i) (void)pool->AddTask(std::make_shared<NoopTask>(&done));
    while (done.load(std::memory_order_relaxed) < n) std::this_thread::yield();
    state.PauseTiming();
    pool->Stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(n * state.iterations());
}
BENCHMARK(BM_RunTrivialTasks)
    ->Args({100'000, 1})
    ->Args({100'000, 5})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QueueEnqueueDequeue(benchmark::State& state) {
  Queue<std::shared_ptr<Task>> q;
  auto task = std::make_shared<NoopTask>();
  for (auto _ : state) {
    q.EnqueueTUnsafe(task);
    benchmark::DoNotOptimize(q.DequeueTUnsafe());
  }
}
BENCHMARK(BM_QueueEnqueueDequeue);

}  // namespace
}  // namespace agg::pool
