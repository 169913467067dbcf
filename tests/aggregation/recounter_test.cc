// The recounts: supersession, the refresh decision, the hand-over of the events that scheduled
// them, what an outcome means for them, retries, dead letters and stop; and the recounter's own
// thread. Elasticsearch is a stand-in that answers as told; the clock is the test's, except in
// the test of the thread.

#include "aggregation/recounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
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
// a recount delay of 2 s, whose recounts the test runs.
struct RecountStand {
  explicit RecountStand(RecountAnswers answers = {},
                        Supersession supersession = Supersession::kLast)
      : client(ClientOf(es.host())), agg(*client, 2s, supersession) {
    es.Respond(Answering(std::move(answers)));
  }
  void Schedule(VolMetadataUpdate update, MarkDone done = nullptr) {
    agg.recounter().Schedule(std::move(update), std::move(done));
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

TEST(Recounter, SupersessionCompletesTheOlderEventAndTheNewerAfterItsCount) {
  LogCapture logs;
  RecountStand s;
  DoneLog done;

  s.Schedule(Update("vol_v"), done.For(1));
  EXPECT_EQ(done.Times(1), 0);
  s.Schedule(Update("vol_v"), done.For(2));
  EXPECT_EQ(done.Times(1), 1) << "the newer recount counts what its event wrote";
  EXPECT_EQ(logs.Count(kSkip), 1);
  EXPECT_EQ(s.agg.Waiting(), 1u);
  s.agg.RunRecounts();
  EXPECT_EQ(done.Times(1), 1) << "marked once only";
  EXPECT_EQ(done.Times(2), 1);
  EXPECT_EQ(logs.Count(kRecount), 1);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_v_12/_update").size(), 1u);
}

// A recount counts only what the search store has made searchable, so it first asks for a
// refresh of the two indices it reads, unless a newer recount of its summary document is behind
// it: its counts do not stay. Recounts due together share one refresh.
TEST(Recounter, ARecountFirstMakesWhatWasWrittenBeforeItSearchable) {
  LogCapture logs;
  RecountStand s;
  const char* refresh = "/insights_volume_summary,insights_file_info/_refresh";

  s.Schedule(Update("vol_a"));
  s.agg.RunRecounts();
  const std::vector<Received> sent = s.es.Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, refresh) << "before the searches";

  // Interleaved volumes supersede nothing here, and the first recount of vol_a has a newer one
  // behind it; the three come due together, and one refresh, begun after all of them, serves.
  s.Schedule(Update("vol_a"));
  s.Schedule(Update("vol_b"));
  s.Schedule(Update("vol_a"));
  s.agg.RunRecounts();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 2u);
  EXPECT_EQ(s.es.Requests()[4].target, refresh) << "before the batch's searches";

  // A newer recount of the volume for another scanner run writes another summary document:
  // the older one's counts stay, so it must count what its own event wrote; the shared
  // refresh began after both came due.
  s.Schedule(Update("vol_c", 20));
  s.Schedule(Update("vol_c", 21));
  s.agg.RunRecounts();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 3u);
  EXPECT_EQ(s.es.Requests("_update").size(), 6u);
  EXPECT_EQ(logs.Count("level=\"error\""), 0) << logs.Dump();
}

