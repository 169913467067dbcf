/*
 * Tests the watchdog loop that turns message consumption on and off as Elasticsearch is found up
 * or down. Ticker is tested against a real SignalQueue for the order of wake-ups and the spacing
 * of ticks. WatchdogScript drives internal::RunWatchdog through hooks scripted by a string of
 * events and records each probe, index creation, consumer creation, handle and close in a trace,
 * which table tests compare with the expected trace and log counts. StepLimit's bounds are checked
 * against worst-case request counts, and a last test runs the real startOrStopKafka with a signal
 * already queued.
 */
#include "service/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ctserr/error.h"
#include "service/internal/watchdog_loop.h"
#include "support/log_capture.h"

namespace agg::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With a 1ms period and 5ms slept, a tick is due and a signal is waiting at the same time.
TEST(Ticker, ASignalWaitingIsServedBeforeADueTickAndAClosedQueueCountsAsASignal) {
  SignalQueue signals(kSignalQueueCapacity);
  Ticker ticker(signals, 1ms);
  std::this_thread::sleep_for(5ms);  // a tick is due
  ASSERT_TRUE(signals.TrySend(SIGTERM));
  // The waiting signal wins over the due tick; the tick is still delivered by the next Wait.
  EXPECT_EQ(ticker.Wait(), Wake::kSignal);
  EXPECT_EQ(ticker.Wait(), Wake::kTick);
  // A closed queue wakes the ticker as a signal, so a loop waiting on it ends instead of blocking.
  signals.Close();
  EXPECT_EQ(ticker.Wait(), Wake::kSignal);
}

TEST(Ticker, TicksComeOnePeriodApartAndMissedOnesAreSkipped) {
  SignalQueue signals(kSignalQueueCapacity);
  constexpr auto kPeriod = 50ms;
  const Clock::time_point start = Clock::now();
  Ticker ticker(signals, kPeriod);
  // The first Wait returns a tick no earlier than one period after construction.
  ASSERT_EQ(ticker.Wait(), Wake::kTick);
  // No check at the start itself: the first tick comes one period later.
  EXPECT_GE(Clock::now() - start, kPeriod);

  // A caller busy for several periods gets one tick at once, not a burst of the missed ones.
  std::this_thread::sleep_for(3 * kPeriod + 10ms);
  // Worked numbers: a 50ms period and 160ms of sleep miss the ticks due at 50, 100 and 150ms. The
  // next Wait returns at once (within 25ms), and the one after waits at least 12.5ms, so the
  // missed ticks collapse into one.
  const Clock::time_point busy_end = Clock::now();
  ASSERT_EQ(ticker.Wait(), Wake::kTick);
  EXPECT_LT(Clock::now() - busy_end, kPeriod / 2);
  const Clock::time_point late_tick = Clock::now();
  ASSERT_EQ(ticker.Wait(), Wake::kTick);
  EXPECT_GE(Clock::now() - late_tick, kPeriod / 4);
}

// The loop driven step by step: each wait takes the next scripted event, each probe and each
// consumer the next scripted outcome, and every call is written to a trace.
class WatchdogScript {
 public:
  // A consumer that writes its calls into the script's trace. Close returns an error every time,
  // yet the table test expects Run to succeed with closes in the trace, so the loop carries on
  // past a failing close.
  struct FakeConsumer {
    WatchdogScript* script;
    int id;
    mq::Handler handler;

    // Marks the trace "(not in slot)" when the loop calls Handle before publishing the consumer.
    // It keeps the handler so a test can call it later, and returns the next scripted handle
    // outcome.
    Result<void> Handle(mq::Handler h) {
      // The slot must already name this consumer: its handler reads the slot.
      const bool in_slot = script->slot.load().get() == this;
      script->trace.push_back("handle#" + std::to_string(id) + (in_slot ? "" : " (not in slot)"));
      handler = std::move(h);
      return script->PopResult(script->handle_results);
    }
    Result<void> Close() {
      script->trace.push_back("close#" + std::to_string(id));
      return ctserr::New(ctserr::ErrInternalError, "close fails; nobody looks");
    }
  };

  // A script of waits; 't' is a tick with Elasticsearch up, 'd' a tick with it down, 's' a
  // signal. An exhausted script signals.
  explicit WatchdogScript(std::string_view events) : events_(events) {}

