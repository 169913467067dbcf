#include "service/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>

#include "service/log_capture.h"

namespace agg::service {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, ASignalAlreadyWaitingEndsItAtTheFirstWait) {
  testing::LogCapture logs("debug");
  aggregation::CAL context;
  SignalQueue signals(kSignalQueueCapacity);
  ASSERT_TRUE(signals.TrySend(SIGTERM));

  auto run = std::async(std::launch::async,
                        [&] { return startOrStopKafka(context, signals, std::chrono::hours(1)); });
  if (run.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the watchdog did not see the waiting signal";
    signals.Close();
  }
  EXPECT_TRUE(run.get());
  EXPECT_EQ(logs.Count("level=\"debug\" msg=\"Exiting from kafka routine\""), 1);
}

TEST(Watchdog, TicksDoNotEndItASignalDoes) {
  testing::LogCapture logs("debug");
  aggregation::CAL context;
  SignalQueue signals(kSignalQueueCapacity);

  auto run =
      std::async(std::launch::async, [&] { return startOrStopKafka(context, signals, 1ms); });
  // Many ticks pass in this time.
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(signals.TrySend(SIGINT));
  if (run.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the watchdog did not return on the signal";
    signals.Close();
  }
  EXPECT_TRUE(run.get());
  EXPECT_EQ(logs.Count("Exiting from kafka routine"), 1);
}

}  // namespace
}  // namespace agg::service
