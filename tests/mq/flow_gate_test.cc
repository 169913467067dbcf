#include "mq/flow_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace agg::mq {
namespace {

using namespace std::chrono_literals;

TEST(FlowGate, ClosesAtEitherBoundAndOpensBelowHalfOfBoth) {
  FlowGate gate({/*max_events=*/4, /*max_bytes=*/1000});
  for (int i = 0; i < 3; ++i) gate.Acquire(10);
  EXPECT_TRUE(gate.Open());
  gate.Acquire(10);  // 4 events
  EXPECT_FALSE(gate.Open());
  EXPECT_TRUE(gate.bounded());
  gate.Release(10);  // 3: above the low-water mark
  EXPECT_FALSE(gate.Open()) << "no flapping around the bound";
  gate.Release(10);  // 2 = half
  EXPECT_TRUE(gate.Open());

  // Bytes alone close it too, and it opens only once the bytes are down to half as well.
  gate.Acquire(980);  // 3 events, 1000 bytes
  EXPECT_FALSE(gate.Open());
  gate.Release(10);
  gate.Release(10);  // 1 event, 980 bytes
  EXPECT_FALSE(gate.Open());
  gate.Release(980);
  EXPECT_TRUE(gate.Open());
  EXPECT_EQ(gate.held_events(), 0u);
  EXPECT_EQ(gate.held_bytes(), 0u);
  gate.Release(5);  // never below zero
  EXPECT_EQ(gate.held_events(), 0u);
}

TEST(FlowGate, HoldKeepsItClosedWhateverTheBoundsAndWakesAWaiter) {
  FlowGate gate({10, 1000});
  gate.Hold(true);
  EXPECT_FALSE(gate.Open());
  EXPECT_FALSE(gate.WaitOpen(10ms));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.Hold(false);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(gate.WaitOpen(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  opener.join();
}

TEST(FlowGate, ZeroBoundsCountAsOne) {
  FlowGate gate({0, 0});
  EXPECT_TRUE(gate.Open());
  gate.Acquire(0);
  EXPECT_FALSE(gate.Open());
  gate.Release(0);
  EXPECT_TRUE(gate.Open());
}

}  // namespace
}  // namespace agg::mq