  // Wires the scripted hooks into the real loop and runs it until a signal or a failure; slot is
  // filled by the loop.
  Result<void> Run() {
    internal::WatchdogHooks<FakeConsumer> hooks;
    // Each wait takes the next event character and remembers it in current_, so the probe that
    // follows knows whether the tick is up or down.
    hooks.wait = [this] {
      if (next_ >= events_.size()) return Wake::kSignal;
      current_ = events_[next_++];
      return current_ == 's' ? Wake::kSignal : Wake::kTick;
    };
    // Only a 'd' tick fails the probe, with the error whose text the log assertions match.
    hooks.probe = [this]() -> Result<void> {
      trace.push_back("probe");
      if (current_ == 'd') {
        return ctserr::New(ctserr::ErrESInitFailed, "Elasticsearch validate request failed.");
      }
      return Ok();
    };
    hooks.create_indices = [this]() -> Result<void> {
      trace.push_back("create_indices");
      return PopResult(create_results);
    };
    // A scripted failure returns before any consumer is made, so consumers_made and the ids stay
    // dense: consumers are numbered 1, 2, ...
    hooks.new_consumer = [this]() -> Result<std::shared_ptr<FakeConsumer>> {
      if (Result<void> r = PopResult(new_consumer_results); !r) {
        trace.push_back("new (fails)");
        return r.error();
      }
      auto c = std::make_shared<FakeConsumer>(FakeConsumer{this, ++consumers_made, {}});
      trace.push_back("new#" + std::to_string(c->id));
      return c;
    };
    // The message handler the loop hands to every consumer; it only counts calls.
    hooks.handler = [this](mq::Message) -> Result<void> {
      ++handler_calls;
      return Ok();
    };
    if (trace_steps) {
      // The names are indexed by the step's numeric value, so their order must follow
      // WatchdogStep: wait, probe, indices, consumer.
      hooks.before = [this](WatchdogStep step) {
        static constexpr const char* kNames[] = {"step:wait", "step:probe", "step:indices",
                                                 "step:consumer"};
        trace.push_back(kNames[static_cast<int>(step)]);
      };
    }
    return internal::RunWatchdog(slot, hooks);
  }

  // An empty queue yields Ok, so a test lists outcomes only up to the failure it wants.
  static Result<void> PopResult(std::deque<Result<void>>& results) {
    if (results.empty()) return Ok();
    Result<void> r = results.front();
    results.pop_front();
    return r;
  }

  // Filled by RunWatchdog with the consumer it starts; the tests read it after Run returns.
  std::atomic<std::shared_ptr<FakeConsumer>> slot;
  std::deque<Result<void>> create_results;
  std::deque<Result<void>> new_consumer_results;
  std::deque<Result<void>> handle_results;
  std::vector<std::string> trace;
  // Writes the heartbeat's step announcements into the trace too.
  bool trace_steps = false;
  int consumers_made = 0;
  int handler_calls = 0;

 private:
  // Points into the caller's event string, which must outlive Run.
  std::string_view events_;
  std::size_t next_ = 0;
  char current_ = 0;
};

using Trace = std::vector<std::string>;

