#pragma once

// Helpers of the aggregation's tests: the shared log capture, stand-in Elasticsearch and clock
// under the names these tests use, a client of the stand-in, an aggregator whose recounts the
// test runs by hand, and a recording done-marker.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregation/aggregator.h"
#include "aggregation/recounter.h"
#include "aggregation/worker_task.h"
#include "es/client.h"
#include "support/fake_clock.h"
#include "support/fake_es.h"
#include "support/log_capture.h"
#include "support/print_error.h"

namespace agg::aggregation::testing {

// The shared capture, clock and stand-in for Elasticsearch, under the names these tests use.
using agg::testing::DeadHost;
using agg::testing::FakeClock;
using agg::testing::FakeES;
using agg::testing::LogCapture;
using agg::testing::Received;
using agg::testing::Reply;

// A plain-HTTP client of `host`, with short request time-outs. Pinned to the typed dialect by
// default, so that a fake store sees only the requests under test; nullopt reads the store's
// version as the service does.
inline std::unique_ptr<es::ElasticSearch> ClientOf(
    const std::string& host, std::optional<es::APIDialect> dialect = es::APIDialect::kTyped) {
  es::ElasticSearch::Options options;
  options.request_timeout = std::chrono::seconds(10);
  auto client = std::make_unique<es::ElasticSearch>(options);
  client->Config = {host, false, dialect};
  return client;
}

// Counts how often each message was marked done.
class DoneLog {
 public:
  MarkDone For(std::int64_t offset) {
    return [this, offset] {
      std::lock_guard lock(mu_);
      marked_.push_back(offset);
    };
  }
  int Times(std::int64_t offset) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(marked_.begin(), marked_.end(), offset));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::int64_t> marked_;
};

// An aggregator whose recounts wait for the test to run them (RunRecounts), on a clock of the
// test's, instead of on a thread of their own.
class ManualAggregator {
 public:
  explicit ManualAggregator(es::ElasticSearch& client,
                            std::chrono::nanoseconds delay = std::chrono::nanoseconds(0),
                            Supersession supersession = Supersession::kLast)
      : aggregator_(std::make_shared<Aggregator>(client)) {
    // One attempt per Run: the retry loop has tests of its own.
    aggregator_->retry.enabled = false;
    aggregator_->clock = clock_.Function();
    Recounter::Options options;
    options.delay = delay;
    options.supersession = supersession;
    options.wake_at = [](std::chrono::steady_clock::time_point) {};
    aggregator_->recounter = std::make_unique<Recounter>(*aggregator_, std::move(options));
  }

  const std::shared_ptr<Aggregator>& get() const { return aggregator_; }
  Recounter& recounter() const { return *aggregator_->recounter; }

  // Runs the event through a WorkerTask; returns how often it was marked done meanwhile.
  int Run(std::string_view key, std::string_view payload, std::int64_t offset = 1) {
    const int before = done_.Times(offset);
    WorkerTask task(aggregator_, std::string(payload), std::string(key), metrics::EventTypeOf(key),
                    done_.For(offset), offset);
    task.Execute();
    return done_.Times(offset) - before;
  }
  const DoneLog& done() const { return done_; }

  // Recounts scheduled and not yet finished.
  std::size_t Waiting() const { return aggregator_->recounter->size(); }
  // Moves the clock on to each waiting recount's time and runs it, until none waits (at most a
  // thousand rounds, for recounts that keep failing and waiting again).
  void RunRecounts() {
    for (int round = 0; round < 1000; ++round) {
      const std::optional<std::chrono::steady_clock::time_point> due = recounter().next_due();
      if (!due) return;
      clock_.AdvanceTo(*due);
      recounter().RunDue();
    }
  }
  std::chrono::steady_clock::time_point Now() const { return clock_.Now(); }
  void Advance(std::chrono::steady_clock::duration by) { clock_.Advance(by); }

 private:
  FakeClock clock_;
  DoneLog done_;
  std::shared_ptr<Aggregator> aggregator_;
};

}  // namespace agg::aggregation::testing
