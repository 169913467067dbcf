#pragma once

// Recounter: the volume recounts, as one component.
//
// A file chunk and a completed scan change what a volume's summary must show: its files and
// used size, counted from the file index over the volume's latest full run. So each schedules
// the recount of the summary document it concerns, the one of its volume and scanner run
// (Schedule). The recount waits for the recount delay (2 s in the service), so that the
// recounts of a burst of chunks collapse into one after the burst, then:
//   1. asks the store for a refresh of the summary and file indices, so that it counts what the
//      events before it wrote (a busy store refreshes late), unless a newer recount of the same
//      summary document is waiting: that one writes the counts that stay. (A refresh that
//      began before the recount came due is not enough: what was written after it, such as the
//      summary of a newer full run, would not be searchable.)
//   2. searches the volume's latest full run, then its files' count and size sum;
//   3. upserts the counts into the summary document.
//
// Shared refreshes: a refresh of the file index while it is being written cuts its shards'
// new documents into small segments that the store then merges again; one per recount costs
// the store a good part of its work during a backlog. So the recounts due at one moment run
// together behind one refresh, begun after every one of them came due, and a due recount waits
// for those scheduled after it to come due too, up to Options::gather (10 s in the service):
// while chunks keep coming, a refresh serves every recount of that while; once they stop, the
// last ones run as soon as they are due. The store's periodic refresh cannot stand in for the
// request: its statistics count the refreshes made for realtime gets, which leave searches as
// they were, and an operator may turn it off.
//
// Supersession: a new schedule supersedes a waiting recount of the same summary document,
// only the one scheduled directly before it (Supersession::kLast) or whatever was scheduled in
// between (kVolume); the superseded recount's event is marked done at once, since the newer
// recount counts what it wrote. A recount of another scanner run of the volume writes another
// document and supersedes nothing.
//
// The event that scheduled a recount is marked done once the recount has run, so that the
// group's position passes it only then: a recount lost to a stop or a crash is made again when
// the event is delivered again.
//
// Outcomes of a recount (see internal::Failure):
//   | outcome                                           | the recount                            |
//   |---------------------------------------------------|----------------------------------------|
//   | counted and written                               | its event is marked done               |
//   | nothing to count (no full run), an answer that    | logged; its event is marked done       |
//   | cannot be read, a refusal that cannot pass        |                                        |
//   | a failure that may pass                           | waits again (the RetryPolicy's pauses, |
//   |                                                   | off the thread: others run meanwhile)  |
//   |                                                   | and runs again                         |
//   | still failing after dead_letter_after, and no     | its event goes to the dead letters,    |
//   | outage of the store nor a refusal an operator     | then is marked done (replaying it      |
//   | mends                                             | writes it again and recounts)          |
//   | the RetryPolicy is disabled, or a stop            | dropped: its event stays undone and is |
//   |                                                   | delivered again                        |
// While a recount fails in a way that may pass it counts as a failing event
// (Aggregator::FailureBegan), so that it holds consumption only as long as it fails.
//
// Waiting recounts count against the bound on what is held (Aggregator::on_recount_pending),
// from their schedule until they have run, been superseded or been dropped.
//
// One mutex guards everything; recounts run one at a time, never under it. They run on the
// recounter's own thread, or, with Options::wake_at, wherever the caller runs RunDue (a
// simulation drives it with its own clock and timers). Every member is safe to call from any
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "aggregation/aggregator.h"
#include "aggregation/documents.h"
#include "aggregation/internal/handlers.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace agg::aggregation {

// How long a due recount waits at most for the recounts scheduled after it (see the top).
inline constexpr std::chrono::nanoseconds kRecountGather = std::chrono::seconds(10);

