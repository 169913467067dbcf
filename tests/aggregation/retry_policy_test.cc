// In-process retries of writes that failed in a way that may pass: tried again with their
// pauses until written, given up when the consumer is closed or the service stops, a bulk request
// the store finds too large split until it fits, the events behind a retried one in its lane,
// and the hold on consumption while writes fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aggregation/cal.h"
#include "aggregation/lanes.h"
#include "aggregation/worker_task.h"
#include "test_support.h"

namespace agg::aggregation {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the helpers of test_support.h

constexpr const char* kUpserted = R"({"_id":"x","result":"updated","_shards":{"failed":0}})";

// Retries that pause 100 ms, then twice as long each time up to 400 ms, on the aggregator's
// clock: each pause moves the clock on and is noted in `pauses`, instead of being waited out.
void ClockedRetries(ManualAggregator& agg, std::vector<std::chrono::milliseconds>& pauses) {
  Aggregator& aggregator = *agg.get();
  aggregator.retry.enabled = true;
  aggregator.retry.first = 100ms;
  aggregator.retry.cap = 400ms;
  aggregator.pause = [&agg, &pauses](std::chrono::milliseconds pause,
                                     const std::function<bool()>& give_up) {
    pauses.push_back(pause);
    agg.Advance(pause);
    return !(give_up && give_up());
  };
}

TEST(Retry, AFailureThatMayPassIsTriedAgainUntilItIsWrittenAndHoldsConsumptionMeanwhile) {
  LogCapture logs;
  FakeES es;
  std::atomic<int> calls{0};
  es.Respond([&calls](const Received&) {
    // Three failures that may pass, each of a different kind, then success.
    switch (calls++) {
      case 0:
        return Reply{503, "{}"};
      case 1:
        return Reply{429, "{}"};
      case 2:
        return Reply{403, R"({"error":"blocked"})"};
      default:
        return Reply{200, kUpserted};
    }
  });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  std::vector<std::chrono::milliseconds> pauses;
  ClockedRetries(agg, pauses);
  const auto start = agg.Now();
  std::vector<bool> writes;
  agg.get()->on_write = [&writes](bool ok) { writes.push_back(ok); };

  EXPECT_EQ(agg.Run("volumeSummary", R"({"volumeID":"v","scannerrunid":7})", 9), 1);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(writes, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));
  EXPECT_EQ(agg.Now() - start, 700ms);
  EXPECT_EQ(logs.Count({"level=\"warning\"", "Retrying volumeSummary request at offset 9"}), 3);
  EXPECT_EQ(logs.Count("Leaving volumeSummary request"), 0);
}

TEST(Retry, GivesUpWithoutMarkingWhenItsConsumerIsClosedOrTheServiceStops) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received&) { return Reply{503, "{}"}; });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  std::vector<std::chrono::milliseconds> pauses;
  ClockedRetries(agg, pauses);
  DoneLog done;

  // The consumer is closed after the second failure.
  WorkerTask closed_meanwhile(agg.get(), R"({"volumeID":"v"})", "volumeSummary",
                              metrics::EventType::kVolumeSummary, done.For(1), 1,
                              [&es] { return es.Requests().size() >= 2; });
  closed_meanwhile.Execute();
  EXPECT_EQ(done.Times(1), 0);
  EXPECT_EQ(es.Requests().size(), 2u);
  EXPECT_EQ(logs.Count("Leaving volumeSummary request at offset 1 for redelivery"), 1);

  // Closed before it ran: nothing is sent at all.
  WorkerTask closed_before(agg.get(), R"({"volumeID":"v"})", "volumeSummary",
                           metrics::EventType::kVolumeSummary, done.For(2), 2, [] { return true; });
  closed_before.Execute();
  EXPECT_EQ(es.Requests().size(), 2u);
  EXPECT_EQ(logs.Count("Dropping volumeSummary request at offset 2"), 1);

  // A long pause, waited out for real, ends at once when the service stops.
  agg.get()->pause = nullptr;
  agg.get()->retry.first = 60s;
  agg.get()->retry.cap = 60s;
  std::thread stopper([&agg] {
    std::this_thread::sleep_for(100ms);
    agg.get()->StopRetries();
  });
  const auto start = std::chrono::steady_clock::now();
  WorkerTask stopping(agg.get(), R"({"volumeID":"v"})", "volumeSummary",
                      metrics::EventType::kVolumeSummary, done.For(3), 3);
  stopping.Execute();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  stopper.join();
  EXPECT_EQ(done.Times(3), 0);
  EXPECT_EQ(logs.Count("Leaving volumeSummary request at offset 3 for redelivery"), 1);
}

// Answers bulk requests of more than `max_records` records with 413, and others with success.
Reply BulkUpTo(const Received& r, std::size_t max_records) {
  if (r.target.find("_bulk") == std::string::npos) return Reply{200, kUpserted};
  const auto lines = static_cast<std::size_t>(std::count(r.body.begin(), r.body.end(), '\n'));
  if (lines / 2 > max_records) return Reply{413, ""};
  return Reply{200, R"({"took":1,"errors":false,"items":[]})"};
}

