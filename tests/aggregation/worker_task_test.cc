// The dispatch of consumed events and the rules that decide whether an event is marked done or
// left for delivery again, against a stand-in Elasticsearch that answers as each case needs.

#include "aggregation/worker_task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace agg::aggregation {
namespace {

using testing::ClientOf;
using testing::DeadHost;
using testing::FakeES;
using testing::LogCapture;
using testing::ManualAggregator;
using testing::Received;
using testing::Reply;

constexpr const char* kUpserted =
    R"({"_index":"i","_type":"_doc","_id":"x","_version":1,"result":"created",)"
    R"("_shards":{"total":2,"successful":1,"failed":0}})";
constexpr const char* kInvalid =
    R"({"error":{"root_cause":[{"type":"mapper_parsing_exception","reason":"failed to parse"}],)"
    R"("type":"mapper_parsing_exception","reason":"failed to parse"},"status":400})";
constexpr const char* kBusy =
    R"({"error":{"root_cause":[{"type":"es_rejected_execution_exception","reason":"queue full"}],)"
    R"("type":"es_rejected_execution_exception","reason":"queue full"},"status":429})";

TEST(Dispatch, KeysThatNameNoEventTypeAreMarkedDoneWithoutAnyRequest) {
  LogCapture logs;
  FakeES es;
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);
  const char* keys[] = {"VolumeSummary", "volumeSummary ", "fileinfo", "", "other"};
  std::int64_t offset = 100;
  for (const char* key : keys) {
    SCOPED_TRACE(std::string("key \"") + key + "\"");
    EXPECT_EQ(agg.Run(key, "not json at all", offset), 1);
    EXPECT_EQ(logs.Count({"level=\"debug\"", "Processed " + std::string(key) +
                                                 " request successfully, commiting offset " +
                                                 std::to_string(offset)}),
              1);
    ++offset;
  }
  EXPECT_TRUE(es.Requests().empty());
  EXPECT_TRUE(agg.TakeQueued().empty());
}