class Recounter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // From the schedule until the recount counts.
    std::chrono::nanoseconds delay = kVolUpdateDelay;
    // How long a due recount may wait for the recounts scheduled after it, to share their
    // refresh.
    std::chrono::nanoseconds gather = kRecountGather;
    Supersession supersession = Supersession::kLast;
    // Asks for RunDue to be called at the given time (at once when it is past). Empty: the
    // recounter starts a thread of its own that does so.
    std::function<void(Clock::time_point)> wake_at;
  };

  // `aggregator` (its client, clock, retry policy and hooks) must outlive the recounter.
  Recounter(Aggregator& aggregator, Options options);
  // Stop()s.
  ~Recounter();
  Recounter(const Recounter&) = delete;
  Recounter& operator=(const Recounter&) = delete;

  // Schedules the recount of the summary document of `update.ID` (prefixed) and
  // `update.ScannerRunID`, for `update.RunID`, due after the delay, holding `done` (may be
  // empty), the mark of the event that schedules it, and `dead_letter` (may be empty), which
  // sends that event to the dead letters; `held_bytes` is what the latter keeps alive.
  // Supersedes as the top of this file says. Never blocks on the network. After Stop, the
  // recount is dropped at once (its event stays undone).
  void Schedule(VolMetadataUpdate update, MarkDone done = nullptr,
                SendToDeadLetters dead_letter = nullptr, std::size_t held_bytes = 0) EXCLUDES(mu_);

  // Runs, one after the other behind one refresh, every recount due by the aggregator's clock,
  // once the earliest due one has waited for the others as the top of this file says; returns
  // when none is to run yet, at a stop, or at once when another call is running them. Blocks
  // for the requests.
  void RunDue() EXCLUDES(mu_);

  // Drops every recount not running (their events stay undone, to be delivered again) and ends
  // the thread, after the recount it is running, if any. Returns how many were dropped. Later
  // schedules are dropped at once.
  std::size_t Stop() EXCLUDES(mu_);

  // Recounts scheduled and not yet finished (waiting, or running).
  std::size_t size() const EXCLUDES(mu_);
  // When RunDue runs the next waiting recounts (the earliest due one, and those it waits for);
  // none when none waits.
  std::optional<Clock::time_point> next_due() const EXCLUDES(mu_);

 private:
  struct Entry {
    VolMetadataUpdate update;
    std::string doc;  // the summary document it writes: volume and scanner run
    MarkDone done;
    SendToDeadLetters dead_letter;
    std::size_t held_bytes = 0;
    Clock::time_point due;
    int attempts = 0;
    std::optional<Clock::time_point> failing_since;
    bool running = false;
  };
  // What finishing an entry leaves to do outside the lock.
  struct Finished {
    MarkDone done;
    std::size_t held_bytes = 0;
    bool was_failing = false;
  };

  // Removes entry `seq`, which must not be running.
  Finished EraseLocked(std::uint64_t seq) REQUIRES(mu_);
  // Tells the aggregator what erasing an entry means.
  void Release(Finished finished, bool mark_done) EXCLUDES(mu_);
  // Asks for RunDue at `due`.
  void Wake(Clock::time_point due) EXCLUDES(mu_);
  // When RunDue runs the earliest due recount; due_ must not be empty.
  Clock::time_point RunAtLocked() const REQUIRES(mu_);
  // The thread's loop.
  void Run() EXCLUDES(mu_);
  // Wraps one request of a recount of `update`: an exception is caught and reported as a
  // failure that may pass.
  internal::Outcome Guarded(const VolMetadataUpdate& update,
                            const std::function<internal::Outcome()>& request);
  // What the outcome of recount `seq` asks for: done, dead letter, again or dropped.
  void Finish(std::uint64_t seq, const VolMetadataUpdate& update, const internal::Outcome& outcome)
      EXCLUDES(mu_);

  Aggregator& aggregator_;
  const Options options_;

  mutable Mutex mu_;
  CondVar changed_;  // for the thread: a new earliest due, or a stop
  std::uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  // Waiting and running recounts by schedule number.
  std::map<std::uint64_t, Entry> entries_ GUARDED_BY(mu_);
  // The waiting ones by due time.
  std::multimap<Clock::time_point, std::uint64_t> due_ GUARDED_BY(mu_);
  // For each summary document, its newest recount until that one has finished.
  std::unordered_map<std::string, std::uint64_t> newest_ GUARDED_BY(mu_);
  std::uint64_t last_scheduled_ GUARDED_BY(mu_) = 0;  // the slot of Supersession::kLast
  Clock::time_point last_scheduled_at_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // RunDue is at work
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once the state above exists
};

}  // namespace agg::aggregation
