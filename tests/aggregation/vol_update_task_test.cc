// The delayed volume recount: supersession, the hand-over of the events that scheduled it, and
// what its outcome means for them. Elasticsearch is a stand-in that answers as told.

#include "aggregation/vol_update_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace agg::aggregation {
namespace {

using namespace std::chrono_literals;
using testing::ClientOf;
using testing::DoneLog;
using testing::FakeES;
using testing::LogCapture;
using testing::ManualAggregator;
using testing::Received;
using testing::Reply;

constexpr const char* kSkip =
    "Skipping volume stat update, newer update scheduled to run in future";
constexpr const char* kRecount = "Processing update volume stat request";

std::string FullRunAnswer(int total, const char* hits) {
  return R"({"aggregations":{"latest":{"hits":{"total":)" + std::to_string(total) + R"(,"hits":)" +
         hits + "}}}}";
}
const std::string kOneFullRun = FullRunAnswer(
    1, R"([{"_source":{"volumeID":"vol_v","serverName":"s","volumeName":"n","poolName":"p",)"
       R"("runid":4,"is_incremental":false}}])");
std::string StatAnswer(const std::string& total, const std::string& used) {
  return R"({"hits":{"total":)" + total + R"(},"aggregations":{"usedsize":{"value":)" + used +
         "}}}";
}
constexpr const char* kUpserted = R"({"_id":"x","result":"updated","_shards":{"failed":0}})";

// Answers the two searches and the upsert of a recount.
struct RecountAnswers {
  Reply refresh{200, R"({"_shards":{"total":10,"successful":5,"failed":0}})"};
  Reply run{200, kOneFullRun};
  Reply stat{200, StatAnswer("3", "30")};
  Reply upsert{200, kUpserted};
};
FakeES::Responder Answering(RecountAnswers a) {
  return [a](const Received& r) {
    if (r.target.find("/_refresh") != std::string::npos) return a.refresh;
    if (r.target.find("insights_volume_summary/_doc/_search") != std::string::npos) return a.run;
    if (r.target.find("insights_file_info/_doc/_search") != std::string::npos) return a.stat;
    return a.upsert;
  };
}

// A stand-in store answering a recount as `answers` say, and an aggregator writing to it with
// a recount delay of `delay`.
struct RecountStand {
  explicit RecountStand(RecountAnswers answers = {}, std::chrono::nanoseconds delay = {})
      : client(ClientOf(es.host())), agg(*client, delay) {
    es.Respond(Answering(std::move(answers)));
  }
  FakeES es;
  std::unique_ptr<es::ElasticSearch> client;
  ManualAggregator agg;
};

VolMetadataUpdate Update(const char* id, std::uint32_t scanner_run = 12, std::uint32_t run = 3) {
  VolMetadataUpdate u;
  u.ID = id;
  u.ScannerRunID = scanner_run;
  u.RunID = run;
  return u;
}

TEST(VolUpdateTask, ASupersededTaskFreesItsWorkerAtOnce) {
  LogCapture logs;
  RecountStand s({}, std::chrono::hours(1));
  auto first = ConstructVolUpdateTask(s.agg.get(), Update("vol_v"));
  auto waiting = std::async(std::launch::async, [&] { first->Execute(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "waits for its delay";

  auto second = ConstructVolUpdateTask(s.agg.get(), Update("vol_v"));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready)
      << "a superseded task must not sit out its delay";
  EXPECT_EQ(logs.Count({"level=\"debug\"", kSkip}), 1);
  EXPECT_EQ(logs.Count(kRecount), 0);
  EXPECT_TRUE(s.es.Requests().empty());

  // Superseded before it ever ran: it skips at once as well.
  auto third = ConstructVolUpdateTask(s.agg.get(), Update("vol_v"));
  second->Execute();
  EXPECT_EQ(logs.Count(kSkip), 2);
}

// The superseding recount counts what the superseded one would have: the older event is done
// at once, the newer one once its recount has run. So at most one event per volume waits.
TEST(VolUpdateTask, SupersessionCompletesTheOlderEventAndTheNewerAfterItsCount) {
  LogCapture logs;
  RecountStand s;
  DoneLog done;

  auto a = ConstructVolUpdateTask(s.agg.get(), Update("vol_v"), done.For(1));
  EXPECT_EQ(done.Times(1), 0);
  auto b = ConstructVolUpdateTask(s.agg.get(), Update("vol_v"), done.For(2));
  EXPECT_EQ(done.Times(1), 1);
  a->Execute();
  EXPECT_EQ(done.Times(1), 1) << "marked once only";
  EXPECT_EQ(done.Times(2), 0) << "waits for its recount";
  b->Execute();
  EXPECT_EQ(done.Times(2), 1);
  EXPECT_EQ(logs.Count(kSkip), 1);
  EXPECT_EQ(logs.Count(kRecount), 1);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_v_12/_update").size(), 1u);
}

// A recount counts only what the search store has made searchable, so it first asks for a
// refresh of the two indices it reads. One refresh serves every recount scheduled before it
// started, and a recount with a newer one of its volume behind it needs none: its counts do
// not stay.
TEST(VolUpdateTask, ARecountFirstMakesWhatWasWrittenBeforeItSearchable) {
  LogCapture logs;
  RecountStand s;
  const char* refresh = "/insights_volume_summary,insights_file_info/_refresh";

  auto a = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"));
  auto b = ConstructVolUpdateTask(s.agg.get(), Update("vol_b"));
  a->Execute();
  const std::vector<Received> sent = s.es.Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, refresh) << "before the searches";
  b->Execute();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 1u) << "scheduled before the refresh began";

  auto c = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"));
  c->Execute();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 2u) << "scheduled after it";

