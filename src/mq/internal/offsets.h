#pragma once

// The consumer's offset bookkeeping, free of any Kafka handle so it can be tested alone.
//
// Kafka keeps one position per group and partition: the offset of the next message to consume.
// Messages are processed concurrently and finish in any order, so that position may only pass
// a message once it and every message before it are done. These types compute it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace agg::mq::internal {

// Kafka's logical offsets, as the consumer's `offset` and the start of consumption use them.
inline constexpr std::int64_t kOffsetNewest = -1;
inline constexpr std::int64_t kOffsetOldest = -2;

// Where consumption starts for a wanted offset, given the partition's oldest held offset `low`
// and the offset the next produced message will get, `high` (the newest position):
//   - kOffsetNewest and kOffsetOldest stay as they are;
//   - an offset in [low, high] is used as it is;
//   - any other offset starts at `low`, the oldest message Kafka holds: below `low`, retention
//     removed messages while the service was stopped; above `high`, the topic was recreated.
//     Either way the messages Kafka still holds have not been consumed, and none is skipped.
std::int64_t StartOffset(std::int64_t wanted, std::int64_t low, std::int64_t high);

// The messages handed to the application and not yet marked done. Not thread-safe.
class InFlightOffsets {
 public:
  // A message is about to be handed over: it is in flight until Done(offset).
  void Handed(std::int64_t offset);
  // Marks the message done. Returns false (and changes nothing) when `offset` is not in flight:
  // never handed, or already done.
  bool Done(std::int64_t offset);

  // The offset of the next message the group must consume so that nothing in flight is lost:
  // the lowest offset in flight, or the highest handed offset + 1 when none is. nullopt before
  // the first message is handed.
  std::optional<std::int64_t> Position() const;

  std::size_t size() const { return in_flight_.size(); }

 private:
  // Only undone messages are kept, so a message that is never done costs one entry, however
  // many later messages finish behind it.
  std::set<std::int64_t> in_flight_;
  std::optional<std::int64_t> highest_handed_;
};

// One partition's offsets under a consumer group: what the group had committed when the
// consumer started, the messages in flight, and the position recorded for the next commit.
// The recorded position only moves forward. Not thread-safe: the consumer guards it.
class PartitionOffsetManager {
 public:
  // `next_offset` and `metadata`: the group's committed position and the metadata stored with
  // it (kOffsetNewest and empty when the group has none).
  PartitionOffsetManager(std::int64_t next_offset, std::string metadata)
      : next_offset_(next_offset), metadata_(std::move(metadata)) {}

  std::int64_t NextOffset() const { return next_offset_; }
  const std::string& Metadata() const { return metadata_; }

  void Handed(std::int64_t offset);
  void MarkDone(std::int64_t offset);

  // The position to commit; nullopt until the first message has been handed.
  std::optional<std::int64_t> Recorded() const { return recorded_; }
  // Messages handed and not yet marked done.
  std::size_t InFlight() const { return in_flight_.size(); }

 private:
  void Record();

  const std::int64_t next_offset_;
  const std::string metadata_;
  InFlightOffsets in_flight_;
  std::optional<std::int64_t> recorded_;
};

}  // namespace agg::mq::internal
