#pragma once

// A seeded generator of event streams for the simulation: a few volumes, each scanned again
// and again by full and incremental scanner runs, with their summaries, statuses (running,
// queued, completed), file chunks of 1 to 20 records that create, update and delete files
// (rewriting files of earlier chunks), and status updates; optionally poison events, each
// flagged with what is wrong with it.
//
// The same seed and options give the same stream on every platform: the only randomness is
// std::mt19937_64, whose output the standard fixes, reduced by plain arithmetic (no standard
// distribution, whose results differ between libraries). Pure function, thread-safe.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/model.h"

namespace agg::sim {

// What makes an event one the service cannot write (it is to be dead-lettered).
enum class Poison {
  kNone,
  // A file chunk of good records and one whose file ID is longer than 512 bytes: the store
  // refuses the whole bulk request with 400. The good records are files of their own (of a
  // scanner run no other event names).
  kLongFileID,
  // A file chunk with a record whose gid is above 2^32 (so above 2^31 too): it does not fit the
  // record's unsigned 32-bit field, so the chunk does not decode.
  kGidTooLarge,
  // A payload that is not the event's JSON at all.
  kUndecodable,
  // A status whose volume ID has 9,000 characters: its document ID is too long for the store.
  kLongVolumeID,
};
std::string_view PoisonName(Poison poison);

struct SimEvent {
  Event event;
  Poison poison = Poison::kNone;
};

struct GeneratorOptions {
  int events = 200;
  int volumes = 3;
  // Chance of each event being poison, per thousand.
  int poison_per_mille = 0;
};

// The stream of `options.events` events for `seed`, offsets 0, 1, 2...
std::vector<SimEvent> GenerateEvents(std::uint64_t seed, const GeneratorOptions& options);

// The model of a stream: every event but the poison ones, in order. With
// `long_id_chunks_written`, a kLongFileID chunk counts with its other records written (for a
// service that writes the records the store takes and dead-letters the chunk for the rest).
Expectation ExpectedOf(const std::vector<SimEvent>& events, bool long_id_chunks_written = false);

}  // namespace agg::sim