  // Interleaved volumes supersede nothing here, but the first recount of vol_a has a newer one
  // behind it.
  auto a1 = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"));
  auto b2 = ConstructVolUpdateTask(s.agg.get(), Update("vol_b"));
  auto a2 = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"));
  a1->Execute();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 2u) << "a newer recount of vol_a writes what stays";
  b2->Execute();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 3u) << "the last recount of vol_b";
  a2->Execute();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 3u) << "the refresh for vol_b began after it";

  // A newer recount of the volume for another scanner run writes another summary document:
  // the older one's counts stay, so it must count what its own event wrote.
  auto full = ConstructVolUpdateTask(s.agg.get(), Update("vol_c", 20));
  auto b3 = ConstructVolUpdateTask(s.agg.get(), Update("vol_b"));
  auto incremental = ConstructVolUpdateTask(s.agg.get(), Update("vol_c", 21));
  full->Execute();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 4u) << "the run-20 document is written only here";
  b3->Execute();
  incremental->Execute();
  EXPECT_EQ(s.es.Requests("_update").size(), 9u);
  EXPECT_EQ(logs.Count("level=\"error\""), 0) << logs.Dump();
}

TEST(VolUpdateTask, AlternatingVolumesSupersedeNothing) {
  LogCapture logs;
  RecountStand s;
  DoneLog done;

  // The slot holds one volume: when the second A arrives it holds B.
  auto a1 = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"), done.For(1));
  auto b = ConstructVolUpdateTask(s.agg.get(), Update("vol_b"), done.For(2));
  auto a2 = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"), done.For(3));
  for (auto& t : {a1, b, a2}) t->Execute();
  EXPECT_EQ(logs.Count(kSkip), 0);
  EXPECT_EQ(logs.Count(kRecount), 3);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_12/_update").size(), 2u);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_b_12/_update").size(), 1u);
  for (int offset : {1, 2, 3}) EXPECT_EQ(done.Times(offset), 1) << offset;
}

