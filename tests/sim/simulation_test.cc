// The deterministic simulation of the delivery core, seed after seed (see simulation.h).
//
//   SIM_SEED=<seed>  runs that seed only (a failure names the seed to run again);
//   SIM_LOG=<level>  logs the service's lines at that level (debug shows every request);
//   SIM_SEEDS=<n>    runs seeds 1..n (by default 1,000, about two minutes; fewer under the
//                    sanitizers);

#include "sim/simulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "clog/clog.h"

namespace agg::sim {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultSeeds = 60;
#else
constexpr std::uint64_t kDefaultSeeds = 1000;
#endif
// Enough failures to see a pattern; the rest would only repeat it.
constexpr int kMaxReportedFailures = 3;

std::optional<std::uint64_t> FromEnv(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return std::nullopt;
  return value;
}

SimulationOptions Options() {
  SimulationOptions options;
  return options;
}

std::string Reproduce(std::uint64_t seed) {
  return "SIM_SEED=" + std::to_string(seed) +
         " build/release/tests/sim/simulation_test --gtest_filter=Simulation.*";
}

// Thousands of retries and warnings per seed would drown the test's own output.
// The service's log lines, at the level of SIM_LOG (none by default): with SIM_SEED, what the
// service did in that run.
void QuietLogs() {
  const char* level = std::getenv("SIM_LOG");
  (void)clog::SetLogLevel(level != nullptr ? level : "fatal");
}

TEST(Simulation, EverySeedEndsCommittedWithTheModelsDocuments) {
  QuietLogs();
  std::uint64_t first = 1;
  std::uint64_t count = FromEnv("SIM_SEEDS").value_or(kDefaultSeeds);
  if (const std::optional<std::uint64_t> seed = FromEnv("SIM_SEED")) {
    first = *seed;
    count = 1;
  }
  const auto started = std::chrono::steady_clock::now();
  int failures = 0;
  std::uint64_t ran = 0;
  for (std::uint64_t seed = first; seed < first + count; ++seed) {
    const SimulationReport report = RunSimulation(seed, Options());
    ++ran;
    if (count == 1) std::printf("%s\n", report.summary.c_str());
    if (report.failure) {
      ADD_FAILURE() << Reproduce(seed) << "\n" << *report.failure;
      if (++failures >= kMaxReportedFailures) break;
    }
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("simulation: %llu seeds in %.1f s\n", static_cast<unsigned long long>(ran), took);
}

TEST(Simulation, ASeedReplaysExactly) {
  QuietLogs();
  const std::uint64_t seed = FromEnv("SIM_SEED").value_or(7);
  const SimulationReport a = RunSimulation(seed, Options());
  const SimulationReport b = RunSimulation(seed, Options());
  EXPECT_EQ(a.fingerprint, b.fingerprint) << Reproduce(seed);
  EXPECT_EQ(a.failure, b.failure) << Reproduce(seed);
}

}  // namespace
}  // namespace agg::sim
