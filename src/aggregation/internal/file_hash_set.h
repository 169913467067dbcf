#pragma once

// The file hashes of the chunks a lane has started, in one flat table.
//
// A scan published volume by volume puts nearly every chunk in flight in one lane: a hundred
// chunks of 1,000 files each. Each chunk that starts adds its hashes, each that finishes takes
// them away, and the next one is looked up against all of them. A table of nodes costs an
// allocation and a cache miss for each of those steps; this one keeps the hashes in a single
// array with linear probing, and a chunk's hashes, sorted, visit it from front to back.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace agg::aggregation::internal {

class FileHashSet {
 public:
  bool Contains(std::uint64_t hash) const {
    if (size_ == 0) return false;
    const std::uint64_t key = Key(hash);
    for (std::size_t i = Home(key);; i = Next(i)) {
      if (slots_[i] == key) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }

  // Adding a hash already there changes nothing.
  void Insert(std::uint64_t hash) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    Place(Key(hash));
  }

  // Taking away a hash that is not there changes nothing.
  void Erase(std::uint64_t hash) {
    if (size_ == 0) return;
    const std::uint64_t key = Key(hash);
    std::size_t hole = Home(key);
    while (slots_[hole] != key) {
      if (slots_[hole] == kEmpty) return;
      hole = Next(hole);
    }
    slots_[hole] = kEmpty;
    if (--size_ == 0 && slots_.size() > kKeptSlots) {
      // A lane that had many chunks in flight and now has none gives its table back: it may
      // live on for days with a few events at a time.
      slots_ = {};
      shift_ = 64;
      return;
    }
    // Move back each later key of the run that the hole now cuts off from its home slot, so that
    // a lookup never stops at an empty slot before the key it looks for.
    for (std::size_t i = Next(hole); slots_[i] != kEmpty; i = Next(i)) {
      const std::size_t home = Home(slots_[i]);
      // The key stays when its home lies cyclically in (hole, i].
      const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      slots_[hole] = slots_[i];
      slots_[i] = kEmpty;
      hole = i;
    }
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint64_t kEmpty = 0;
  // Room for the files of a chunk or two, kept while the lane empties and fills again.
  static constexpr std::size_t kKeptSlots = 4096;
  static constexpr std::size_t kFirstSlots = 1024;

  // A hash of 0 shares the key of a hash of 1: two files that share a key only wait for each
  // other, as two that share a hash already do.
  static std::uint64_t Key(std::uint64_t hash) { return hash == kEmpty ? 1 : hash; }
  // The key's top bits: the hashes are well mixed, and sorted keys land in rising slots.
  std::size_t Home(std::uint64_t key) const { return static_cast<std::size_t>(key >> shift_); }
  std::size_t Next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void Place(std::uint64_t key) {
    std::size_t i = Home(key);
    while (slots_[i] != kEmpty) {
      if (slots_[i] == key) return;
      i = Next(i);
    }
    slots_[i] = key;
    ++size_;
  }

  void Grow() {
    std::vector<std::uint64_t> old(slots_.empty() ? kFirstSlots : slots_.size() * 2, kEmpty);
    old.swap(slots_);
    shift_ = 64;
    for (std::size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
    size_ = 0;
    for (const std::uint64_t key : old) {
      if (key != kEmpty) Place(key);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace agg::aggregation::internal
