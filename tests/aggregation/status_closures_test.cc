// The requests the status events send when the topic is read by a group over several
// partitions, and the ones they never send otherwise, against a stand-in Elasticsearch.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "aggregation/documents.h"
#include "aggregation/indices.h"
#include "test_support.h"

namespace agg::aggregation {
namespace {

using testing::ClientOf;
using testing::FakeES;
using testing::LogCapture;
using testing::ManualAggregator;
using testing::Received;
using testing::Reply;

constexpr const char* kRunning =
    R"({"agentName":"a1","volumeID":"v","scannerrunid":5,"status":"running"})";
constexpr const char* kQueued =
    R"({"agentName":"a1","volumeID":"v","scannerrunid":5,"status":"queued"})";
constexpr const char* kUpdate =
    R"({"agentName":"a1","scannerrunid":5,"status":"completed","endTime":9,"description":"d"})";
constexpr const char* kNoClosure =
    R"({"docs":[{"_index":"insights_status_closures","_type":"_doc","_id":"5_a1","found":false},)"
    R"({"_index":"insights_status_closures","_type":"_doc","_id":"5_","found":false}]})";
// The run closed for a1, and for every agent by another update.
constexpr const char* kBothClosures =
    R"({"docs":[{"_id":"5_a1","found":true,"_source":{"agentName":"a1","scannerrunid":5,)"
    R"("endTime":7,"status":"failed","description":"mine"}},)"
    R"({"_id":"5_","found":true,"_source":{"agentName":"","scannerrunid":5,"endTime":8,)"
    R"("status":"completed","description":"all"}}]})";
constexpr const char* kRunClosure =
    R"({"docs":[{"_id":"5_a1","found":false},{"_id":"5_","found":true,"_source":)"
    R"({"agentName":"","scannerrunid":5,"endTime":8,"status":"completed","description":"all"}}]})";

constexpr std::string_view kUpsert = "POST /insights_status_summary/_doc/vol_v_5/_update";
constexpr std::string_view kRefresh = "POST /insights_status_summary/_refresh";
constexpr std::string_view kUpdateByQuery =
    "POST /insights_status_summary/_doc/_update_by_query?conflicts=proceed";
constexpr std::string_view kRecord =
    "POST /insights_status_closures/_doc/5_a1/_update?retry_on_conflict=3";
constexpr std::string_view kMget = "POST /insights_status_closures/_doc/_mget?realtime=true";
constexpr std::string_view kClose =
    "POST /insights_status_summary/_doc/vol_v_5/_update?retry_on_conflict=3";

std::vector<std::string> Lines(const std::vector<Received>& received) {
  std::vector<std::string> out;
  for (const Received& r : received) out.push_back(r.method + " " + r.target);
  return out;
}

// Answers the multi-get with `mget` and every other request as a success.
void AnswerLookups(FakeES& es, std::string mget) {
  es.Respond([mget = std::move(mget)](const Received& r) {
    if (r.target.find("_mget") != std::string::npos) return Reply{200, mget};
    return Reply{200, R"({"result":"updated","updated":1,"failures":[]})"};
  });
}

// Every request of a status event, in order: the default mode sends only what one partition
// needs; the group mode records the closure before the update by query, and looks it up after
// the upsert of an open status only.
TEST(StatusAcrossPartitions, TheRequestsOfEachMode) {
  struct Case {
    const char* name;
    bool group;
    const char* key;
    const char* payload;
    const char* mget_answer;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"default status", false, "status", kRunning, kRunClosure, {kUpsert}},
      {"default update", false, "statusUpdate", kUpdate, kRunClosure, {kRefresh, kUpdateByQuery}},
      {"group update", true, "statusUpdate", kUpdate, "", {kRecord, kRefresh, kUpdateByQuery}},
      {"group status of an open run", true, "status", kRunning, kNoClosure, {kUpsert, kMget}},
      {"group queued status of a closed run",
       true,
       "status",
       kQueued,
       kRunClosure,
       {kUpsert, kMget, kClose}},
      {"group status in another state",
       true,
       "status",
       R"({"agentName":"a1","volumeID":"v","scannerrunid":5,"status":"paused"})",
       kRunClosure,
       {kUpsert}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeES es;
    AnswerLookups(es, c.mget_answer);
    auto client = ClientOf(es.host());
    ManualAggregator agg(*client);
    agg.get()->cross_partition_status = c.group;
    EXPECT_EQ(agg.Run(c.key, c.payload), 1);
    const std::vector<Received> got = es.Requests();
    EXPECT_EQ(Lines(got), std::vector<std::string>(c.want.begin(), c.want.end()));
    EXPECT_EQ(logs.Count("level=\"error\""), 0) << logs.Dump();
    if (c.want.front() == kRecord) {
      // The update itself, created when missing and otherwise left as the first update made it.
      EXPECT_EQ(got.front().body,
                R"({"script":{"lang":"painless","source":"ctx.op = 'none'"},"upsert":)"
                R"({"agentName":"a1","scannerrunid":5,"endTime":9,"status":"completed",)"
                R"("description":"d"}})");
    }
  }
}

// A late open status is closed with the record that applies to it, the agent's own before the
// run's, in the store's dialect, and only while it is still open.
TEST(StatusAcrossPartitions, ALateStatusTakesTheRecordThatAppliesToIt) {
  struct Case {
    const char* name;
    es::APIDialect dialect;
    const char* mget_answer;
    std::string_view mget;
    std::string_view close;
    const char* params;
  };
  const Case cases[] = {
      {"the agent's record", es::APIDialect::kTyped, kBothClosures, kMget, kClose,
       R"("params":{"endTime":7,"status":"failed","description":"mine"})"},
      {"the run's record", es::APIDialect::kTyped, kRunClosure, kMget, kClose,
       R"("params":{"endTime":8,"status":"completed","description":"all"})"},
      {"typeless", es::APIDialect::kTypeless, kRunClosure,
       "POST /insights_status_closures/_mget?realtime=true",
       "POST /insights_status_summary/_update/vol_v_5?retry_on_conflict=3",
       R"("params":{"endTime":8,"status":"completed","description":"all"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeES es;
    AnswerLookups(es, c.mget_answer);
    auto client = ClientOf(es.host(), c.dialect);
    ManualAggregator agg(*client);
    agg.get()->cross_partition_status = true;
    EXPECT_EQ(agg.Run("status", kRunning), 1);
    const std::vector<Received> got = es.Requests();
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(Lines(got));
    EXPECT_EQ(got[1].method + " " + got[1].target, c.mget);
    EXPECT_EQ(got[1].body, R"({"ids":["5_a1","5_"]})");
    EXPECT_EQ(got[2].method + " " + got[2].target, c.close);
    EXPECT_NE(got[2].body.find(c.params), std::string::npos) << got[2].body;
    EXPECT_NE(got[2].body.find("if (ctx._source.status == 'running' || ctx._source.status == "
                               "'queued')"),
              std::string::npos)
        << got[2].body;
    EXPECT_NE(got[2].body.find("ctx.op = 'none'"), std::string::npos) << got[2].body;
    EXPECT_EQ(logs.Count({"level=\"info\"", "Status summary vol_v_5 came after the update"}), 1)
        << logs.Dump();
  }

  // A closure index that is not there holds no closure: the status stays as it is.
  {
    FakeES es;
    AnswerLookups(es, R"({"docs":[{"_id":"5_a1","error":{"type":"index_not_found_exception"}},)"
                      R"({"_id":"5_","error":{"type":"index_not_found_exception"}}]})");
    auto client = ClientOf(es.host());
    ManualAggregator agg(*client);
    agg.get()->cross_partition_status = true;
    EXPECT_EQ(agg.Run("status", kRunning), 1);
    EXPECT_EQ(Lines(es.Requests()),
              (std::vector<std::string>{std::string(kUpsert), std::string(kMget)}));
  }

  // Without an agent name there is one record to look for.
  FakeES es;
  AnswerLookups(es, kNoClosure);
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  agg.get()->cross_partition_status = true;
  EXPECT_EQ(agg.Run("status", R"({"volumeID":"v","scannerrunid":5,"status":"running"})"), 1);
  const std::vector<Received> lookups = es.Requests("_mget");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].body, R"({"ids":["5_"]})");
}

// How the new requests fail: a store that is away leaves the event for delivery again; an
// answer that cannot be read is the event's own failure. What follows a failed request is not
// sent.
TEST(StatusAcrossPartitions, Failures) {
  struct Case {
    const char* name;
    const char* key;
    const char* payload;
    std::string_view failing;  // the first request answered with `reply`
    Reply reply;
    int want_done;
    std::vector<std::string_view> want;
    const char* want_log;
  };
  const Case cases[] = {
      {"recording while the store is away",
       "statusUpdate",
       kUpdate,
       kRecord,
       {503, "{}"},
       0,
       {kRecord},
       "Error recording the closure of the scanner run"},
      {"looking up while the store is away",
       "status",
       kRunning,
       kMget,
       {503, "{}"},
       0,
       {kUpsert, kMget},
       "Error looking up the closure of the scanner run"},
      {"a lookup that reports a failed document",
       "status",
       kRunning,
       kMget,
       {200, R"({"docs":[{"_id":"5_a1","error":{"type":"shard_not_available_exception"}}]})"},
       1,
       {kUpsert, kMget},
       "Error looking up the closure of the scanner run"},
      {"closing while the store is away",
       "status",
       kRunning,
       kClose,
       {503, "{}"},
       0,
       {kUpsert, kMget, kClose},
       "Error closing Status Summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeES es;
    const std::string failing(c.failing);
    es.Respond([&](const Received& r) {
      if (r.method + " " + r.target == failing) return c.reply;
      if (r.target.find("_mget") != std::string::npos) return Reply{200, kRunClosure};
      return Reply{200, R"({"result":"updated","updated":1,"failures":[]})"};
    });
    auto client = ClientOf(es.host());
    ManualAggregator agg(*client);
    agg.get()->cross_partition_status = true;
    EXPECT_EQ(agg.Run(c.key, c.payload), c.want_done);
    EXPECT_EQ(Lines(es.Requests()), std::vector<std::string>(c.want.begin(), c.want.end()));
    EXPECT_EQ(logs.Count({"level=\"error\"", "msg=\"[" + std::string(c.want_log) + "]\""}), 1)
        << logs.Dump();
  }
}

// The closure index is made at start-up with the others, last, and only in the group mode.
TEST(StatusAcrossPartitions, TheClosureIndexIsCreatedOnlyInTheGroupMode) {
  for (const bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "default");
    FakeES es;
    es.Respond([](const Received& r) { return Reply{r.method == "HEAD" ? 404 : 200, "{}"}; });
    auto client = ClientOf(es.host());
    ASSERT_TRUE(CreateIndices(*client, group));
    const std::vector<Received> created = es.Requests("insights_status_closures");
    if (!group) {
      EXPECT_TRUE(created.empty());
      continue;
    }
    ASSERT_EQ(Lines(created), (std::vector<std::string>{"HEAD /insights_status_closures",
                                                        "PUT /insights_status_closures"}));
    EXPECT_EQ(created[1].body, StatusClosureMapping(es::APIDialect::kTyped));
    EXPECT_EQ(es.Requests().back().target, "/insights_status_closures");
  }
}

}  // namespace
}  // namespace agg::aggregation
