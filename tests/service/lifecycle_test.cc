#include "service/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/stop.h"
#include "ctserr/error.h"
#include "service/build_info.h"
#include "support/log_capture.h"

namespace agg::service {
namespace {

using namespace std::chrono_literals;

// Fast pauses and free ports, so that tests never wait for real seconds or fixed ports.
ServiceOptions FastOptions() {
  ServiceOptions options;
  options.health_port = 0;
  options.profiling_port = 0;
  options.es_init_pause = 1ms;
  options.watchdog_period = 10ms;
  return options;
}

// Runs the service on its own thread; a run that does not end in time gets a signal to end it.
int RunBounded(const ServiceOptions& options) {
  agg::testing::ResetStop();
  auto run = std::async(std::launch::async, [&] { return RunService(options); });
  if (run.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the service did not end";
    ::kill(::getpid(), SIGTERM);
  }
  return run.get();
}

TEST(RunService, InitIsRetriedThenTheServiceRunsUntilASignalAndStopsInOrder) {
  testing::LogCapture logs("debug");
  std::atomic<int> init_calls = 0;
  ServiceOptions options = FastOptions();
  options.es_init = [&]() -> Result<void> {
    if (++init_calls < 3) return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details");
    // Sent as the last attempt succeeds: it waits in the queue, and the watchdog serves it at
    // its first wait.
    EXPECT_EQ(::kill(::getpid(), SIGTERM), 0);
    return Ok();
  };

  EXPECT_EQ(RunBounded(options), 0);
  EXPECT_EQ(init_calls.load(), 3);

  const std::vector<std::string> lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("level=\"info\" msg=\"[Starting QUELTA aggregator]\"", 0), 0u)
      << lines.front();
  // The build is named right after the first entry, so that a log shows what was running.
  ASSERT_GE(lines.size(), 2u);
  const std::string build = "level=\"info\" msg=\"QUELTA aggregator version " +
                            std::string(BuildVersion()) + ", commit " + std::string(BuildCommit()) +
                            "\"";
  EXPECT_EQ(lines[1].rfind(build, 0), 0u) << lines[1];
  EXPECT_EQ(lines.back().rfind("level=\"info\" msg=\"[QUELTA aggregator stopped gracefully.]\"", 0),
            0u)
      << lines.back();
  const int pool_started = logs.Find("Aggregator Pool Inited with workers=");
  const int watchdog_ended = logs.Find("Exiting from kafka routine");
  const int pool_stopped = logs.Find("Aggregator Brokers Pool stopped");
  EXPECT_GE(pool_started, 0);
  EXPECT_GT(watchdog_ended, pool_started);
  EXPECT_GT(pool_stopped, watchdog_ended);
  EXPECT_EQ(logs.Count("Unable to"), 0);
}

// Every fatal path ends the process with status 1, also when the log level (panic) suppresses
// the fatal entry itself: a supervisor must see the failure. The init keeps failing here, so
// the service gives up after its three attempts; a run that returned would exit with 2.
TEST(RunServiceDeathTest, WhenInitKeepsFailingItExitsWithStatus1EvenAtLevelPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    testing::LogCapture logs("panic");
    int init_calls = 0;
    ServiceOptions options = FastOptions();
    options.es_init = [&]() -> Result<void> {
      std::fprintf(stderr, "attempt %d\n", ++init_calls);
      return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details");
    };
    agg::testing::ResetStop();
    (void)RunService(options);
    std::_Exit(2);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "attempt 3");
}

// A stop while Elasticsearch cannot be configured yet is served at once: no more attempts, no
// fatal entry, the servers shut down in order and the status is 0.
TEST(RunService, AStopDuringTheInitRetriesEndsTheStartUpWithStatus0) {
  testing::LogCapture logs("debug");
  std::atomic<int> init_calls = 0;
  ServiceOptions options = FastOptions();
  options.es_init_pause = 20s;
  options.es_init = [&]() -> Result<void> {
    if (++init_calls == 1) {
      EXPECT_EQ(::kill(::getpid(), SIGTERM), 0);
    }
    return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details");
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunBounded(options), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LE(init_calls.load(), 2);
  EXPECT_EQ(logs.Count("Stop requested while configuring Elasticsearch, shutting down"), 1);
  EXPECT_EQ(logs.Count("Error initializing ES"), 0);
  EXPECT_EQ(logs.Count("Aggregator Pool Inited"), 0);
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("level=\"info\" msg=\"[QUELTA aggregator stopped gracefully.]\"", 0),
            0u)
      << lines.back();
}

// A malformed host list is not retried: Init is called once (a second call ends the process
// with 3) and the fatal entry ends it with 1.
TEST(RunServiceDeathTest, AMalformedHostListIsNotRetried) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    testing::LogCapture logs("panic");
    int init_calls = 0;
    ServiceOptions options = FastOptions();
    options.es_init_pause = 20s;
    options.es_init = [&]() -> Result<void> {
      if (++init_calls > 1) std::_Exit(3);
      return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details",
                         ctserr::New(ctserr::ErrInvalidInput, "host list entry 1 is empty"));
    };
    agg::testing::ResetStop();
    (void)RunService(options);
    std::_Exit(2);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
}

// A watchdog that gave up (no indices, no consumer) still leads to the orderly shutdown, but the
// exit status says the service failed, so that a supervisor restarts it.
TEST(RunService, AWatchdogThatGivesUpShutsDownInOrderWithStatus1) {
  struct Case {
    const char* name;
    std::function<Result<void>()> outcome;
    int want_status;
  };
  const Case cases[] = {
      {"ended by a signal", [] { return Result<void>(Ok()); }, 0},
      {"gave up",
       [] { return Result<void>(ctserr::New(ctserr::ErrInvalidInput, "Invalid Kafka details")); },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs("debug");
    ServiceOptions options = FastOptions();
    options.es_init = [] { return Result<void>(Ok()); };
    bool context_running = false;
    options.watchdog = [&](aggregation::CAL& context, SignalQueue&) {
      context_running = context.AggregatorBrokers != nullptr;
      return c.outcome();
    };
    EXPECT_EQ(RunBounded(options), c.want_status);
    EXPECT_TRUE(context_running);
    EXPECT_GE(logs.Find("Aggregator Brokers Pool stopped"), 0);
    const std::vector<std::string> lines = logs.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back().rfind("level=\"info\" msg=\"[QUELTA aggregator stopped gracefully.]\"", 0), 0u)
        << lines.back();
  }
}

TEST(RunService, AShortenedWatchdogPeriodIsLoggedAsATestSetting) {
  testing::LogCapture logs("debug");
  ServiceOptions options = FastOptions();
  options.es_init = [] { return Result<void>(Ok()); };
  options.watchdog = [](aggregation::CAL&, SignalQueue&) { return Result<void>(Ok()); };
  EXPECT_EQ(RunBounded(options), 0);
  EXPECT_EQ(logs.Count("level=\"warning\" msg=\"Watchdog period is 10ms instead of 30s: a "
                       "setting for tests only\""),
            1);
}

}  // namespace
}  // namespace agg::service
