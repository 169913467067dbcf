// The aggregator context as the service starts and stops it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>

#include "aggregation/cal.h"
#include "support/log_capture.h"

namespace agg::aggregation {
namespace {

// Checks how the aggregator context reads its settings from environment values, and how NewCAL
// starts and stops its broker pool. The first two tests pass raw values straight to the parsers.
// The third sets AGGREGATOR_THREADS before NewCAL and reads the debug log for the pool's start,
// workers and stop.
TEST(AggregatorContext, WorkerCountFromTheEnvironment) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // Unparsable or overflowing text falls back to 5 workers, while a parsed value below 1 is raised
  // to 1: "0" and "-3" give 1, " 7" and "+-3" give 5.
  const Case cases[] = {
      {nullptr, 5},
      {"8", 8},
      {"+7", 7},
      {"1", 1},
      {"abc", 5},
      {"", 5},
      {" 7", 5},
      {"7 ", 5},
      {"7x", 5},
      {"0", 1},
      {"-3", 1},
      {"+-3", 5},
      {"99999999999999999999", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(AggregatorThreads(c.value), c.want);
  }
}

TEST(AggregatorContext, RecountSupersessionFromTheEnvironment) {
  struct Case {
    const char* value;
    Supersession want;
    bool warned;
  };
  // Only the exact lowercase "volume" selects kVolume; any other set value, even "" or one
  // differing by case or a space, keeps kLast and logs one warning.
  const Case cases[] = {
      {nullptr, Supersession::kLast, false},    {"last", Supersession::kLast, false},
      {"volume", Supersession::kVolume, false}, {"Volume", Supersession::kLast, true},
      {"", Supersession::kLast, true},          {"volume ", Supersession::kLast, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    testing::LogCapture logs;
    EXPECT_EQ(RecountSupersession(c.value), c.want);
    EXPECT_EQ(logs.CountAt("warning", "Ignoring AGGREGATOR_RECOUNT_SUPERSEDE="), c.warned ? 1 : 0);
  }
}

TEST(AggregatorContext, StartsAndStopsItsPoolWithTheConfiguredWorkers) {
  testing::LogCapture logs("debug");
  ASSERT_EQ(::setenv("AGGREGATOR_THREADS", "2", 1), 0);
  std::unique_ptr<CAL> context = NewCAL();
  ::unsetenv("AGGREGATOR_THREADS");
  ASSERT_NE(context->AggregatorBrokers, nullptr);
  context->Stop();

  const int inited = logs.Find("msg=\"Aggregator Pool Inited with workers=2\\n\"");
  const int second_worker = logs.Find("Running: Aggregator Brokers#2");
  const int stopped = logs.Find("msg=\"Aggregator Brokers Pool stopped\"");
  EXPECT_GE(inited, 0);
  EXPECT_GE(second_worker, 0);
  // With two workers configured, no third broker is ever started.
  EXPECT_EQ(logs.Count("Aggregator Brokers#3"), 0);
  EXPECT_GT(stopped, logs.Find("Everyone stopped!!"));
}

}  // namespace
}  // namespace agg::aggregation
