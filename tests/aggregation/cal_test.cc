// The aggregator context: HandleEvent hands messages to the pool, which runs them; the process's
// handle follows the context's life; a stopped context drops messages undone.

#include "aggregation/cal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "test_support.h"

namespace agg::aggregation {
namespace {

using namespace testing;  // the helpers of test_support.h

std::unique_ptr<CAL> ContextWith(es::ElasticSearch& client) {
  CALOptions options;
  options.client = &client;
  options.workers = 2;
  options.recount_delay = std::chrono::milliseconds(0);
  return NewCAL(options);
}

TEST(CAL, HandleEventQueuesTheMessageAndAWorkerProcessesIt) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received&) { return Reply{200, R"({"_id":"x","result":"created"})"}; });
  auto client = ClientOf(es.host());
  std::unique_ptr<CAL> context = ContextWith(*client);
  EXPECT_EQ(AggregatorContext(), context.get());

  // Through the process-wide handler, as the consumer calls it.
  EXPECT_TRUE(HandleEvent(
      {"volumeSummary", R"({"volumeID":"abc","scannerrunid":7})", "InsightsEvents", 41}));
  EXPECT_TRUE(context->HandleEvent({"unknown", "x", "InsightsEvents", 42}));
  EXPECT_EQ(logs.Count({"level=\"debug\"",
                        "msg=\"Added volumeSummary request to aggregator pool for processing\""}),
            1);
  EXPECT_EQ(logs.WaitFor({"Processed volumeSummary request successfully, commiting offset 41"}, 1),
            1);
  EXPECT_EQ(logs.WaitFor({"Processed unknown request successfully, commiting offset 42"}, 1), 1);
  const std::vector<Received> upserts =
      es.Requests("insights_volume_summary/_doc/vol_abc_7/_update");
  ASSERT_EQ(upserts.size(), 1u) << "the context's client carries the aggregation's writes";

  context->Stop();
  EXPECT_EQ(logs.Count({"level=\"debug\"", "msg=\"Aggregator Brokers Pool stopped\""}), 1);
  // A message after the stop is refused by the pool and never processed.
  EXPECT_TRUE(HandleEvent({"unknown", "x", "InsightsEvents", 43}));
  EXPECT_EQ(logs.Count("WorkerPool shutting down/already shut down"), 1);
  EXPECT_EQ(logs.Count("commiting offset 43"), 0);

  context.reset();
  EXPECT_EQ(AggregatorContext(), nullptr);
  EXPECT_TRUE(HandleEvent({"unknown", "x", "InsightsEvents", 44}));
  EXPECT_EQ(logs.Count({"level=\"error\"", "No aggregator context: unknown request at offset 44"}),
            1);
}

TEST(CAL, AnEmptyContextDropsMessagesWithoutFailing) {
  LogCapture logs;
  CAL context;
  EXPECT_TRUE(context.HandleEvent({"fileInfo", "{}", "InsightsEvents", 1}));
  context.Stop();
  EXPECT_EQ(logs.Count("commiting offset"), 0);
}

// A file chunk of empty records is a few bytes of text per record, but far more once decoded:
// the bound on what is held counts the decoded size, so that a handful of such chunks cannot
// take the process's memory between the consumer and the writers.
TEST(CAL, AChunkCountsItsDecodedRecordsAgainstTheHeldBytes) {
  LogCapture logs("error");
  FakeES es;
  auto client = ClientOf(es.host());
  CALOptions options;
  options.client = client.get();
  options.workers = 1;
  options.max_held_bytes = std::size_t{64} << 20;
  std::unique_ptr<CAL> context = NewCAL(options);
  // Nothing runs: the only worker is held by a task that waits for the test.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Blocking final : pool::Task {
    explicit Blocking(std::shared_future<void> f) : until(std::move(f)) {}
    void Execute() override { (void)until.wait_for(std::chrono::seconds(30)); }
    std::shared_future<void> until;
  };
  ASSERT_TRUE(context->AggregatorBrokers->AddTask(std::make_shared<Blocking>(released)));

  std::string records;
  for (int i = 0; i < 200000; ++i) records += i == 0 ? "{}" : ",{}";
  const std::string chunk = R"({"volumeID":"v","files":[)" + records + "]}";
  EXPECT_TRUE(context->HandleEvent({"fileInfo", chunk, "InsightsEvents", 1}));
  EXPECT_GE(context->gate->held_bytes(), 200000 * sizeof(FileJSON));
  EXPECT_FALSE(context->gate->Open()) << "one such chunk of 600 KB is past a 64 MiB bound";
  release.set_value();
  context->Stop();
}

}  // namespace
}  // namespace agg::aggregation
