#include "mq/internal/offsets.h"

namespace agg::mq::internal {

std::int64_t StartOffset(std::int64_t wanted, std::int64_t low, std::int64_t high) {
  if (wanted == kOffsetNewest || wanted == kOffsetOldest) return wanted;
  if (wanted >= low && wanted <= high) return wanted;
  // Outside the range Kafka holds: below it, retention has removed what the group had not
  // consumed; above it, the topic was recreated. Either way every message still held is one the
  // group has not seen, so none of them may be skipped.
  return low;
}

void InFlightOffsets::Handed(std::int64_t offset) {
  // Messages normally arrive in offset order: the hint makes that insert constant time.
  in_flight_.insert(in_flight_.end(), offset);
  if (!highest_handed_ || offset > *highest_handed_) highest_handed_ = offset;
}

bool InFlightOffsets::Done(std::int64_t offset) { return in_flight_.erase(offset) == 1; }

std::optional<std::int64_t> InFlightOffsets::Position() const {
  if (!in_flight_.empty()) return *in_flight_.begin();
  if (highest_handed_) return *highest_handed_ + 1;
  return std::nullopt;
}

void PartitionOffsetManager::Handed(std::int64_t offset) {
  in_flight_.Handed(offset);
  Record();
}

void PartitionOffsetManager::MarkDone(std::int64_t offset) {
  if (in_flight_.Done(offset)) Record();
}

void PartitionOffsetManager::Record() {
  std::optional<std::int64_t> p = in_flight_.Position();
  if (p && (!recorded_ || *p > *recorded_)) recorded_ = p;
}

}  // namespace agg::mq::internal
