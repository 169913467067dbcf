#include "sim/simulation.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregation/aggregator.h"
#include "aggregation/cal.h"
#include "aggregation/documents.h"
#include "aggregation/indices.h"
#include "aggregation/lanes.h"
#include "aggregation/recounter.h"
#include "ctserr/result.h"
#include "es/client.h"
#include "mq/consumer.h"
#include "mq/internal/offsets.h"
#include "sim/fake_store.h"
#include "sim/generator.h"
#include "sim/model.h"

namespace agg::sim {
namespace {

namespace ag = agg::aggregation;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWatchdogPeriod = seconds(30);
constexpr auto kCommitPeriod = seconds(5);
// After the last fault, the stream must be committed to its end within this much fake time.
constexpr auto kFinishAfterFaults = std::chrono::minutes(30);
constexpr std::uint64_t kMaxSteps = 2'000'000;
constexpr std::size_t kWorldLogLines = 40;
constexpr std::string_view kStoreHost = "store.sim:9200";

// The only randomness: std::mt19937_64, whose output the standard fixes, reduced by plain
// arithmetic (the standard distributions differ between libraries).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // In [0, n); the slight bias of the modulo does not matter here.
  std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : engine_() % n; }
  bool PerMille(std::uint64_t chance) { return Below(1000) < chance; }

 private:
  std::mt19937_64 engine_;
};

struct Window {
  TimePoint from;
  TimePoint to;
  bool Covers(TimePoint t) const { return from <= t && t < to; }
};

bool AnyCovers(const std::vector<Window>& windows, TimePoint t) {
  return std::any_of(windows.begin(), windows.end(), [t](const Window& w) { return w.Covers(t); });
}

enum class StopKind { kKill, kOrderly };

struct PlannedStop {
  TimePoint at;
  StopKind kind = StopKind::kKill;
};

// The consumer of one switch-on of consumption: where it started, what it handed over and
// which of those are not done yet.
struct SimConsumer {
  int id = 0;
  std::int64_t start = 0;
  std::int64_t next = 0;
  mq::internal::InFlightOffsets offsets;
  bool closed = false;
};

struct Letter {
  std::string key;
  std::int64_t offset = 0;
  std::string reason;
};

// One run of the service's process: its client and aggregator context.
struct Process {
  std::unique_ptr<es::ElasticSearch> client;
  std::unique_ptr<ag::CAL> cal;
  bool indices_created = false;
};

