#include "service/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/stop.h"
#include "support/log_capture.h"

namespace agg::service {
namespace {

using namespace std::chrono_literals;

// Tests of this binary raise SIGINT, SIGTERM and SIGHUP at their own process. As in the service's
// main(), the signals are blocked before any thread exists, so every thread inherits the
// block and only a SignalReader sees them.
const bool kSignalsBlocked = BlockTerminationSignals().has_value();

bool WaitUntilNotPending(int sig) {
  for (int i = 0; i < 5000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, sig) == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(SignalReader, QueuesASignalAndDropsOneThatFindsTheQueueFull) {
  ASSERT_TRUE(kSignalsBlocked);
  SignalQueue queue(kSignalQueueCapacity);
  auto reader = SignalReader::Start(queue);
  ASSERT_TRUE(reader) << reader.error().String();

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  for (int i = 0; i < 5000 && queue.size() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(queue.size(), 1u);

  // The reader takes this one while SIGTERM still waits: it is dropped, and the reader must
  // not get stuck on the full queue.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(WaitUntilNotPending(SIGINT));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.TryReceive(), SIGTERM);

  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(queue.ReceiveFor(5s), SIGINT);
}

// SIGHUP is taken, logged and otherwise ignored: it neither reaches the queue nor raises the
// stop request.
TEST(SignalReader, LogsAndIgnoresSighup) {
  ASSERT_TRUE(kSignalsBlocked);
  agg::testing::ResetStop();
  testing::LogCapture logs("info");
  SignalQueue queue(kSignalQueueCapacity);
  auto reader = SignalReader::Start(queue);
  ASSERT_TRUE(reader) << reader.error().String();

  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(WaitUntilNotPending(SIGHUP));
  ASSERT_EQ(logs.WaitFor({"Received SIGHUP"}, 1, 5s), 1);
  EXPECT_EQ(
      logs.CountAt("info", "Received SIGHUP from pid " + std::to_string(::getpid()) + ", ignored"),
      1);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(StopRequested());
}

}  // namespace
}  // namespace agg::service
