// Cost of a log entry: one that the level suppresses, and one written to a null sink.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "clog/clog.h"

namespace agg::clog {
namespace {

void InitAt(const char* level) {
  testing::Reset();
  testing::SetLevelSource([level]() -> Result<clog::LevelWatch> {
    return clog::LevelWatch{level, std::make_shared<Channel<std::string>>()};
  });
  (void)ClogInit();
}

// A Debugf with three arguments while the level is info: dropped before any formatting.
void BM_SuppressedDebugf(benchmark::State& state) {
  InitAt("info");
  LogFields log{"THREADPOOL", "EXECUTE"};
  std::string name = "Aggregator Brokers#1";
  int n = 42;
  double d = 1.5;
  for (auto _ : state) {
    log.Debugf("%s Received task:%v *task=%v\n", name, n, d);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SuppressedDebugf);

// A written Infof line with three arguments, to /dev/null through the real write path.
void BM_WrittenInfofToNullSink(benchmark::State& state) {
  InitAt("info");
  int fd = ::open("/dev/null", O_WRONLY);
  testing::SetSink([fd](std::string_view line) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  });
  LogFields log{"AGGREST", "HANDLER"};
  std::string key = "fileInfo";
  long long offset = 123456;
  for (auto _ : state) {
    log.Infof("Processed %s request successfully, commiting offset %d and %v\n", key, offset, 7);
  }
  testing::ResetSink();
  ::close(fd);
}
BENCHMARK(BM_WrittenInfofToNullSink);

// The same line at debug level, which adds the caller's source text.
void BM_WrittenDebugfWithSource(benchmark::State& state) {
  InitAt("debug");
  testing::SetSink([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  LogFields log{"AGGREST", "HANDLER"};
  for (auto _ : state) {
    log.Debugf("Added %s request to aggregator pool for processing", "fileInfo");
  }
  testing::ResetSink();
}
BENCHMARK(BM_WrittenDebugfWithSource);

}  // namespace
}  // namespace agg::clog