class World {
 public:
  World(std::uint64_t seed, const SimulationOptions& options);
  ~World() { EndProcess(StopKind::kKill); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  SimulationReport Run();

 private:
  void Plan();
  void StartProcess();
  void EndProcess(StopKind kind);

  // What the clock brings at now_: refreshes, commits, watchdog ticks, a planned stop and, at
  // the scheduler's level, the recounts that are due. In a retry pause (a task is running) a
  // kill waits for the task's end, and an orderly stop only ends the retries.
  void ApplyDue(bool in_pause);
  // The earliest time something of ApplyDue happens after now_ (timers excluded).
  TimePoint NextPeriodic() const;
  TimePoint NextDeadline() const;
  void WatchdogTick();
  void OpenConsumer();
  void CloseConsumer(bool commit);
  void Commit();
  void MarkDone(SimConsumer& by, std::int64_t offset);

  bool CanDeliver() const;
  void Deliver();
  void RunOne();
  // Every recount waiting in the recounter must have a wake at or before its due time, or
  // nothing will ever run it.
  void CheckRecountWake();
  // The stuck check: nothing can run and nothing can be delivered, yet the live consumer has
  // not finished the stream.
  void CheckProgress();
  void Drain();
  void FinalChecks();

  bool Pause(milliseconds pause, const std::function<bool()>& give_up);
  es::internal::Exchange Exchange(std::string_view method, const std::string& url,
                                  std::string_view content_type, std::string_view body);
  Fault DecideFault(const Request& request);
  bool WriteLetter(const ag::DeadLetterNote& note);

  std::string Stamp() const;
  void Note(const std::string& what);
  void Fail(const std::string& what);
  std::string PlanText() const;

  const std::uint64_t seed_;
  const SimulationOptions options_;
  Rng rng_;
  const TimePoint start_ = TimePoint(std::chrono::hours(24));
  TimePoint now_ = start_;

  // The plan, fixed before the run.
  std::vector<SimEvent> events_;
  std::int64_t end_ = 0;  // the offset after the last event
  std::vector<TimePoint> arrival_;
  milliseconds refresh_period_{1000};
  ag::Supersession supersession_ = ag::Supersession::kLast;
  std::size_t max_events_ = 10;
  std::size_t max_bytes_ = 1 << 16;
  std::vector<Window> outages_;
  std::vector<Window> bursts_;
  std::vector<PlannedStop> stops_;
  TimePoint horizon_;    // no fault and no stop from here on
  TimePoint finish_by_;  // the stream must be committed by then

  FakeStore store_;
  Process process_;
  bool stopping_ = false;  // an orderly stop began inside a retry pause
  std::size_t next_stop_ = 0;
  TimePoint next_watchdog_;
  TimePoint next_refresh_;
  TimePoint next_commit_;

  std::shared_ptr<SimConsumer> consumer_;  // the live one; null while consumption is off
  int consumers_ = 0;
  std::int64_t committed_ = 0;
  std::vector<bool> marked_;  // offset -> some consumer has called its MarkDone
  std::int64_t first_unmarked_ = 0;

  std::vector<std::shared_ptr<pool::Task>> runnable_;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<pool::Task>> timers_;
  std::uint64_t timer_seq_ = 0;
  // The recount wakes asked for (every timer is one) and not yet run, queued or not.
  std::set<const pool::Task*> wakes_;

  std::vector<Letter> letters_;
  std::uint64_t letter_failures_ = 0;
  std::uint64_t requests_ = 0;
  std::uint64_t deliveries_ = 0;
  std::uint64_t tasks_run_ = 0;
  std::uint64_t pauses_ = 0;
  std::uint64_t steps_ = 0;
  int restarts_ = 0;
  int switches_off_ = 0;

  std::deque<std::string> log_;
  std::optional<std::string> failure_;
};

World::World(std::uint64_t seed, const SimulationOptions& options)
    : seed_(seed), options_(options), rng_(seed) {
  Plan();
  store_.SetFaultHook([this](const Request& request) { return DecideFault(request); });
  next_refresh_ = start_ + refresh_period_;
  next_commit_ = start_ + kCommitPeriod;
}

void World::Plan() {
  GeneratorOptions options;
  options.events = 150 + static_cast<int>(rng_.Below(251));
  options.volumes = 2 + static_cast<int>(rng_.Below(3));
  options.poison_per_mille = rng_.PerMille(300) ? 0 : 5 + static_cast<int>(rng_.Below(36));
  events_ = GenerateEvents(seed_, options);
  end_ = static_cast<std::int64_t>(events_.size());
  marked_.assign(events_.size(), false);

  // Published in bursts, with now and then an idle gap long enough for the service to finish
  // everything (and for an outage to begin while nothing is in flight).
  std::vector<std::size_t> before_idle;
  TimePoint t = start_ + seconds(1);
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (i > 0 && rng_.PerMille(25)) {
      before_idle.push_back(i - 1);
      t += seconds(10 + rng_.Below(231));
    } else {
      t += milliseconds(rng_.Below(400));
    }
    arrival_.push_back(t);
  }
  const TimePoint span_end = arrival_.back() + seconds(60);
  const auto span_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(span_end - start_).count());
  auto anywhere = [&] { return start_ + milliseconds(rng_.Below(span_ms)); };

  refresh_period_ = milliseconds(1000 + rng_.Below(4001));
  supersession_ = rng_.PerMille(500) ? ag::Supersession::kLast : ag::Supersession::kVolume;
  max_events_ = 5 + rng_.Below(46);
  max_bytes_ = (16 + rng_.Below(241)) * 1024;

  for (std::uint64_t n = rng_.Below(4); n > 0; --n) {
    TimePoint from = anywhere();
    if (!before_idle.empty() && rng_.PerMille(500)) {
      from = arrival_[before_idle[rng_.Below(before_idle.size())]] + seconds(3 + rng_.Below(18));
    }
    outages_.push_back({from, from + seconds(5 + rng_.Below(196))});
  }
  for (std::uint64_t n = 2 + rng_.Below(12); n > 0; --n) {
    const TimePoint from = anywhere();
    bursts_.push_back({from, from + milliseconds(200 + rng_.Below(4801))});
  }
  for (std::uint64_t n = rng_.Below(4); n > 0; --n) {
    stops_.push_back({anywhere(), rng_.PerMille(500) ? StopKind::kKill : StopKind::kOrderly});
  }
  std::sort(stops_.begin(), stops_.end(),
            [](const PlannedStop& a, const PlannedStop& b) { return a.at < b.at; });

  horizon_ = start_;
  for (const Window& w : outages_) horizon_ = std::max(horizon_, w.to);
  for (const Window& w : bursts_) horizon_ = std::max(horizon_, w.to);
  for (const PlannedStop& s : stops_) horizon_ = std::max(horizon_, s.at);
  finish_by_ = std::max(horizon_, arrival_.back()) + kFinishAfterFaults;
}