// A due recount waits for the ones scheduled after it, so that they share its refresh, but
// not past the gathering bound while schedules keep coming; once they stop, the last run when
// due. Every refresh comes after the last schedule it serves.
TEST(Recounter, ADueRecountWaitsForLaterOnesToShareTheRefreshWithinABound) {
  RecountStand s;
  Recounter& recounter = s.agg.recounter();
  const auto start = s.agg.Now();
  const auto upserts = [&](const char* id) {
    return s.es.Requests(std::string("insights_volume_summary/_doc/") + id + "_12/_update").size();
  };

  s.Schedule(Update("vol_a"));
  s.agg.Advance(1500ms);
  s.Schedule(Update("vol_b"));
  s.agg.Advance(500ms);
  recounter.RunDue();
  EXPECT_TRUE(s.es.Requests().empty()) << "vol_a is due, but waits for vol_b";
  EXPECT_EQ(recounter.next_due(), start + 3500ms);
  s.agg.Advance(1500ms);
  recounter.RunDue();
  EXPECT_EQ(s.es.Requests("_refresh").size(), 1u);
  EXPECT_EQ(upserts("vol_a"), 1u);
  EXPECT_EQ(upserts("vol_b"), 1u);

  // A schedule every second, each of another volume: vol_c, the first, waits for them up to
  // the bound (10 s past its due time), then every one due by then runs behind one refresh.
  const auto c_at = s.agg.Now();
  s.Schedule(Update("vol_c"));
  const char* others[] = {"vol_d", "vol_e", "vol_f", "vol_g", "vol_h", "vol_i",
                          "vol_j", "vol_k", "vol_l", "vol_m", "vol_n", "vol_o"};
  for (const char* other : others) {
    s.agg.Advance(1s);
    s.Schedule(Update(other));
    recounter.RunDue();
    if (upserts("vol_c") > 0) break;
  }
  EXPECT_EQ(s.agg.Now() - c_at, 12s);
  EXPECT_EQ(upserts("vol_c"), 1u);
  EXPECT_EQ(upserts("vol_m"), 1u) << "due at the same moment";
  EXPECT_EQ(upserts("vol_n"), 0u) << "due later";
  EXPECT_EQ(s.es.Requests("_refresh").size(), 2u);

  // The schedules stop: the rest run when the last comes due, behind one more refresh.
  s.agg.RunRecounts();
  EXPECT_EQ(upserts("vol_n"), 1u);
  EXPECT_EQ(upserts("vol_o"), 1u);
  EXPECT_EQ(s.es.Requests("_refresh").size(), 3u);
  EXPECT_EQ(recounter.size(), 0u);
}

// A recount scheduled after another has run is due later than one waiting before it: the
// recounter asks to be woken again for it, also when the time it had asked for was that of a
// recount superseded since.
TEST(Recounter, ARecountBehindASupersededOneStillRuns) {
  RecountStand s;
  std::vector<std::chrono::steady_clock::time_point> wakes;
  Recounter::Options options;
  options.delay = 2s;
  options.wake_at = [&wakes](std::chrono::steady_clock::time_point t) { wakes.push_back(t); };
  s.agg.get()->recounter = std::make_unique<Recounter>(*s.agg.get(), options);
  DoneLog done;
  s.Schedule(Update("vol_a"), done.For(1));  // the earliest: a wake for it
  s.agg.Advance(1s);
  s.Schedule(Update("vol_b"), done.For(2));  // later: no wake of its own
  s.Schedule(Update("vol_a"), done.For(3));  // supersedes the first, as late as vol_b
  ASSERT_EQ(wakes.size(), 1u);
  // Woken at the first time: nothing is due any more, so it asks again for the next.
  s.agg.Advance(1s);
  s.agg.recounter().RunDue();
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(wakes[1] - wakes[0], 1s);
  s.agg.Advance(1s);
  s.agg.recounter().RunDue();
  EXPECT_EQ(done.Times(2), 1);
  EXPECT_EQ(done.Times(3), 1);
  EXPECT_EQ(done.Times(1), 1);
  EXPECT_EQ(done.Times(2), 1);
}

TEST(Recounter, AlternatingVolumesSupersedeNothing) {
  LogCapture logs;
  RecountStand s;
  DoneLog done;

  // The slot holds one document: when the second A arrives it holds B.
  s.Schedule(Update("vol_a"), done.For(1));
  s.Schedule(Update("vol_b"), done.For(2));
  s.Schedule(Update("vol_a"), done.For(3));
  s.agg.RunRecounts();
  EXPECT_EQ(logs.Count(kSkip), 0);
  EXPECT_EQ(logs.Count(kRecount), 3);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_12/_update").size(), 2u);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_b_12/_update").size(), 1u);
  for (int offset : {1, 2, 3}) EXPECT_EQ(done.Times(offset), 1) << offset;
}

// A recount writes the summary of one scanner run: the next run's recount, scheduled right
// behind it, must leave it to count, under either rule.
TEST(Recounter, ARecountOfAnotherScannerRunSupersedesNothing) {
  for (const Supersession rule : {Supersession::kLast, Supersession::kVolume}) {
    LogCapture logs;
    RecountStand s({}, rule);
    DoneLog done;
    s.Schedule(Update("vol_a", 101), done.For(1));
    s.Schedule(Update("vol_a", 102), done.For(2));
    s.agg.RunRecounts();
    EXPECT_EQ(logs.Count(kSkip), 0);
    EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_101/_update").size(), 1u);
    EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_102/_update").size(), 1u);
    EXPECT_EQ(done.Times(1), 1);
    EXPECT_EQ(done.Times(2), 1);
  }
}

