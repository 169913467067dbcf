#include "pool/queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace agg::pool {
namespace {

// Every value the queue still holds, walked with NextItem from the start.
template <typename T>
std::vector<T> Walk(const Queue<T>& q) {
  std::vector<T> out;
  typename Queue<T>::Cursor cursor;
  for (;;) {
    auto item = q.NextItem(cursor);
    if (item.value == nullptr) {
      EXPECT_TRUE(item.next.end());
      break;
    }
    out.push_back(*item.value);
    cursor = item.next;
  }
  return out;
}

TEST(Queue, DequeueOnEmptyChangesNothing) {
  Queue<int> q;
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
  EXPECT_EQ(q.Len(), 0);
  EXPECT_TRUE(Walk(q).empty());
}

// Interleaved enqueues and dequeues keep FIFO order, and emptying the queue resets both ends:
// the next enqueue must become head and tail at once, and later ones must link behind it.
TEST(Queue, FifoThroughEmptyAndRefill) {
  Queue<std::string> q;
  q.EnqueueTUnsafe("A");
  q.EnqueueTUnsafe("B");
  EXPECT_EQ(q.DequeueTUnsafe(), "A");
  q.EnqueueTUnsafe("C");
  EXPECT_EQ(q.Len(), 2);
  EXPECT_EQ(q.DequeueTUnsafe(), "B");
  EXPECT_EQ(q.DequeueTUnsafe(), "C");
  EXPECT_EQ(q.Len(), 0);
  EXPECT_TRUE(Walk(q).empty());

  q.EnqueueTUnsafe("D");
  EXPECT_EQ(Walk(q), (std::vector<std::string>{"D"}));
  q.EnqueueTUnsafe("E");
  EXPECT_EQ(Walk(q), (std::vector<std::string>{"D", "E"}));
  EXPECT_EQ(q.DequeueTUnsafe(), "D");
  EXPECT_EQ(q.DequeueTUnsafe(), "E");
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
}

TEST(Queue, NextItemWalksWithoutChanging) {
  Queue<int> q;
  for (int i = 0; i < 5; ++i) q.EnqueueTUnsafe(i);
  EXPECT_EQ(Walk(q), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(q.Len(), 5);

  // The end cursor stays at the end.
  Queue<int>::Cursor cursor;
  while (!cursor.end()) cursor = q.NextItem(cursor).next;
  auto again = q.NextItem(cursor);
  EXPECT_EQ(again.value, nullptr);
  EXPECT_TRUE(again.next.end());

  // A cursor on the newest element sees what is enqueued later.
  auto at_tail = q.NextItem({});
  for (int i = 0; i < 4; ++i) at_tail = q.NextItem(at_tail.next);
  EXPECT_EQ(*at_tail.value, 4);
  q.EnqueueTUnsafe(5);
  auto after = q.NextItem(at_tail.next);
  ASSERT_NE(after.value, nullptr);
  EXPECT_EQ(*after.value, 5);
}

// Init and destruction release every value, also for a backlog far too long for a recursive
// teardown; move-only values work.
TEST(Queue, InitAndDestructionReleaseValues) {
  auto alive = std::make_shared<int>(0);
  {
    Queue<std::shared_ptr<int>> q;
    for (int i = 0; i < 3; ++i) q.EnqueueTUnsafe(alive);
    EXPECT_EQ(alive.use_count(), 4);
    q.Init();
    EXPECT_EQ(alive.use_count(), 1);
    EXPECT_EQ(q.Len(), 0);
    for (int i = 0; i < 1'000'000; ++i) q.EnqueueTUnsafe(alive);
    EXPECT_EQ(q.Len(), 1'000'000);
  }
  EXPECT_EQ(alive.use_count(), 1);

  Queue<std::unique_ptr<int>> owned;
  owned.EnqueueTUnsafe(std::make_unique<int>(7));
  auto v = owned.DequeueTUnsafe();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
}

}  // namespace
}  // namespace agg::pool
