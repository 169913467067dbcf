/*
 * Table tests for three offset helpers. StartOffset clamps a wanted start offset into the
 * partition's [low, high] range and lets -1 and -2 through unchanged. PartitionOffsetManager is
 * driven by scripted Handed and MarkDone calls and is checked after each step. The checks are that
 * its recorded position never passes an unfinished message and never moves back. InFlightOffsets
 * is checked to keep one entry for a stuck message, not one per later message.
 */
#include "mq/internal/offsets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agg::mq::internal {
namespace {

// Where consumption starts: the stored position when Kafka still holds it, otherwise the oldest
// message Kafka holds, so that nothing still held is skipped.
TEST(StartOffset, OutsideTheHeldRangeStartsAtTheOldestHeld) {
  struct Case {
    const char* name;
    std::int64_t wanted, low, high, want;
  };
  // Worked cases. 120 in [0,100] gives 0, and in [30,100] gives 30. 50 below low 80 gives 80. 7 in
  // the emptied range [10,10] gives 10. Negative values other than -1 and -2, down to INT64_MIN,
  // give low. A value equal to high is kept.
  const Case cases[] = {
      {"newest stays newest", -1, 0, 100, -1},
      {"oldest stays oldest", -2, 0, 100, -2},
      {"inside the range", 50, 0, 100, 50},
      {"the newest position itself", 100, 0, 100, 100},
      {"the oldest held", 80, 80, 100, 80},
      {"above the newest: topic recreated", 120, 0, 100, 0},
      {"above the newest of a recreated, trimmed topic", 120, 30, 100, 30},
      {"below the oldest: retention", 50, 80, 100, 80},
      {"one below the oldest", 79, 80, 100, 80},
      {"empty partition, all records deleted", 7, 10, 10, 10},
      {"empty new partition", 0, 0, 0, 0},
      {"above an empty new partition", 5, 0, 0, 0},
      {"a negative offset that means nothing", -3, 5, 10, 5},
      {"the lowest offset there is", INT64_MIN, 5, 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartOffset(c.wanted, c.low, c.high), c.want);
  }
}

// A scripted sequence of hand-overs and completions, and the recorded position after each.
struct Step {
  // kHand steps call Handed for each offset in order, and kDone steps call MarkDone. `want` is the
  // Recorded() value expected after the whole step, and nullopt means nothing recorded.
  enum Kind { kHand, kDone } kind;
  std::vector<std::int64_t> offsets;
  std::optional<std::int64_t> want;
};

void RunSteps(const std::vector<Step>& steps) {
  // Built with committed offset -1 and empty metadata, so Recorded() is nullopt until an offset
  // has been handed.
  PartitionOffsetManager pom(-1, "");
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    for (std::int64_t o : s.offsets) {
      if (s.kind == Step::kHand) {
        pom.Handed(o);
      } else {
        pom.MarkDone(o);
      }
    }
    EXPECT_EQ(pom.Recorded(), s.want);
  }
}

TEST(PartitionOffsetManager, PositionNeverPassesAMessageInFlight) {
  using S = Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Trace of the out-of-order case. 0..9 are handed, so the position is 0. Finishing 5..9 leaves
  // it at 0, because 0 is pending. Finishing 0..2 moves it to 3, and 4 leaves it at 3. Finishing 3
  // empties the set, so it jumps to 10, one past the highest handed. In the reset case, 3 handed
  // after 22 neither lowers the position nor raises it when done.
  const std::vector<Case> cases = {
      {"nothing handed: nothing to record", {{S::kDone, {3}, std::nullopt}}},
      {"out-of-order completion",
       {{S::kHand, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {S::kDone, {5, 6, 7, 8, 9}, 0},
        {S::kDone, {0, 1, 2}, 3},
        {S::kDone, {4}, 3},
        {S::kDone, {3}, 10}}},
      {"a smaller offset marked again never moves the position back",
       {{S::kHand, {40, 41}, 40}, {S::kDone, {40, 41}, 42}, {S::kDone, {40}, 42}}},
      {"offsets never handed change nothing",
       {{S::kHand, {10, 11}, 10}, {S::kDone, {9, 12, -1}, 10}}},
      {"gaps between offsets (compacted topic)",
       {{S::kHand, {0, 1, 5, 9}, 0},
        {S::kDone, {0, 1}, 5},
        {S::kDone, {9}, 5},
        {S::kDone, {5}, 10}}},
      {"a failed message holds the position while later ones finish",
       {{S::kHand, {7, 8, 9, 10, 11}, 7}, {S::kDone, {8, 9, 10, 11}, 7}, {S::kHand, {12}, 7}}},
      {"an offset handed again below the highest (fetch position reset)",
       {{S::kHand, {20, 21}, 20},
        {S::kDone, {20, 21}, 22},
        {S::kHand, {3}, 22},
        {S::kDone, {3}, 22},
        {S::kHand, {22}, 22},
        {S::kDone, {22}, 23}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSteps(c.steps);
  }
}

TEST(PartitionOffsetManager, KeepsTheGroupsCommittedPosition) {
  // A committed offset and its metadata are reported back unchanged, while Recorded stays empty
  // because nothing was handed or finished.
  PartitionOffsetManager pom(42, "Next Offset to consume");
  EXPECT_EQ(pom.NextOffset(), 42);
  EXPECT_EQ(pom.Metadata(), "Next Offset to consume");
  EXPECT_EQ(pom.Recorded(), std::nullopt);
}

// Only messages still in flight take memory: a message that never finishes does not make the
// bookkeeping grow with every later message.
TEST(InFlightOffsets, AStuckMessageCostsOneEntry) {
  // Offset 0 is handed and never finished, while 1..100000 are each handed and finished at once.
  // size() stays 1 and Position() stays 0 because 0 is oldest in flight. Done(5) is false since 5
  // already finished. Finishing 0 moves Position() to 100001.
  InFlightOffsets f;
  f.Handed(0);
  for (std::int64_t o = 1; o <= 100000; ++o) {
    f.Handed(o);
    EXPECT_TRUE(f.Done(o));
  }
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(f.Position(), 0);
  EXPECT_FALSE(f.Done(5));
  EXPECT_TRUE(f.Done(0));
  EXPECT_EQ(f.Position(), 100001);
}

}  // namespace
}  // namespace agg::mq::internal