// With per-volume supersession, a document's waiting recount is superseded whatever was
// scheduled in between, and one that has already run no longer stands in the way.
TEST(Recounter, PerVolumeSupersessionSkipsTheWaitingRecountAcrossOthers) {
  LogCapture logs;
  RecountStand s({}, Supersession::kVolume);
  DoneLog done;

  s.Schedule(Update("vol_a"), done.For(1));
  s.Schedule(Update("vol_b"), done.For(2));
  s.Schedule(Update("vol_a"), done.For(3));
  EXPECT_EQ(done.Times(1), 1) << "superseded across vol_b: its event needs nothing more";
  s.agg.RunRecounts();
  EXPECT_EQ(logs.Count(kSkip), 1);
  EXPECT_EQ(logs.Count(kRecount), 2);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_12/_update").size(), 1u);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_b_12/_update").size(), 1u);

  // The last one has run: the next schedule of vol_a finds nothing to supersede, and recounts.
  s.Schedule(Update("vol_a"), done.For(4));
  s.agg.RunRecounts();
  EXPECT_EQ(logs.Count(kSkip), 1);
  EXPECT_EQ(s.es.Requests("insights_volume_summary/_doc/vol_a_12/_update").size(), 2u);
  for (int offset : {1, 2, 3, 4}) EXPECT_EQ(done.Times(offset), 1) << offset;
  EXPECT_EQ(s.agg.Waiting(), 0u) << "every recount that ended has left";
}

// A newer schedule that arrives while the recount is already counting cannot take its event:
// the counting recount marks it itself, and the newer one only its own.
TEST(Recounter, ARecountAlreadyCountingKeepsItsEvent) {
  LogCapture logs;
  RecountStand s;
  DoneLog done;
  const FakeES::Responder answers = Answering({});
  std::atomic<bool> first_search{true};
  s.es.Respond([&](const Received& r) {
    if (r.target.find("_search") != std::string::npos && first_search.exchange(false)) {
      s.Schedule(Update("vol_v"), done.For(2));
    }
    return answers(r);
  });

  s.Schedule(Update("vol_v"), done.For(1));
  s.agg.RunRecounts();
  EXPECT_EQ(done.Times(1), 1);
  EXPECT_EQ(done.Times(2), 1) << "the newer one ran after it";
  EXPECT_EQ(logs.Count(kSkip), 0);
  EXPECT_EQ(logs.Count(kRecount), 2);
}

TEST(Recounter, TheRecountOutcomeDecidesWhetherItsEventIsDone) {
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
    s.Schedule(Update("vol_v"), done.For(7));
    s.agg.RunRecounts();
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

TEST(Recounter, CountsDropTheirFractionAndNeverGoBelowZero) {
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
    s.Schedule(Update("vol_v", 12, 3));
    s.agg.RunRecounts();
    const std::vector<Received> upserts =
        s.es.Requests("insights_volume_summary/_doc/vol_v_12/_update");
    ASSERT_EQ(upserts.size(), 1u);
    EXPECT_EQ(upserts[0].body,
              std::string(R"({"doc" : {"volumeID":"vol_v","serverName":"s","volumeName":"n",)"
                          R"("poolName":"p",)") +
                  c.want + R"("scannerrunid":12,"runid":3},"doc_as_upsert" : true})");
  }
}