void World::StartProcess() {
  process_ = Process{};
  stopping_ = false;
  es::ElasticSearch::Options options;
  options.now = [this] { return now_; };
  options.transport = [this](std::string_view method, const std::string& url,
                             std::string_view content_type, std::string_view body) {
    return Exchange(method, url, content_type, body);
  };
  process_.client = std::make_unique<es::ElasticSearch>(std::move(options));
  process_.client->Config.URIs = std::string(kStoreHost);

  ag::CALOptions cal;
  cal.client = process_.client.get();
  cal.workers = 1;
  cal.supersession = supersession_;
  cal.max_held_events = max_events_;
  cal.max_held_bytes = max_bytes_;
  cal.run_task = [this](std::shared_ptr<pool::Task> task) -> Result<void> {
    runnable_.push_back(std::move(task));
    return Ok();
  };
  cal.run_at = [this](TimePoint due, std::shared_ptr<pool::Task> task) -> Result<void> {
    wakes_.insert(task.get());
    timers_.emplace(std::make_pair(due, timer_seq_++), std::move(task));
    return Ok();
  };
  cal.clock = [this] { return now_; };
  process_.cal = ag::NewCAL(cal);
  process_.cal->aggregator->pause = [this](milliseconds pause,
                                           const std::function<bool()>& give_up) {
    return Pause(pause, give_up);
  };
  process_.cal->aggregator->dead_letter = [this](const ag::DeadLetterNote& note) {
    return WriteLetter(note);
  };
  // The watchdog's first tick comes one period after the start, as the service's ticker does.
  next_watchdog_ = now_ + kWatchdogPeriod;
  Note("process started");
}

void World::EndProcess(StopKind kind) {
  if (process_.cal == nullptr) return;
  if (kind == StopKind::kOrderly) {
    // As the service shuts down: the watchdog closes the consumer (its position committed),
    // then the context stops.
    if (consumer_) CloseConsumer(/*commit=*/true);
    if (!stopping_) process_.cal->Stop();
  } else if (consumer_) {
    consumer_->closed = true;
    consumer_.reset();
  }
  // Whatever was queued or waiting for its time dies with the process, unrun.
  runnable_.clear();
  timers_.clear();
  wakes_.clear();
  process_.cal.reset();
  process_.client.reset();
}