TEST(Dispatch, FailuresThatRepeatAreMarkedDoneFailuresThatMayPassAreNot) {
  struct Case {
    const char* name;
    const char* key;
    const char* payload;
    Reply reply;  // to every request but the host probe
    bool unreachable;
    int want_done;
    std::vector<const char*> want_lines;  // each found in one line
  };
  const char* summary = R"({"volumeID":"v","scannerrunid":7,"volumeName":"n"})";
  const char* chunk = R"({"volumeID":"v","chunkNo":1,"files":[{"fileid":"f1","volid":"v"}]})";
  const char* status = R"({"volumeID":"v","scannerrunid":5,"status":"running"})";
  const char* update = R"({"scannerrunid":5,"status":"completed","endTime":9})";
  const std::vector<Case> cases = {
      {"volume summary with a quoted number",
       "volumeSummary",
       R"({"volumeID":"v","files":"12"})",
       {},
       false,
       1,
       {"level=\"error\" msg=\"[Error unmarshalling volume summary JSON]\"",
        "[ErrESUpdateFailed: Error unmarshalling volume summary JSON, ",
        "Skipping volumeSummary request at offset 1"}},
      {"file chunk with a fraction",
       "fileInfo",
       R"({"volumeID":"v","files":[{"size":1.5}]})",
       {},
       false,
       1,
       {"level=\"error\" msg=\"[Error unmarshalling file info JSON]\""}},
      {"status that is no object",
       "status",
       "[]",
       {},
       false,
       1,
       {"level=\"debug\" msg=\"[Error unmarshalling status summary JSON]\""}},
      {"status update with a negative run",
       "statusUpdate",
       R"({"scannerrunid":-1})",
       {},
       false,
       1,
       {"level=\"debug\" msg=\"[Error unmarshalling status summary JSON]\""}},
      {"volume summary refused as invalid",
       "volumeSummary",
       summary,
       {400, kInvalid},
       false,
       1,
       {"msg=\"[Error upserting volume summary JSON]\"", "Skipping volumeSummary request"}},
      {"status refused as invalid",
       "status",
       status,
       {400, kInvalid},
       false,
       1,
       {"msg=\"[Error upserting Status Summary]\""}},
      {"file chunk refused as a whole",
       "fileInfo",
       chunk,
       {400, kInvalid},
       false,
       1,
       {"Error bulk upserting file info: Request to elastic search failed with status: Bad "
        "Request and code: 400"}},
      {"volume summary while Elasticsearch is too busy",
       "volumeSummary",
       summary,
       {429, kBusy},
       false,
       0,
       {"msg=\"[Error upserting volume summary JSON]\"",
        "Leaving volumeSummary request at offset 1 for redelivery"}},
      {"volume summary on a server error",
       "volumeSummary",
       summary,
       {503, "{}"},
       false,
       0,
       {"Leaving volumeSummary request"}},
      {"status update on a server error",
       "statusUpdate",
       update,
       {500, "{}"},
       false,
       0,
       {"msg=\"[Error updating Status Summary]\"", "Leaving statusUpdate request"}},
      {"file chunk failed as a whole",
       "fileInfo",
       chunk,
       {503, "{}"},
       false,
       0,
       {"Error bulk upserting file info", "Leaving fileInfo request"}},
      {"file chunk with one record Elasticsearch was too busy for",
       "fileInfo",
       chunk,
       {200, R"({"took":1,"errors":true,"items":[{"update":{"_index":"insights_file_info",)"
             R"("_type":"_doc","_id":"f1","status":429,"error":{"type":)"
             R"("es_rejected_execution_exception","reason":"queue full"}}}]})"},
       false,
       0,
       {"1 file records could not be written for now, first: 429 f1: "
        "es_rejected_execution_exception: queue full",
        "Leaving fileInfo request"}},
      {"volume summary without a reachable host",
       "volumeSummary",
       summary,
       {},
       true,
       0,
       {"Unable to get elasticsearch host URI", "Leaving volumeSummary request"}},
      {"status update without a reachable host",
       "statusUpdate",
       update,
       {},
       true,
       0,
       {"Leaving statusUpdate request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeES es;
    es.Respond([&c](const Received&) { return c.reply; });
    auto client = ClientOf(c.unreachable ? DeadHost() : es.host());
    ManualAggregator agg(*client);

    EXPECT_EQ(agg.Run(c.key, c.payload), c.want_done);
    for (const char* line : c.want_lines) EXPECT_GE(logs.Count(line), 1) << line;
    EXPECT_EQ(logs.Count("commiting offset"), 0) << "a failure is never reported as processed";
    EXPECT_TRUE(agg.TakeQueued().empty()) << "no recount after a failure";
  }
}

// A successful file chunk: one bulk request, "Create" records as create lines and every
// other record as an upsert; the event is marked done by the recount it scheduled.
TEST(FileChunk, IsMarkedDoneByTheRecountItScheduled) {
  LogCapture logs;
  FakeES es;
  es.Respond([](const Received& r) -> Reply {
    if (r.target == "/_bulk") {
      return {200, R"({"took":3,"errors":true,"items":[)"
                   R"({"create":{"_id":"f1","status":409,"error":{"type":)"
                   R"("version_conflict_engine_exception","reason":"exists"}}},)"
                   R"({"update":{"_id":"f2","status":400,"error":{"type":)"
                   R"("mapper_parsing_exception","reason":"bad size"}}},)"
                   R"({"update":{"_id":"f3","status":200,"result":"updated"}}]})"};
    }
    if (r.target.find("insights_volume_summary/_doc/_search") != std::string::npos) {
      return {200,
              R"({"aggregations":{"latest":{"hits":{"total":2,"hits":[{"_source":)"
              R"({"volumeID":"vol_v","serverName":"srv","volumeName":"name","poolName":"pool",)"
              R"("runid":3,"scannerrunid":9,"is_incremental":false}}]}}}})"};
    }
    if (r.target.find("insights_file_info/_doc/_search") != std::string::npos) {
      return {200, R"({"hits":{"total":2},"aggregations":{"usedsize":{"value":30.0}}})"};
    }
    return {200, kUpserted};
  });
  auto client = ClientOf(es.host());
  ManualAggregator agg(*client);

  // The first record has no file ID: it is skipped, but still gives the run numbers.
  const char* chunk =
      R"({"volumeID":"v","chunkNo":4,"files":[)"
      R"({"volid":"v","scannerrunid":12,"runid":3,"action":"Create","fileName":"nameless"},)"
      R"({"volid":"v","action":"Delete"},)"
      R"({"fileid":"f1","volid":"v","action":"Create","size":10},)"
      R"({"fileid":"f2","volid":"v","size":-1},)"
      R"({"fileid":"f3","volid":"","action":"Delete","size":20}]})";
  EXPECT_EQ(agg.Run("fileInfo", chunk, 42), 0) << "done only once the recount has run";
  EXPECT_EQ(logs.Count({"level=\"info\"", "Processing the file chunk : 4 in volume : vol_v"}), 1);
  EXPECT_EQ(logs.Count({"level=\"info\"",
                        "FileID is missing!!! couldn't update : {EFLID:[0 0 0] "
                        "FileID: ParentID: VolumeID:vol_v LastFullRunID:0 "
                        "ScannerRunID:12 RunID:3 Name:nameless"}),
            1)
      << logs.Dump();
  EXPECT_EQ(logs.Count("FileID is missing"), 1) << "a nameless Delete is skipped silently";
  EXPECT_EQ(logs.Count({"level=\"error\"",
                        "1 file records of chunk 4 in volume vol_v were "
                        "rejected, first: f2: mapper_parsing_exception: bad "
                        "size"}),
            1)
      << logs.Dump();
  EXPECT_EQ(logs.Count("Processed fileInfo request successfully, commiting offset 42"), 1);

  const std::vector<Received> bulks = es.Requests("/_bulk");
  ASSERT_EQ(bulks.size(), 1u);
  EXPECT_EQ(bulks[0].body,
            R"({"create":{"_index":"insights_file_info","_type":"_doc","_id":"f1"}})"
            "\n"
            R"({"efl_id":[0,0,0],"fileid":"f1","volid":"vol_v","size":10,"action":"Create"})"
            "\n"
            R"({"update":{"_index":"insights_file_info","_type":"_doc","_id":"f2"}})"
            "\n"
            R"({"doc" : {"efl_id":[0,0,0],"fileid":"f2","volid":"vol_v","size":-1},)"
            R"("doc_as_upsert" : true})"
            "\n"
            R"({"update":{"_index":"insights_file_info","_type":"_doc","_id":"f3"}})"
            "\n"
            R"({"doc" : {"efl_id":[0,0,0],"fileid":"f3","size":20,"action":"Delete"},)"
            R"("doc_as_upsert" : true})"
            "\n");

  std::vector<std::shared_ptr<VolUpdateTask>> recounts = agg.TakeQueued();
  ASSERT_EQ(recounts.size(), 1u);
  EXPECT_EQ(recounts[0]->volUpdate.ID, "vol_v");
  EXPECT_EQ(recounts[0]->volUpdate.ScannerRunID, 12u);
  EXPECT_EQ(recounts[0]->volUpdate.RunID, 3u);
  recounts[0]->Execute();
  EXPECT_EQ(agg.done().Times(42), 1);

  const std::vector<Received> upserts =
      es.Requests("insights_volume_summary/_doc/vol_v_12/_update");
  ASSERT_EQ(upserts.size(), 1u);
  EXPECT_EQ(upserts[0].body,
            R"({"doc" : {"volumeID":"vol_v","serverName":"srv","volumeName":"name",)"
            R"("poolName":"pool","files":2,"usedSize":30,"scannerrunid":12,"runid":3},)"
            R"("doc_as_upsert" : true})");
  const std::vector<Received> counts = es.Requests("insights_file_info/_doc/_search");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_NE(counts[0].body.find(R"({"term":{"lastfullrunid":3}})"), std::string::npos)
      << "counts within the latest full run: " << counts[0].body;
}

TEST(FileChunk, WithNothingToWriteSendsNothingAndIsDone) {
  const char* chunks[] = {
      R"({"volumeID":"v","chunkNo":1,"files":[]})",
      R"({"volumeID":"v","chunkNo":2})",
      R"({"volumeID":"v","chunkNo":3,"files":[{"volid":"v","action":"Delete"},{"size":3}]})",
  };
  for (const char* chunk : chunks) {
    SCOPED_TRACE(chunk);
    LogCapture logs;
    FakeES es;
    auto client = ClientOf(es.host());
    ManualAggregator agg(*client);
    EXPECT_EQ(agg.Run("fileInfo", chunk), 1);
    EXPECT_TRUE(es.Requests().empty()) << "an empty bulk request would only be refused";
    EXPECT_TRUE(agg.TakeQueued().empty()) << "nothing written, nothing to recount";
    EXPECT_EQ(logs.Count({"level=\"info\"", "nothing to write"}), 1) << logs.Dump();
  }
}

TEST(Status, OnlyCompletedSchedulesARecountWhichThenMarksTheEventDone) {
  struct Case {
    const char* status;
    bool recount;
  };
  const Case cases[] = {
      {"completed", true}, {"Completed", false}, {"running", false}, {"completed ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LogCapture logs;
    FakeES es;
    es.Respond([](const Received&) { return Reply{200, kUpserted}; });
    auto client = ClientOf(es.host());
    ManualAggregator agg(*client);
    const std::string payload = std::string(R"({"volumeID":"abc","scannerrunid":5,"runid":2,)") +
                                R"("agentName":"a1","status":")" + c.status + R"("})";

    EXPECT_EQ(agg.Run("status", payload, 9), c.recount ? 0 : 1);
    EXPECT_EQ(logs.Count({"level=\"info\"", "Sending status summary of vol_abc_5 to elastic"}), 1);
    const std::vector<Received> upserts = es.Requests("insights_status_summary/_doc/vol_abc_5");
    ASSERT_EQ(upserts.size(), 1u);
    EXPECT_NE(upserts[0].body.find(R"("volumeID":"vol_abc")"), std::string::npos);
    std::vector<std::shared_ptr<VolUpdateTask>> recounts = agg.TakeQueued();
    ASSERT_EQ(recounts.size(), c.recount ? 1u : 0u);
    if (c.recount) {
      EXPECT_EQ(recounts[0]->volUpdate.ID, "vol_abc");
      EXPECT_EQ(recounts[0]->volUpdate.ScannerRunID, 5u);
      EXPECT_EQ(recounts[0]->volUpdate.RunID, 2u);
      // No full run is stored: the recount cannot count, which will never change by waiting,
      // so the event is done all the same.
      es.Respond([](const Received&) {
        return Reply{200, R"({"aggregations":{"latest":{"hits":{"total":0,"hits":[]}}}})"};
      });
      recounts[0]->Execute();
      EXPECT_EQ(agg.done().Times(9), 1);
    }
  }
}

}  // namespace
}  // namespace agg::aggregation