// A recount writes the summary of one scanner run: the next run's recount, scheduled right
// behind it, must leave it to count, under either rule.
TEST(VolUpdateTask, ARecountOfAnotherScannerRunSupersedesNothing) {
  for (const Supersession rule : {Supersession::kLast, Supersession::kVolume}) {
    LogCapture logs;
    RecountStand s;
    s.agg.get()->supersession = rule;
    DoneLog done;
    auto full = ConstructVolUpdateTask(s.agg.get(), Update("vol_a", 101), done.For(1));
    auto incremental = ConstructVolUpdateTask(s.agg.get(), Update("vol_a", 102), done.For(2));
    full->Execute();
    incremental->Execute();
    EXPECT_EQ(logs.Count(kSkip), 0);
    EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_101/_update").size(), 1u);
    EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_102/_update").size(), 1u);
    EXPECT_EQ(done.Times(1), 1);
    EXPECT_EQ(done.Times(2), 1);
  }
}

// With per-volume supersession, a volume's waiting recount is superseded whatever was scheduled
// in between, and one that has already run or begun no longer stands in the way.
TEST(VolUpdateTask, PerVolumeSupersessionSkipsTheVolumesWaitingRecountAcrossOthers) {
  LogCapture logs;
  RecountStand s;
  s.agg.get()->supersession = Supersession::kVolume;
  DoneLog done;

  auto a1 = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"), done.For(1));
  auto b = ConstructVolUpdateTask(s.agg.get(), Update("vol_b"), done.For(2));
  auto a2 = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"), done.For(3));
  EXPECT_EQ(done.Times(1), 1) << "superseded across vol_b: its event needs nothing more";
  for (auto& t : {a1, b, a2}) t->Execute();
  EXPECT_EQ(logs.Count(kSkip), 1);
  EXPECT_EQ(logs.Count(kRecount), 2);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_12/_update").size(), 1u);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_b_12/_update").size(), 1u);

  // a2 has run: the next schedule of vol_a finds nothing to supersede, and recounts.
  auto a3 = ConstructVolUpdateTask(s.agg.get(), Update("vol_a"), done.For(4));
  a3->Execute();
  EXPECT_EQ(logs.Count(kSkip), 1);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_12/_update").size(), 2u);
  for (int offset : {1, 2, 3, 4}) EXPECT_EQ(done.Times(offset), 1) << offset;
  std::lock_guard lock(s.agg.get()->volUpdateMu);
  EXPECT_TRUE(s.agg.get()->waitingRecounts.empty()) << "every recount that ended has left";
}

// A newer schedule that arrives while the recount is already counting cannot take its events:
// the counting task marks them itself, and the newer task only its own.
TEST(VolUpdateTask, ARecountAlreadyCountingKeepsItsEvents) {
  LogCapture logs;
  RecountStand s;
  std::promise<void> in_search;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_search{true};
  const FakeES::Responder answers = Answering({});
  s.es.Respond([&](const Received& r) {
    if (first_search.exchange(false)) {
      in_search.set_value();
      released.wait_for(10s);
    }
    return answers(r);
  });
  DoneLog done;

  auto counting = ConstructVolUpdateTask(s.agg.get(), Update("vol_v"), done.For(1));
  auto running = std::async(std::launch::async, [&] { counting->Execute(); });
  ASSERT_EQ(in_search.get_future().wait_for(10s), std::future_status::ready);
  auto newer = ConstructVolUpdateTask(s.agg.get(), Update("vol_v"), done.For(2));
  release.set_value();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.Times(1), 1);
  EXPECT_EQ(done.Times(2), 0);
  newer->Execute();
  EXPECT_EQ(done.Times(1), 1) << "marked once only";
  EXPECT_EQ(done.Times(2), 1);
  EXPECT_EQ(logs.Count(kSkip), 0);
}