TEST(Watchdog, SwitchesConsumptionWithElasticsearchAndCreatesTheIndicesOnce) {
  struct Case {
    const char* name;
    const char* events;
    Trace want_trace;
    int want_down_lines;
    int want_off_lines;
    int want_on_lines;
  };
  // Reading the expected traces: a failed probe logs "down" each time. A running consumer is
  // closed, with one "Turning off" line, on the first down tick and again at the closing signal.
  // The indices are created only on the first up tick, and a tick that finds a consumer already
  // running only probes. For "tddtt": new#1, close#1 on the first 'd', a bare probe on the second,
  // new#2 without create_indices, then close#2 at exit.
  const Case cases[] = {
      {"signal before any tick", "s", {}, 0, 0, 0},
      {"up from the first tick, then a signal",
       "tts",
       {"probe", "create_indices", "new#1", "handle#1", "probe", "close#1"},
       0,
       1,
       1},
      {"down at every tick: logged each time, switched off never",
       "ddd",
       {"probe", "probe", "probe"},
       3,
       0,
       0},
      {"down from the start, then up",
       "ddt",
       {"probe", "probe", "probe", "create_indices", "new#1", "handle#1", "close#1"},
       2,
       1,
       1},
      {"up, down for two ticks, up again: a new consumer, the indices not created again",
       "tddtt",
       {"probe", "create_indices", "new#1", "handle#1", "probe", "close#1", "probe", "probe",
        "new#2", "handle#2", "probe", "close#2"},
       2,
       2,
       2},
      {"signal while off after an outage",
       "tds",
       {"probe", "create_indices", "new#1", "handle#1", "probe", "close#1"},
       1,
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs("debug");
    WatchdogScript script(c.events);
    EXPECT_TRUE(script.Run());
    EXPECT_EQ(script.trace, c.want_trace);
    // The expected lines quote the loop's log format exactly, level included.
    EXPECT_EQ(logs.Count("level=\"error\" msg=\"Elastic search is down! : ErrESInitFailed: "
                         "Elasticsearch validate request failed.\""),
              c.want_down_lines);
    EXPECT_EQ(logs.Count("level=\"debug\" msg=\"Turning off kafka\""), c.want_off_lines);
    EXPECT_EQ(logs.Count("level=\"debug\" msg=\"Elastic search is up, Turning on kafka\""),
              c.want_on_lines);
    const std::vector<std::string> lines = logs.Lines();
    ASSERT_FALSE(lines.empty());
    // Every run that ends by a signal logs the exit line last.
    EXPECT_NE(lines.back().find("msg=\"Exiting from kafka routine\""), std::string::npos)
        << lines.back();
    // The consumer started last stays in the slot; it is never cleared.
    if (script.consumers_made > 0) {
      ASSERT_NE(script.slot.load(), nullptr);
      EXPECT_EQ(script.slot.load()->id, script.consumers_made);
    }
  }
}

// The heartbeat hears of every step before it blocks, the waits included, so that no step runs
// under another step's bound.
TEST(Watchdog, AnnouncesEveryStepBeforeItRuns) {
  testing::LogCapture logs("debug");
  WatchdogScript script("tdts");
  script.trace_steps = true;
  ASSERT_TRUE(script.Run());
  // The closing of a consumer is not announced as a step, neither on an outage (close#1) nor at
  // exit (close#2 after the last wait).
  const Trace want = {"step:wait",     "step:probe", "probe",     "step:indices", "create_indices",
                      "step:consumer", "new#1",      "handle#1",  "step:wait",    "step:probe",
                      "probe",         "close#1",    "step:wait", "step:probe",   "probe",
                      "step:consumer", "new#2",      "handle#2",  "step:wait",    "close#2"};
  EXPECT_EQ(script.trace, want);
}

// Each step's bound covers the longest it takes while healthy: every request it may send
// taking the whole request time-out.
TEST(Watchdog, StepLimitsCoverEveryRequestOfAStepTimingOut) {
  // The request time-out, as milliseconds, used to build the worst cases below.
  constexpr auto kRequest = std::chrono::milliseconds(300s);
  struct Case {
    WatchdogStep step;
    std::size_t hosts;
    std::chrono::milliseconds at_least;
  };
  // Worked numbers for two hosts and the create step: 3 requests for the probe (a HEAD to each
  // host and one GET) plus 6 for a HEAD and a PUT per index. That makes 9 × 300s = 2700s, which
  // the bound must exceed.
  const Case cases[] = {
      {WatchdogStep::kWait, 1, 30s},
      {WatchdogStep::kProbe, 1, 2 * kRequest},                // HEAD, then GET /
      {WatchdogStep::kProbe, 3, 4 * kRequest},                // HEAD to each, GET / to one
      {WatchdogStep::kCreateIndices, 2, (3 + 6) * kRequest},  // a probe, HEAD and PUT per index
      {WatchdogStep::kNewConsumer, 1, 40s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    SCOPED_TRACE(c.hosts);
    // StepLimit takes the step, the 30s wait period, the request time-out and the host count.
    EXPECT_GT(StepLimit(c.step, 30s, kRequest, c.hosts), c.at_least);
  }
}

TEST(Watchdog, EveryConsumerGetsTheHandlerItWasGiven) {
  testing::LogCapture logs("debug");
  // "tdt" makes two consumers; the check is on the second, the one left in the slot.
  WatchdogScript script("tdt");
  ASSERT_TRUE(script.Run());
  ASSERT_EQ(script.consumers_made, 2);
  auto consumer = script.slot.load();
  ASSERT_TRUE(consumer->handler);
  // Calling the stored handler must reach the script's handler hook exactly once.
  EXPECT_TRUE(consumer->handler(mq::Message{"fileInfo", "{}", "InsightsEvents", 7}));
  EXPECT_EQ(script.handler_calls, 1);
}

TEST(Watchdog, FailuresToCreateTheIndicesOrAConsumerEndItWithTheError) {
  struct Case {
    const char* name;
    const char* events;
    // The fill lambda below turns this into a queue of outcomes.
    int failing_create;  // 1-based index of the create_indices call that fails; 0: none
    // The same 1-based encoding as failing_create, for consumer creation and for Handle.
    int failing_new;
    int failing_handle;
    Trace want_trace;
    const char* want_line;
  };
  const Case cases[] = {
      {"index creation fails: no consumer is made",
       "tt",
       1,
       0,
       0,
       {"probe", "create_indices"},
       "level=\"error\" msg=\"Error while creating Elastic search indices ErrESInitFailed: "
       "boom\""},
      {"the first consumer cannot be made",
       "tt",
       0,
       1,
       0,
       {"probe", "create_indices", "new (fails)"},
       "level=\"error\" msg=\"QUELTA-Aggregator:Error while consuming the Message Queue data: "
       "ErrInvalidInput: boom\\nAggregator: Going down\""},
      {"the consumer after an outage cannot be made: the indices are not created again",
       "tdt",
       0,
       2,
       0,
       {"probe", "create_indices", "new#1", "handle#1", "probe", "close#1", "probe", "new (fails)"},
       "Going down"},
      {"the message loop cannot start: the consumer stays in the slot, not closed",
       "tt",
       0,
       0,
       1,
       {"probe", "create_indices", "new#1", "handle#1"},
       "level=\"error\" msg=\"QUELTA-Aggregator:Error while consuming the Message Queue data: "
       "ErrInvalidInput: boom\\nAggregator: Going down\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs("debug");
    WatchdogScript script(c.events);
    // Pushes failing − 1 successes and then one error; 0 pushes nothing. For example, failing_new
    // 2 gives [Ok, error]: the first consumer is made and the second fails.
    const auto fill = [](std::deque<Result<void>>& results, int failing, ctserr::ErrorCodeT code) {
      for (int i = 1; i < failing; ++i) results.push_back(Ok());
      if (failing > 0) results.push_back(ctserr::New(code, "boom"));
    };
    fill(script.create_results, c.failing_create, ctserr::ErrESInitFailed);
    fill(script.new_consumer_results, c.failing_new, ctserr::ErrInvalidInput);
    fill(script.handle_results, c.failing_handle, ctserr::ErrInvalidInput);

    // Every case must end Run with the injected "boom" error rather than by a signal.
    const Result<void> result = script.Run();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().String().find("boom"), std::string::npos);
    EXPECT_EQ(script.trace, c.want_trace);
    EXPECT_EQ(logs.Count(c.want_line), 1);
    // A run ended by an error does not log the normal exit line.
    EXPECT_EQ(logs.Count("Exiting from kafka routine"), 0);
    // When Handle fails, the consumer stays in the slot and is not closed.
    if (c.failing_handle > 0) {
      EXPECT_NE(script.slot.load(), nullptr);
    }
  }
}

// The real loop with the service's wait: a signal already waiting ends it at the first wait,
// before any probe (the probe would need a configured Elasticsearch client).
TEST(Watchdog, ASignalAlreadyWaitingEndsTheServiceLoopAtTheFirstWait) {
  testing::LogCapture logs("debug");
  // A default context; the test relies on the loop ending at the first wait, before the probe that
  // would need a configured Elasticsearch client.
  aggregation::CAL context;
  SignalQueue signals(kSignalQueueCapacity);
  ASSERT_TRUE(signals.TrySend(SIGTERM));

  // Runs the loop on its own thread so that a hang turns into a bounded wait and not a stuck test.
  auto run =
      std::async(std::launch::async, [&] { return startOrStopKafka(context, signals, 1ms); });
  if (run.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the watchdog did not see the waiting signal";
    // Closing the queue counts as a signal for the ticker, so the loop can end and get() below
    // does not block for ever.
    signals.Close();
  }
  EXPECT_TRUE(run.get());
  EXPECT_EQ(logs.Count("level=\"debug\" msg=\"Exiting from kafka routine\""), 1);
  // No Elasticsearch line at all shows that no probe ran.
  EXPECT_EQ(logs.Count("Elastic search"), 0);
}

}  // namespace
}  // namespace agg::service