// A recount that fails in a way that may pass waits again, off the thread, while the others
// run; one that outlasts the bound sends its event to the dead letters; a stop drops what is
// left, and its events stay undone.
TEST(Recounter, FailuresWaitAgainOutlastingOnesGoToTheDeadLettersAndAStopLeavesTheRest) {
  LogCapture logs;
  RecountStand s;
  Aggregator& agg = *s.agg.get();
  agg.retry = {true, 100ms, 400ms, 10s};
  std::atomic<int> pending{0};
  agg.on_recount_pending = [&pending](int delta, std::size_t) { pending += delta; };
  std::vector<bool> writes;
  agg.on_write = [&writes](bool ok) { writes.push_back(ok); };
  std::vector<std::string> letters;
  const FakeES::Responder answers = Answering({});
  std::atomic<int> down_left{2};
  s.es.Respond([&](const Received& r) {
    // vol_bad's upsert conflicts, for ever; vol_down's store is away for two attempts.
    if (r.target.find("vol_bad_12/_update") != std::string::npos) return Reply{409, "{}"};
    if (r.body.find("vol_down") != std::string::npos && down_left.fetch_sub(1) > 0) {
      return Reply{503, "{}"};
    }
    return answers(r);
  });
  DoneLog done;
  auto letter = [&letters](std::string_view reason, int status) {
    letters.push_back(std::string(reason) + " / " + std::to_string(status));
    return true;
  };
  s.agg.recounter().Schedule(Update("vol_bad"), done.For(1), letter);
  s.Schedule(Update("vol_down"), done.For(2));
  s.Schedule(Update("vol_ok"), done.For(3));
  EXPECT_EQ(pending.load(), 3);
  s.agg.RunRecounts();
  EXPECT_EQ(done.Times(2), 1) << "written once the store came back";
  EXPECT_EQ(done.Times(3), 1);
  EXPECT_EQ(done.Times(1), 1) << "in the dead letters";
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_NE(letters[0].find("The volume stat update of vol_bad kept failing"), std::string::npos)
      << letters[0];
  EXPECT_NE(letters[0].find(" / 409"), std::string::npos);
  EXPECT_GE(logs.Count({"level=\"warning\"", "Retrying the volume stat update of vol_down"}), 1);
  EXPECT_EQ(pending.load(), 0);
  EXPECT_EQ(writes.back(), true);

  // A stop leaves the waiting ones undone: their events are delivered again.
  s.Schedule(Update("vol_x"), done.For(4));
  s.Schedule(Update("vol_y"), done.For(5));
  EXPECT_EQ(s.agg.recounter().Stop(), 2u);
  s.Schedule(Update("vol_z"), done.For(6));
  s.agg.RunRecounts();
  for (int offset : {4, 5, 6}) EXPECT_EQ(done.Times(offset), 0) << offset;
  EXPECT_EQ(pending.load(), 0);
  EXPECT_EQ(s.agg.Waiting(), 0u);
}

// The recounter's own thread runs each recount once it is due, and a stop drops the ones not
// yet due, leaving their events undone.
TEST(Recounter, ItsThreadRunsRecountsWhenDueAndAStopDropsTheRest) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received& r) {
    if (r.target.find("insights_volume_summary/_doc/_search") != std::string::npos) {
      return Reply{200, R"({"aggregations":{"latest":{"hits":{"total":1,"hits":[{"_source":)"
                        R"({"volumeID":"vol_a","runid":1,"is_incremental":false}}]}}}})"};
    }
    if (r.target.find("insights_file_info/_doc/_search") != std::string::npos) {
      return Reply{200, R"({"hits":{"total":1},"aggregations":{"usedsize":{"value":1}}})"};
    }
    return Reply{200, R"({"_id":"x","result":"updated","_shards":{"failed":0}})"};
  });
  auto client = ClientOf(es.host());
  Aggregator aggregator(*client);
  std::atomic<int> done{0};
  Recounter::Options soon;
  soon.delay = 20ms;
  {
    Recounter recounter(aggregator, soon);
    VolMetadataUpdate update;
    update.ID = "vol_a";
    recounter.Schedule(update, [&done] { ++done; });
    recounter.Schedule(update, [&done] { ++done; });  // supersedes the first
    for (int i = 0; i < 400 && done.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(recounter.size(), 0u);
  }
  Recounter::Options later;
  later.delay = 1h;
  Recounter recounter(aggregator, later);
  VolMetadataUpdate update;
  update.ID = "vol_b";
  recounter.Schedule(update, [&done] { ++done; });
  EXPECT_EQ(recounter.Stop(), 1u);
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(es.Requests("vol_a_0/_update").size(), 1u);
  EXPECT_EQ(logs.Count("level=\"error\""), 0) << logs.Dump();
}

}  // namespace
}  // namespace agg::aggregation
