// The aggregator context: HandleEvent hands messages to the pool, which runs them; the process's
// handle follows the context's life; a stopped context drops messages undone.

#include "aggregation/cal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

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

// A file chunk is decoded on arrival and runs beside the chunks of its run that write other
// files. One that does not decode runs alone in its volume's lane, whatever its text names, and
// fails in its task exactly as before: the same error, logged from the same place, marked done.
TEST(CAL, AChunkThatDoesNotDecodeRunsAloneAndFailsInItsTask) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received& r) -> Reply {
    if (r.target != "/_bulk") return {200, R"({"_id":"x","result":"created"})"};
    std::string items;
    for (std::size_t at = r.body.find("\"_id\":\""); at != std::string::npos;
         at = r.body.find("\"_id\":\"", at + 1)) {
      items += std::string(items.empty() ? "" : ",") +
               R"({"update":{"_id":"i","status":200,"result":"updated"}})";
    }
    return {200, R"({"took":1,"errors":false,"items":[)" + items + "]}"};
  });
  auto client = ClientOf(es.host());
  // Tasks are run by the test, one by one.
  std::vector<std::shared_ptr<pool::Task>> handed;
  CALOptions options;
  options.client = client.get();
  options.run_task = [&handed](std::shared_ptr<pool::Task> task) {
    handed.push_back(std::move(task));
    return Result<void>(Ok());
  };
  options.run_at = [](std::chrono::steady_clock::time_point, std::shared_ptr<pool::Task>) {
    return Result<void>(Ok());  // recounts never run here
  };
  options.clock = [] { return std::chrono::steady_clock::time_point(); };
  std::unique_ptr<CAL> context = NewCAL(options);
  std::vector<std::int64_t> done;
  const auto deliver = [&](std::int64_t offset, const std::string& payload) {
    EXPECT_TRUE(context->HandleEvent(
        {"fileInfo", payload, "InsightsEvents", offset},
        [&done, offset] { done.push_back(offset); }, nullptr));
  };
  const auto chunk = [](const char* id, const char* extra) {
    return std::string(R"({"volumeID":"a","chunkNo":1,"files":[{"fileid":")") + id +
           R"(","scannerrunid":4,"runid":1)" + extra + "}]}";
  };

  deliver(1, chunk("f1", ""));
  deliver(2, chunk("f2", ""));
  EXPECT_EQ(handed.size(), 2u) << "chunks of one run writing other files run side by side";
  deliver(3, chunk("f3", R"(,"size":1.5)"));
  deliver(4, chunk("f4", ""));
  EXPECT_EQ(handed.size(), 2u) << "the undecodable chunk waits, and the chunk behind it";
  handed[0]->Execute();
  EXPECT_EQ(handed.size(), 2u);
  handed[1]->Execute();
  ASSERT_EQ(handed.size(), 3u) << "it runs once the chunks before it have finished";
  handed[2]->Execute();
  EXPECT_EQ(logs.Count({"level=\"error\"", "msg=\"[Error unmarshalling file info JSON]\"",
                        "processFileInfo"}),
            1)
      << logs.Dump();
  EXPECT_EQ(logs.Count({"level=\"error\"",
                        "Error unmarshalling file info JSON, fileChunks: key "
                        "\\\"files[0].size\\\""}),
            2)
      << "in the task's error and in the note that gives it up";
  EXPECT_EQ(std::count(done.begin(), done.end(), 3), 1) << "marked done, as it always was";
  ASSERT_EQ(handed.size(), 4u) << "and the next chunk once it has finished";
  handed[3]->Execute();
  EXPECT_EQ(es.Requests("/_bulk").size(), 3u);
  context->Stop();
}

}  // namespace
}  // namespace agg::aggregation