TEST(VolUpdateTask, TheRecountOutcomeDecidesWhetherItsEventsAreDone) {
  struct Case {
    const char* name;
    RecountAnswers answers;
    bool want_done;
    bool want_upsert;
    const char* want_error;  // in an error line
  };
  const Case cases[] = {
      {"counted and written", {}, true, true, nullptr},
      {"refresh on a server error",
       {.refresh = {502, "{}"}},
       false,
       false,
       "[ErrESAccessFailed: Error refreshing Volume Summary and fileinfo before the volume stat "
       "update, Request to elastic search failed with status: Bad Gateway and code: 502 ]"},
      {"full-run search on a server error",
       {.run = {503, "{}"}},
       false,
       false,
       "[ErrESAccessFailed: Error getting latest full run from Volume Summary, Request to elastic "
       "search failed with status: Service Unavailable and code: 503 ]"},
      {"full-run search refused as invalid",
       {.run = {400, "{}"}},
       true,
       false,
       "Error getting latest full run from Volume Summary"},
      {"full-run answer not decodable",
       {.run = {200, R"({"aggregations":{"latest":{"hits":{"total":"1"}}}})"}},
       true,
       false,
       "[ErrUnmarshallingFailed: Error unmarshalling latest full run from Volume Summary, "},
      {"no full run stored",
       {.run = {200, FullRunAnswer(0, "[]")}},
       true,
       false,
       "[ErrUnmarshallingFailed: Could not find any full run for vol_v from Volume Summary]"},
      {"full runs counted but none returned",
       {.run = {200, FullRunAnswer(2, "[]")}},
       true,
       false,
       "[ErrUnmarshallingFailed: The search counted 2 full runs for vol_v from Volume Summary but "
       "returned none]"},
      {"count search too busy",
       {.stat = {429, "{}"}},
       false,
       false,
       "[ErrESAccessFailed: Error getting stat from fileinfo, "},
      {"count answer not decodable",
       {.stat = {200, R"({"hits":{"total":[]}})"}},
       true,
       false,
       "[ErrUnmarshallingFailed: Error unmarshalling stat from fileinfo, "},
      {"upsert on a server error",
       {.upsert = {500, "{}"}},
       false,
       true,
       "[ErrESUpdateFailed: Error upserting volume summary JSON, "},
      {"upsert refused as invalid",
       {.upsert = {400, "{}"}},
       true,
       true,
       "Error upserting volume summary JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    RecountStand s(c.answers);
    DoneLog done;
    auto task = ConstructVolUpdateTask(s.agg.get(), Update("vol_v"), done.For(7));
    task->Execute();
    EXPECT_EQ(done.Times(7), c.want_done ? 1 : 0);
    EXPECT_EQ(s.es.Requests("_update").size(), c.want_upsert ? 1u : 0u);
    if (c.want_error != nullptr) {
      EXPECT_EQ(logs.Count({"level=\"error\"", c.want_error}), 1) << logs.Dump();
    } else {
      EXPECT_EQ(logs.Count("level=\"error\""), 0) << logs.Dump();
      EXPECT_EQ(logs.Count({"level=\"info\"", "Updating Volume Summary for Volume with ID: vol_v"}),
                1);
    }
    EXPECT_EQ(logs.Count("Leaving the event that scheduled the volume stat update of vol_v for "
                         "redelivery"),
              c.want_done ? 0 : 1);
  }
}

TEST(VolUpdateTask, CountsDropTheirFractionAndNeverGoBelowZero) {
  struct Case {
    const char* total;
    const char* used;
    const char* want;
  };
  const Case cases[] = {
      {"3", "1.5e9", R"("files":3,"usedSize":1500000000,)"},
      {"2.0", "2.7", R"("files":2,"usedSize":2,)"},
      {"1", "-5", R"("files":1,"usedSize":0,)"},
      {"0", "0", R"("files":0,"usedSize":0,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    LogCapture logs;
    RecountStand s({.stat = {200, StatAnswer(c.total, c.used)}});
    ConstructVolUpdateTask(s.agg.get(), Update("vol_v", 12, 3))->Execute();
    const std::vector<Received> upserts =
        s.es.Requests("insights_volume_summary/_doc/vol_v_12/_update");
    ASSERT_EQ(upserts.size(), 1u);
    EXPECT_EQ(upserts[0].body,
              std::string(R"({"doc" : {"volumeID":"vol_v","serverName":"s","volumeName":"n",)"
                          R"("poolName":"p",)") +
                  c.want + R"("scannerrunid":12,"runid":3},"doc_as_upsert" : true})");
  }
}

}  // namespace
}  // namespace agg::aggregation