void World::ApplyDue(bool in_pause) {
  while (next_refresh_ <= now_) {
    store_.Refresh();
    next_refresh_ += refresh_period_;
  }
  while (next_commit_ <= now_) {
    Commit();
    next_commit_ += kCommitPeriod;
  }
  while (process_.cal != nullptr && next_watchdog_ <= now_) {
    next_watchdog_ += kWatchdogPeriod;
    WatchdogTick();
  }
  if (next_stop_ < stops_.size() && stops_[next_stop_].at <= now_) {
    const StopKind kind = stops_[next_stop_].kind;
    if (!in_pause) {
      ++next_stop_;
      ++restarts_;
      Note(kind == StopKind::kKill ? "kill -9" : "orderly stop");
      EndProcess(kind);
      StartProcess();
    } else if (kind == StopKind::kOrderly && !stopping_) {
      // The stop signal arrives while a task waits to retry: the retries end at once.
      Note("orderly stop begins during a retry pause");
      stopping_ = true;
      process_.cal->Stop();
    }
  }
  if (!in_pause) {
    while (!timers_.empty() && timers_.begin()->first.first <= now_) {
      runnable_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }
}

TimePoint World::NextPeriodic() const {
  TimePoint next = std::min(next_refresh_, next_commit_);
  if (process_.cal != nullptr) next = std::min(next, next_watchdog_);
  if (next_stop_ < stops_.size() && stops_[next_stop_].at > now_) {
    next = std::min(next, stops_[next_stop_].at);
  }
  return next;
}

TimePoint World::NextDeadline() const {
  TimePoint next = NextPeriodic();
  if (next_stop_ < stops_.size()) next = std::min(next, std::max(now_, stops_[next_stop_].at));
  if (!timers_.empty()) next = std::min(next, timers_.begin()->first.first);
  if (consumer_ && consumer_->next < end_ && process_.cal->gate->Open()) {
    next = std::min(next, arrival_[static_cast<std::size_t>(consumer_->next)]);
  }
  return std::max(next, now_);
}

void World::WatchdogTick() {
  es::ElasticSearch& client = *process_.client;
  // The service's probe: within 60 s of the last success the client answers from memory.
  if (Result<void> healthy = client.SetESURIHost(); !healthy) {
    if (consumer_) {
      ++switches_off_;
      Note("the store is down: consumption off");
      CloseConsumer(/*commit=*/true);
    }
    return;
  }
  process_.cal->StoreHealthy();
  if (!process_.indices_created) {
    if (Result<void> created = ag::CreateIndices(client); !created) {
      Note("index creation failed; the next tick tries again");
      return;
    }
    process_.indices_created = true;
  }
  if (!consumer_) OpenConsumer();
}

void World::OpenConsumer() {
  consumer_ = std::make_shared<SimConsumer>();
  consumer_->id = ++consumers_;
  consumer_->start = committed_;
  consumer_->next = committed_;
  Note("consumer " + std::to_string(consumer_->id) + " opened at offset " +
       std::to_string(committed_));
}

void World::CloseConsumer(bool commit) {
  if (commit) Commit();
  consumer_->closed = true;
  Note("consumer " + std::to_string(consumer_->id) + " closed (committed " +
       std::to_string(committed_) + ")");
  consumer_.reset();
}

void World::Commit() {
  if (consumer_) {
    if (std::optional<std::int64_t> position = consumer_->offsets.Position();
        position && *position > committed_) {
      committed_ = *position;
    }
  }
  while (first_unmarked_ < end_ && marked_[static_cast<std::size_t>(first_unmarked_)]) {
    ++first_unmarked_;
  }
  if (committed_ > first_unmarked_) {
    Fail("the committed position " + std::to_string(committed_) + " passes offset " +
         std::to_string(first_unmarked_) + ", which no consumer has marked done");
  }
}

void World::MarkDone(SimConsumer& by, std::int64_t offset) {
  marked_[static_cast<std::size_t>(offset)] = true;
  // A closed consumer's marks change nothing: its messages are delivered again.
  if (by.closed) return;
  if (!by.offsets.Done(offset)) {
    Fail("offset " + std::to_string(offset) + " was marked done twice on consumer " +
         std::to_string(by.id));
  }
}

bool World::CanDeliver() const {
  return consumer_ && consumer_->next < end_ &&
         arrival_[static_cast<std::size_t>(consumer_->next)] <= now_ && process_.cal->gate->Open();
}

void World::Deliver() {
  const std::shared_ptr<SimConsumer> by = consumer_;
  const std::int64_t offset = by->next++;
  const Event& event = events_[static_cast<std::size_t>(offset)].event;
  by->offsets.Handed(offset);
  mq::Message message;
  message.Key = event.key;
  message.Value = event.value;
  message.Topic = "InsightsEvents";
  message.Offset = offset;
  ag::MarkDone done = [this, by, offset] { MarkDone(*by, offset); };
  std::function<bool()> abandoned = [by] { return by->closed; };
  (void)process_.cal->HandleEvent(std::move(message), std::move(done), std::move(abandoned));
  ++deliveries_;

  // The gate let this event in only below its bounds: held memory exceeds them by at most it.
  const mq::FlowGate& gate = *process_.cal->gate;
  Result<ag::fileChunks> chunk = ag::DecodeFileChunks(event.value);
  const std::size_t bytes = ag::HeldBytes(
      event.key, event.value,
      metrics::EventTypeOf(event.key) == metrics::EventType::kFileInfo && chunk ? &chunk.value()
                                                                                : nullptr);
  if (gate.held_events() > gate.limits().max_events + 1 ||
      gate.held_bytes() > gate.limits().max_bytes + bytes) {
    Fail("the gate holds " + std::to_string(gate.held_events()) + " events and " +
         std::to_string(gate.held_bytes()) + " bytes after offset " + std::to_string(offset) +
         ", over its bounds of " + std::to_string(gate.limits().max_events) + " events and " +
         std::to_string(gate.limits().max_bytes) + " bytes");
  }
}

void World::RunOne() {
  const std::size_t at = rng_.Below(runnable_.size());
  std::shared_ptr<pool::Task> task = std::move(runnable_[at]);
  runnable_[at] = std::move(runnable_.back());
  runnable_.pop_back();
  wakes_.erase(task.get());
  ++tasks_run_;
  // The service's threads have nothing above them that would catch: a throw ends the process.
  try {
    task->Execute();
  } catch (const std::exception& e) {
    Fail("a task threw, which would end the service: " + task->String().substr(0, 200) + ": " +
         e.what());
  }
}

void World::CheckRecountWake() {
  if (process_.cal == nullptr || !process_.cal->aggregator->recounter) return;
  const std::optional<TimePoint> due = process_.cal->aggregator->recounter->next_due();
  if (!due) return;
  // Wakes already due wait among the runnable tasks.
  const bool queued_wake = wakes_.size() > timers_.size();
  if (queued_wake || (!timers_.empty() && timers_.begin()->first.first <= *due)) return;
  const auto in = std::chrono::duration_cast<milliseconds>(*due - now_).count();
  Fail("the recounter holds " + std::to_string(process_.cal->aggregator->recounter->size()) +
       " recounts, the next due in " + std::to_string(in) +
       " ms, but no wake is asked for at or before then: they never run, and their events stay "
       "undone");
}

void World::CheckProgress() {
  if (!consumer_ || !timers_.empty() || !runnable_.empty()) return;
  const std::int64_t position = consumer_->offsets.Position().value_or(consumer_->start);
  if (position >= end_) return;
  const bool open = process_.cal->gate->Open();
  const bool waiting_for_arrival = open && consumer_->next < end_;
  if (waiting_for_arrival) return;
  const mq::FlowGate& gate = *process_.cal->gate;
  std::string undone;
  for (std::int64_t o = position, shown = 0; o < consumer_->next && shown < 8; ++o) {
    if (marked_[static_cast<std::size_t>(o)]) continue;
    undone += " " + std::to_string(o) + ":" + events_[static_cast<std::size_t>(o)].event.key;
    ++shown;
  }
  Fail(
      "stuck: nothing runs, no recount waits for its time and nothing can be delivered, yet "
      "consumer " +
      std::to_string(consumer_->id) + " is at offset " + std::to_string(position) + " of " +
      std::to_string(end_) + " (handed up to " + std::to_string(consumer_->next) + "; gate " +
      (open          ? "open"
       : gate.held() ? "held closed"
                     : "closed by its bounds") +
      ", holding " + std::to_string(gate.held_events()) + " events; not done:" + undone + ")");
}

void World::Drain() {
  // What is still queued or waiting may still write: let it, then compare.
  next_stop_ = stops_.size();
  for (int i = 0; i < 100000 && (!runnable_.empty() || !timers_.empty()); ++i) {
    if (runnable_.empty()) now_ = std::max(now_, timers_.begin()->first.first);
    ApplyDue(false);
    CheckRecountWake();
    if (!runnable_.empty()) RunOne();
  }
}

void World::FinalChecks() {
  if (std::optional<std::string> difference =
          Compare(DocumentsOf(store_), ExpectedOf(events_, /*long_id_chunks_written=*/true))) {
    Fail("the store differs from the model of the stream: " + *difference);
    return;
  }
  std::set<std::int64_t> lettered;
  for (const Letter& letter : letters_) {
    lettered.insert(letter.offset);
    const SimEvent& e = events_[static_cast<std::size_t>(letter.offset)];
    if (e.poison == Poison::kNone) {
      Fail("the good " + e.event.key + " event at offset " + std::to_string(letter.offset) +
           " is in the dead letters: " + letter.reason);
      return;
    }
  }
  for (const SimEvent& e : events_) {
    if (e.poison != Poison::kNone && !lettered.contains(e.event.offset)) {
      Fail("the poison " + e.event.key + " event (" + std::string(PoisonName(e.poison)) +
           ") at offset " + std::to_string(e.event.offset) + " is not in the dead letters");
      return;
    }
  }
}

SimulationReport World::Run() {
  StartProcess();
  for (; !failure_; ++steps_) {
    if (steps_ >= kMaxSteps) {
      Fail("not finished after " + std::to_string(kMaxSteps) + " steps (committed " +
           std::to_string(committed_) + " of " + std::to_string(end_) + ")");
      break;
    }
    if (now_ > finish_by_) {
      Fail("not finished 30 fake minutes after the last fault: committed " +
           std::to_string(committed_) + " of " + std::to_string(end_) +
           (consumer_ ? "" : "; consumption is off"));
      break;
    }
    ApplyDue(false);
    CheckRecountWake();
    if (failure_) break;
    if (committed_ >= end_) break;

    const bool can_run = !runnable_.empty();
    const bool can_deliver = CanDeliver();
    const std::uint64_t choice = rng_.Below(100);
    if ((can_run || can_deliver) && choice >= 8) {
      // Workers finish in any order, and the consumer hands over beside them.
      if (can_run && (!can_deliver || choice < 65)) {
        RunOne();
      } else {
        Deliver();
      }
      continue;
    }
    if (!can_run && !can_deliver) CheckProgress();
    if (failure_) break;
    // Time passes: while tasks are queued, a little (slow workers); else to the next thing due.
    TimePoint next = NextDeadline();
    if (can_run) next = std::min(next, now_ + milliseconds(1 + rng_.Below(500)));
    now_ = std::max(now_, next);
  }
  if (!failure_) {
    Drain();
    FinalChecks();
  }

  SimulationReport report;
  const auto elapsed_ms = std::chrono::duration_cast<milliseconds>(now_ - start_).count();
  std::ostringstream fingerprint;
  fingerprint << "steps=" << steps_ << " fake_ms=" << elapsed_ms << " requests=" << requests_
              << " deliveries=" << deliveries_ << " tasks=" << tasks_run_
              << " letters=" << letters_.size() << " committed=" << committed_;
  report.fingerprint = fingerprint.str();
  std::size_t poison = 0;
  for (const SimEvent& e : events_) poison += e.poison != Poison::kNone ? 1 : 0;
  std::ostringstream summary;
  summary << "seed " << seed_ << ": " << end_ << " events (" << poison << " poison), "
          << deliveries_ << " deliveries, " << restarts_ << " restarts, " << outages_.size()
          << " outages, " << switches_off_ << " switches off, " << letters_.size() << " letters ("
          << letter_failures_ << " failed writes), " << pauses_ << " retry pauses, " << steps_
          << " steps, " << elapsed_ms / 1000 << " fake s";
  report.summary = summary.str();
  if (failure_) {
    std::string text =
        *failure_ + "\n" + report.summary + "\n" + PlanText() + "\nLast things the world did:";
    for (const std::string& line : log_) text += "\n  " + line;
    report.failure = std::move(text);
  }
  return report;
}

bool World::Pause(milliseconds pause, const std::function<bool()>& give_up) {
  ++pauses_;
  // Half to all of the pause, as the service draws it.
  const auto wait =
      milliseconds(pause.count() * static_cast<milliseconds::rep>(500 + rng_.Below(501)) / 1000);
  const TimePoint until = now_ + wait;
  for (;;) {
    if (stopping_ || (give_up && give_up())) return false;
    if (now_ >= until) return true;
    now_ = std::max(now_, std::min(until, NextPeriodic()));
    ApplyDue(/*in_pause=*/true);
  }
}

es::internal::Exchange World::Exchange(std::string_view method, const std::string& url,
                                       std::string_view content_type, std::string_view body) {
  // Every exchange takes a little time, so that refreshes and recount delays fall between
  // writes as they do on a real node.
  now_ += milliseconds(1 + rng_.Below(20));
  ++requests_;
  return store_.Handle(method, url, content_type, body);
}

Fault World::DecideFault(const Request& request) {
  if (AnyCovers(outages_, now_)) return Fault::SendFailed();
  if (now_ >= horizon_) return Fault::None();
  switch (request.kind) {
    case RequestKind::kProbe:
    case RequestKind::kVersion:
    case RequestKind::kIndexExists:
    case RequestKind::kIndexCreate:
    case RequestKind::kUnknown:
      return Fault::None();
    default:
      break;
  }
  const bool write = request.kind == RequestKind::kUpsert ||
                     request.kind == RequestKind::kIndexDoc || request.kind == RequestKind::kBulk ||
                     request.kind == RequestKind::kUpdateByQuery;
  if (AnyCovers(bursts_, now_) && rng_.PerMille(700)) {
    // Sometimes the store did the work and only the answer was lost.
    const bool applied = write && rng_.PerMille(300);
    switch (rng_.Below(3)) {
      case 0:
        return Fault::Status(429);
      case 1:
        return Fault::Status(503, applied);
      default:
        return Fault::SendFailed(applied);
    }
  }
  if (request.kind == RequestKind::kBulk && request.bulk_items > 0 && rng_.PerMille(40)) {
    // The store rejects what reaches a full queue: the items from some point on, so that an
    // item never fails while a later one on the same document is done (the store applies a
    // document's items in order, on one shard).
    std::map<std::size_t, int> items;
    for (std::size_t i = rng_.Below(request.bulk_items); i < request.bulk_items; ++i) {
      items[i] = 429;
    }
    return Fault::BulkItems(std::move(items));
  }
  if (request.kind == RequestKind::kUpsert && rng_.PerMille(10)) return Fault::Status(409);
  return Fault::None();
}

bool World::WriteLetter(const ag::DeadLetterNote& note) {
  if (now_ < horizon_ && rng_.PerMille(250)) {
    ++letter_failures_;
    return false;
  }
  letters_.push_back({std::string(note.key), note.offset, std::string(note.reason)});
  return true;
}

std::string World::Stamp() const {
  const auto ms = std::chrono::duration_cast<milliseconds>(now_ - start_).count();
  std::ostringstream out;
  out << "t=" << ms / 1000 << "." << (ms % 1000) / 100 << "s";
  return out.str();
}

void World::Note(const std::string& what) {
  log_.push_back(Stamp() + " " + what);
  if (log_.size() > kWorldLogLines) log_.pop_front();
}

void World::Fail(const std::string& what) {
  if (!failure_) failure_ = Stamp() + " " + what;
}

std::string World::PlanText() const {
  auto at = [this](TimePoint t) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(t - start_).count() / 1000);
  };
  std::ostringstream out;
  out << "Plan: last event published at " << at(arrival_.back()) << " s; refresh every "
      << refresh_period_.count() << " ms; held bounds " << max_events_ << " events, " << max_bytes_
      << " bytes; supersession " << (supersession_ == ag::Supersession::kLast ? "last" : "volume")
      << "; outages";
  for (const Window& w : outages_) out << " [" << at(w.from) << "-" << at(w.to) << " s]";
  out << "; stops";
  for (const PlannedStop& s : stops_) {
    out << " " << (s.kind == StopKind::kKill ? "kill" : "orderly") << "@" << at(s.at) << "s";
  }
  out << "; faults end at " << at(horizon_) << " s";
  return out.str();
}

}  // namespace

SimulationReport RunSimulation(std::uint64_t seed, const SimulationOptions& options) {
  return World(seed, options).Run();
}

}  // namespace agg::sim