TEST(Retry, ABulkRequestTooLargeIsSplitUntilItFitsAndARecordThatNeverFitsIsSkipped) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received& r) { return BulkUpTo(r, 2); });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  const std::string chunk =
      R"({"volumeID":"v","chunkNo":1,"files":[{"fileid":"f1"},{"fileid":"f2"},{"fileid":"f3"},)"
      R"({"fileid":"f4"},{"fileid":"f5"}]})";
  EXPECT_EQ(agg.Run("fileInfo", chunk, 1), 0) << "marked once its recount has run";
  agg.RunRecounts();
  EXPECT_EQ(agg.done().Times(1), 1);
  std::string written;
  for (const Received& r : es.Requests("_bulk")) {
    const auto lines = static_cast<std::size_t>(std::count(r.body.begin(), r.body.end(), '\n'));
    if (lines / 2 <= 2) written += r.body;
  }
  for (const char* id : {"f1", "f2", "f3", "f4", "f5"}) {
    EXPECT_NE(written.find(std::string("\"_id\":\"") + id + "\""), std::string::npos) << id;
  }
  EXPECT_EQ(logs.Count("were refused"), 0) << logs.Dump();
  EXPECT_EQ(logs.Count({"level=\"info\"",
                        "A bulk request of 5 file records was refused as a whole by the search "
                        "store (413)"}),
            1);

  // Not even one record fits: each is skipped, with one error line for the chunk.
  es.Respond([](const Received& r) { return BulkUpTo(r, 0); });
  EXPECT_EQ(agg.Run("fileInfo", chunk, 2), 0);
  agg.RunRecounts();
  EXPECT_EQ(agg.done().Times(2), 1);
  EXPECT_EQ(
      logs.Count({"level=\"error\"", "msg=\"5 file records of chunk 1 in volume vol_v were refused",
                  "the record is too large for the search store (413)"}),
      1)
      << logs.Dump();
}

// A context of `workers` real workers whose retries pause 5 to 20 ms, and whose recounts run
// at once.
std::unique_ptr<CAL> RetryingContext(es::ElasticSearch& client, int workers) {
  CALOptions options;
  options.client = &client;
  options.workers = workers;
  options.recount_delay = 0ms;
  options.retry = {true, 5ms, 20ms};
  return NewCAL(options);
}

TEST(Retry, TheEventsBehindARetriedEventInItsLaneWait) {
  LogCapture logs;
  FakeES es;
  std::atomic<int> failures_left{3};
  es.Respond([&failures_left](const Received& r) {
    // The first event of volume a fails three times; everything else is written at once.
    if (r.body.find("\"first\"") != std::string::npos && failures_left.fetch_sub(1) > 0) {
      return Reply{503, "{}"};
    }
    return Reply{200, kUpserted};
  });
  auto client = ClientOf(es.host());
  std::unique_ptr<CAL> context = RetryingContext(*client, 3);

  EXPECT_TRUE(context->HandleEvent(
      {"volumeSummary", R"({"volumeID":"a","scannerrunid":1,"volumeName":"first"})", "t", 1}));
  EXPECT_TRUE(context->HandleEvent(
      {"volumeSummary", R"({"volumeID":"a","scannerrunid":1,"volumeName":"second"})", "t", 2}));
  EXPECT_TRUE(context->HandleEvent(
      {"volumeSummary", R"({"volumeID":"b","scannerrunid":1,"volumeName":"other"})", "t", 3}));
  EXPECT_EQ(logs.WaitFor({"Processed volumeSummary request successfully, commiting offset 2"}, 1),
            1);
  for (int i = 0; i < 500 && context->gate->held_events() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(context->gate->held_events(), 0u);
  EXPECT_EQ(context->gate->held_bytes(), 0u);
  EXPECT_TRUE(context->gate->Open()) << "the write that succeeded let consumption go again";
  context->Stop();

  std::vector<std::string> order;
  for (const Received& r : es.Requests("vol_a_1/_update")) {
    order.push_back(r.body.find("\"first\"") != std::string::npos ? "first" : "second");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first", "first", "first", "second"}));
}

// After an outage the watchdog closes the consumer: the events it delivered stop retrying and
// are delivered again by the next consumer. Nothing is left to write then, so no write can
// succeed to end the hold on consumption; it must end with the failures it stands for, and
// when the store is found healthy again.
TEST(Retry, TheHoldOnConsumptionEndsWithTheLastFailureAndWhenTheStoreIsHealthy) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received&) { return Reply{503, "{}"}; });
  auto client = ClientOf(es.host());
  std::unique_ptr<CAL> context = RetryingContext(*client, 2);

  std::atomic<bool> closed{false};
  auto event = std::make_shared<WorkerTask>(context->aggregator, R"({"volumeID":"a"})",
                                            "volumeSummary", metrics::EventType::kVolumeSummary,
                                            nullptr, 1, [&closed] { return closed.load(); });
  context->gate->Acquire(1);
  context->sequencer->Submit(event, LaneOf(metrics::EventType::kVolumeSummary, event->data),
                             [&] { context->gate->Release(1); });
  EXPECT_EQ(logs.WaitFor({"Retrying volumeSummary request at offset 1"}, 2), 2);
  EXPECT_FALSE(context->gate->Open()) << "held while the write fails";
  closed = true;
  EXPECT_EQ(logs.WaitFor({"Leaving volumeSummary request at offset 1 for redelivery"}, 1), 1);
  for (int i = 0; i < 500 && !context->gate->Open(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(context->gate->Open()) << "no failure is left to hold consumption";

  // A hold left by a write that failed (say, by a recount that then found nothing to count)
  // ends at the latest when the watchdog finds the store healthy.
  context->aggregator->ReportWrite(false);
  EXPECT_FALSE(context->gate->Open());
  context->StoreHealthy();
  EXPECT_TRUE(context->gate->Open());
  context->Stop();
}

}  // namespace
}  // namespace agg::aggregation
