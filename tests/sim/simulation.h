#pragma once

// The deterministic simulation of the delivery core: the service's aggregator context (CAL),
// with its real gate, lanes, tasks, handlers and ES client, driven by a seeded single-threaded
// scheduler in place of the worker pool, the recount timer and the clock, in a world that
// fails as a busy production one does:
//   - the search store is a FakeStore that makes documents searchable every 1 to 5 fake
//     seconds, answers with short bursts of 429, 503 and lost answers (some after the write
//     was done), refuses bulk items with 429 and upserts with 409 now and then, and goes away
//     for outages of 5 to 200 fake seconds;
//   - the watchdog probes every 30 fake seconds through the client, as the service does: a
//     healthy store ends any hold on consumption and opens a consumer where none is; a store
//     without a success for 60 seconds closes the consumer;
//   - the consumer hands the stream over from the committed position, in offset order, while
//     the gate is open, each event once it has been published (some arrive in bursts, some
//     after long idle gaps); its position is committed every 5 fake seconds and at close;
//   - the process is killed (nothing more runs) or stopped in order at random moments, and a
//     new one starts from the committed position;
//   - dead letters are recorded, and their writer fails now and then.
// Every choice comes from one std::mt19937_64 seeded with the seed and reduced by plain
// arithmetic, so a seed replays the same run on every platform. All faults end at a horizon,
// after which the run must finish: every event committed, the store holding what the model of
// the stream says, the poison events (and only they) in the dead letters.
//
// Single-threaded; runs of different seeds share nothing but the process's aggregator-context
// handle, so they must not run at the same time.

#include <cstdint>
#include <optional>
#include <string>

namespace agg::sim {

struct SimulationReport {
  // The first check that failed, in words, followed by the last things the world did; nullopt
  // when every check passed.
  std::optional<std::string> failure;
  // What a replay of the seed must repeat exactly: steps, fake end time, requests, letters.
  std::string fingerprint;
  // One line on what the run went through (events, restarts, outages, letters, steps).
  std::string summary;
};

struct SimulationOptions {};

// Runs the simulation of `seed` to its end and checks it. Never throws for a failed check.
SimulationReport RunSimulation(std::uint64_t seed, const SimulationOptions& options = {});

}  // namespace agg::sim
