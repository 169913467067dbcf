// The event handlers and the volume recount against the local stack's real Elasticsearch node.
//
// The handlers write to the service's fixed indices, which other suites may use at the same
// time: every test works on volume, file and agent names of its own (a random prefix) and on
// random scanner runs, deletes its documents when it ends, and never deletes an index.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aggregation/documents.h"
#include "aggregation/indices.h"
#include "kit/stack_env.h"
#include "test_support.h"

namespace agg::aggregation {
namespace {

namespace fs = std::filesystem;
using testing::ClientOf;
using testing::DeadHost;
using testing::LogCapture;
using testing::ManualAggregator;

// Any request, for what the service itself never asks (reading documents back, refreshing,
// cleaning up).
struct RawRequest final : es::ESRequest {
  RawRequest(std::string m, std::string p, std::string b = "")
      : method(std::move(m)), path(std::move(p)), body(std::move(b)) {}
  std::string method;
  std::string path;  // escaped already, may hold a query after "?"
  std::string body;
  std::string Body() override { return body; }
  std::string_view Method() const override { return method; }
  void SetURIPath(es::URL& uri) const override {
    const std::size_t q = path.find('?');
    uri.Path = path.substr(0, q);
    if (q != std::string::npos) uri.RawQuery = path.substr(q + 1);
  }
};

std::string HostOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

// The JSON text of `v` with the members of every object in key order: a script that updates a
// document may store its members in another order.
void WriteSorted(const rapidjson::Value& v, rapidjson::Writer<rapidjson::StringBuffer>& w) {
  if (v.IsObject()) {
    std::vector<const rapidjson::Value::Member*> members;
    for (const auto& m : v.GetObject()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->name.GetString()) < std::string_view(b->name.GetString());
    });
    w.StartObject();
    for (const auto* m : members) {
      w.Key(m->name.GetString());
      WriteSorted(m->value, w);
    }
    w.EndObject();
  } else if (v.IsArray()) {
    w.StartArray();
    for (const auto& e : v.GetArray()) WriteSorted(e, w);
    w.EndArray();
  } else {
    v.Accept(w);
  }
}
std::string Canonical(const rapidjson::Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  WriteSorted(v, w);
  return buf.GetString();
}
std::string Canonical(const std::string& json) {
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  return doc.HasParseError() ? "<invalid JSON: " + json + ">" : Canonical(doc);
}

class HandlersStack : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env_.ok()) << env_.error();
    client_ = ClientOf(HostOf(env_.Get("STACK_ES_HTTP")), std::nullopt);
    ASSERT_TRUE(client_->SetESURIHost());
    // Another suite may create an index at the same moment: the loser's creation is refused,
    // and a second call then finds it.
    if (!CreateIndices(*client_)) {
      ASSERT_TRUE(CreateIndices(*client_));
    }
    // A creation that lost such a race logs the server's refusal; that is not the test's own.
    logs_.Clear();
    std::random_device rd;
    std::mt19937_64 rng((std::uint64_t{rd()} << 32) | rd());
    prefix_ = "aggt" + std::to_string(rng() % 1000000000000ULL);
    run_ = static_cast<std::uint32_t>(100000 + rng() % 4000000000ULL);
    agg_ = std::make_unique<ManualAggregator>(*client_);
  }

  void TearDown() override {
    if (!client_ || prefix_.empty()) return;
    // A delete by query only sees what a refresh has made searchable.
    RawRequest refresh(
        "POST", "insights_volume_summary,insights_file_info,insights_status_summary/_refresh");
    EXPECT_TRUE(client_->Exec(refresh).ok());
    const std::string by_volume = R"({"query":{"prefix":{"volumeID":"vol_)" + prefix_ + R"("}}})";
    const std::string by_file = R"({"query":{"bool":{"should":[{"prefix":{"volid":"vol_)" +
                                prefix_ + R"("}},{"prefix":{"fileid":")" + prefix_ + R"("}}]}}})";
    for (const auto& [index, query] : {std::pair{"insights_volume_summary", by_volume},
                                       std::pair{"insights_status_summary", by_volume},
                                       std::pair{"insights_file_info", by_file}}) {
      RawRequest clean(
          "POST", std::string(index) + "/_delete_by_query?conflicts=proceed&refresh=true", query);
      EXPECT_TRUE(client_->Exec(clean).ok()) << index;
    }
  }

  // A volume (as a scanner names it) or file name of this test.
  std::string Name(std::string_view what) const { return prefix_ + "_" + std::string(what); }

  void Refresh() {
    RawRequest refresh("POST", "insights_volume_summary,insights_file_info/_refresh");
    ASSERT_TRUE(client_->Exec(refresh).ok());
  }

  // The stored document, or nullopt when there is none.
  std::optional<rapidjson::Document> Get(std::string_view index, const std::string& id) {
    RawRequest get("GET", std::string(index) + "/_doc/" + es::EscapePathSegment(id));
    es::ExecResult got = client_->Exec(get);
    if (!got.ok()) return std::nullopt;
    rapidjson::Document doc;
    doc.Parse(got.body.c_str());
    if (doc.HasParseError() || !doc.HasMember("_source")) return std::nullopt;
    rapidjson::Document source;
    source.CopyFrom(doc["_source"], source.GetAllocator());
    return source;
  }
  std::string GetText(std::string_view index, const std::string& id) {
    std::optional<rapidjson::Document> doc = Get(index, id);
    return doc ? Canonical(*doc) : "<none>";
  }

  // The payload of a volume summary of this test's volume `volume`.
  std::string Summary(const std::string& volume, std::uint32_t scanner_run, std::uint32_t run,
                      bool incremental, const std::string& names) {
    return R"({"volumeID":")" + volume + R"(","serverName":"srv-)" + names +
           R"(","volumeName":"vol-)" + names + R"(","poolName":"pool-)" + names +
           R"(","files":999,"size":1000,"usedSize":998,"is_incremental":)" +
           (incremental ? "true" : "false") + R"(,"scannerrunid":)" + std::to_string(scanner_run) +
           R"(,"runid":)" + std::to_string(run) + "}";
  }

  // First, so that nothing logs before the capture is set up.
  LogCapture logs_{"debug"};
  agg::testing::StackEnv env_;
  std::unique_ptr<es::ElasticSearch> client_;
  std::string prefix_;
  std::uint32_t run_ = 0;  // a scanner run no other test uses
  std::unique_ptr<ManualAggregator> agg_;
};

// The recount counts the volume's live files of its latest full run: not directories, not
// "Delete" records, not files of an older full run or of an incremental run; files without
// lastfullrunid count. It writes the summary of the scheduling run, with the names of the
// latest full run, and only then marks the chunk done.
TEST_F(HandlersStack, RecountCountsTheLiveFilesOfTheLatestFullRun) {
  const std::string v = Name("v");
  const std::string w = Name("w");
  ASSERT_EQ(agg_->Run("volumeSummary", Summary(v, 20, 2, false, "old")), 1);
  ASSERT_EQ(agg_->Run("volumeSummary", Summary(v, 30, 3, false, "new")), 1);
  ASSERT_EQ(agg_->Run("volumeSummary", Summary(v, 50, 5, true, "incr")), 1);
  ASSERT_EQ(agg_->Run("volumeSummary", Summary(w, 90, 9, false, "w")), 1);

  auto file = [&](const char* id, const std::string& volid, const std::string& extra) {
    return R"({"fileid":")" + Name(id) + R"(","volid":")" + volid +
           R"(","scannerrunid":12,"runid":3)" + extra + "}";
  };
  const std::string chunk_v =
      R"({"volumeID":")" + v + R"(","chunkNo":1,"files":[)" +
      file("f1", v, R"(,"lastfullrunid":3,"size":10)") + "," + file("f2", v, R"(,"size":20)") +
      "," + file("f3", v, R"(,"lastfullrunid":2,"size":40)") + "," +
      file("f4", v, R"(,"lastfullrunid":3,"isDir":true,"size":80)") + "," +
      file("f5", v, R"(,"lastfullrunid":3,"action":"Delete","size":160)") + "," +
      file("f6", "", R"(,"lastfullrunid":3,"size":320)") + "," +
      file("f7", v, R"(,"lastfullrunid":3,"isDir":false,"action":"Create","size":640)") + "," +
      file("f8", v, R"(,"lastfullrunid":5,"size":1280)") + "]}";
  const std::string chunk_w = R"({"volumeID":")" + w + R"(","chunkNo":1,"files":[)" +
                              file("w1", w, R"(,"lastfullrunid":9,"size":2560)") + "]}";
  EXPECT_EQ(agg_->Run("fileInfo", chunk_v, 101), 0);
  EXPECT_EQ(agg_->Run("fileInfo", chunk_w, 102), 0);
  Refresh();
  agg_->RunRecounts();
  EXPECT_EQ(agg_->done().Times(101), 1);
  EXPECT_EQ(agg_->done().Times(102), 1);

  // No volume summary was reported for scanner run 12: the recount made the document, with
  // just its own eight members.
  EXPECT_EQ(GetText(kVolumeSummaryIndex, "vol_" + v + "_12"),
            Canonical(R"({"volumeID":"vol_)" + v +
                      R"(","serverName":"srv-new","volumeName":"vol-new","poolName":"pool-new",)"
                      R"("files":3,"usedSize":670,"scannerrunid":12,"runid":3})"));
  std::optional<rapidjson::Document> wsum = Get(kVolumeSummaryIndex, "vol_" + w + "_12");
  ASSERT_TRUE(wsum);
  EXPECT_EQ((*wsum)["files"].GetInt(), 1);
  EXPECT_EQ((*wsum)["usedSize"].GetInt(), 2560);
  // The record with an empty volid is stored without one.
  std::optional<rapidjson::Document> f6 = Get(kFileInfoIndex, Name("f6"));
  ASSERT_TRUE(f6);
  EXPECT_FALSE(f6->HasMember("volid"));
  EXPECT_EQ(logs_.Count("level=\"error\""), 0) << logs_.Dump();
}

// A write becomes searchable at the store's next refresh, which a busy node runs late; here it
// never runs by itself. A recount still counts everything written before it was scheduled:
// the summary of the full run it needs and every file of the chunk.
TEST_F(HandlersStack, ARecountCountsWhatWasWrittenBeforeItEvenWhenTheStoreRefreshesLate) {
  const std::string settings = "insights_volume_summary,insights_file_info/_settings";
  RawRequest late("PUT", settings, R"({"index":{"refresh_interval":"-1"}})");
  ASSERT_TRUE(client_->Exec(late).ok());
  struct Restore {
    es::ElasticSearch& client;
    const std::string& settings;
    ~Restore() {
      RawRequest back("PUT", settings, R"({"index":{"refresh_interval":null}})");
      EXPECT_TRUE(client.Exec(back).ok());
    }
  } restore{*client_, settings};

  const std::string v = Name("v");
  ASSERT_EQ(agg_->Run("volumeSummary", Summary(v, 30, 3, false, "v")), 1);
  const std::string chunk = R"({"volumeID":")" + v + R"(","chunkNo":1,"files":[{"fileid":")" +
                            Name("f1") + R"(","volid":")" + v +
                            R"(","scannerrunid":30,"runid":3,"lastfullrunid":3,"size":5},)" +
                            R"({"fileid":")" + Name("f2") + R"(","volid":")" + v +
                            R"(","scannerrunid":30,"runid":3,"lastfullrunid":3,"size":7}]})";
  EXPECT_EQ(agg_->Run("fileInfo", chunk, 21), 0);
  agg_->RunRecounts();
  EXPECT_EQ(agg_->done().Times(21), 1);
  std::optional<rapidjson::Document> sum = Get(kVolumeSummaryIndex, "vol_" + v + "_30");
  ASSERT_TRUE(sum);
  EXPECT_EQ((*sum)["files"].GetInt(), 2);
  EXPECT_EQ((*sum)["usedSize"].GetInt(), 12);
  EXPECT_EQ(logs_.Count("level=\"error\""), 0) << logs_.Dump();
}

TEST_F(HandlersStack, AVolumeWithOnlyIncrementalRunsIsNeverRecounted) {
  const std::string v = Name("v");
  ASSERT_EQ(agg_->Run("volumeSummary", Summary(v, 50, 5, true, "incr")), 1);
  const std::string chunk = R"({"volumeID":")" + v + R"(","chunkNo":1,"files":[{"fileid":")" +
                            Name("f1") + R"(","volid":")" + v +
                            R"(","scannerrunid":12,"runid":5,"size":10}]})";
  EXPECT_EQ(agg_->Run("fileInfo", chunk, 7), 0);
  Refresh();
  agg_->RunRecounts();
  EXPECT_EQ(logs_.Count({"level=\"error\"",
                         "[ErrUnmarshallingFailed: Could not find any full run "
                         "for vol_" +
                             v + " from Volume Summary]"}),
            1)
      << logs_.Dump();
  EXPECT_FALSE(Get(kVolumeSummaryIndex, "vol_" + v + "_12")) << "nothing is written";
  EXPECT_EQ(agg_->done().Times(7), 1) << "waiting would not change it: the chunk is done";
}

// Two chunks of one volume in a row: the first recount is superseded and the second counts
// both chunks; the first chunk is done at once, the second once counted. Chunks of
// alternating volumes supersede nothing.
TEST_F(HandlersStack, RecountsOfOneVolumeCollapseButAlternatingVolumesDoNot) {
  const std::string a = Name("a");
  const std::string b = Name("b");
  for (const std::string& v : {a, b}) {
    ASSERT_EQ(agg_->Run("volumeSummary", Summary(v, 30, 3, false, v)), 1);
  }
  auto chunk = [&](const std::string& v, const char* id, int size) {
    return R"({"volumeID":")" + v + R"(","chunkNo":1,"files":[{"fileid":")" + Name(id) +
           R"(","volid":")" + v + R"(","scannerrunid":12,"runid":3,"lastfullrunid":3,"size":)" +
           std::to_string(size) + "}]}";
  };
  EXPECT_EQ(agg_->Run("fileInfo", chunk(a, "a1", 1), 11), 0);
  EXPECT_EQ(agg_->Run("fileInfo", chunk(a, "a2", 2), 12), 0);
  EXPECT_EQ(agg_->done().Times(11), 1) << "the superseding recount covers the first chunk";
  Refresh();
  agg_->RunRecounts();
  EXPECT_EQ(logs_.Count("Skipping volume stat update, newer update scheduled to run in future"), 1);
  EXPECT_EQ(logs_.Count("Processing update volume stat request"), 1);
  EXPECT_EQ(agg_->done().Times(11), 1);
  EXPECT_EQ(agg_->done().Times(12), 1);
  std::optional<rapidjson::Document> sum = Get(kVolumeSummaryIndex, "vol_" + a + "_12");
  ASSERT_TRUE(sum);
  EXPECT_EQ((*sum)["files"].GetInt(), 2);
  EXPECT_EQ((*sum)["usedSize"].GetInt(), 3);

  logs_.Clear();
  EXPECT_EQ(agg_->Run("fileInfo", chunk(a, "a3", 4), 13), 0);
  EXPECT_EQ(agg_->Run("fileInfo", chunk(b, "b1", 8), 14), 0);
  EXPECT_EQ(agg_->Run("fileInfo", chunk(a, "a4", 16), 15), 0);
  Refresh();
  agg_->RunRecounts();
  EXPECT_EQ(logs_.Count("Skipping volume stat update"), 0);
  EXPECT_EQ(logs_.Count("Processing update volume stat request"), 3);
  for (int offset : {13, 14, 15}) EXPECT_EQ(agg_->done().Times(offset), 1) << offset;
  EXPECT_EQ((*Get(kVolumeSummaryIndex, "vol_" + a + "_12"))["usedSize"].GetInt(), 23);
  EXPECT_EQ((*Get(kVolumeSummaryIndex, "vol_" + b + "_12"))["usedSize"].GetInt(), 8);
}

// Every event delivered a second time (a replay after an outage or a restart) leaves the
// documents as the first delivery left them.
TEST_F(HandlersStack, EveryEventDeliveredTwiceLeavesTheSameDocuments) {
  const std::string v = Name("v");
  const std::string run = std::to_string(run_);
  const std::string agent = Name("agent");
  const std::vector<std::pair<std::string, std::string>> events = {
      {"volumeSummary", Summary(v, run_, 0, false, "x")},
      {"fileInfo", R"({"volumeID":")" + v + R"(","chunkNo":1,"files":[)" + R"({"fileid":")" +
                       Name("create") + R"(","volid":")" + v +
                       R"(","action":"Create","size":1,"isDir":true},)" + R"({"fileid":")" +
                       Name("plain") + R"(","volid":")" + v + R"(","size":2},)" + R"({"fileid":")" +
                       Name("gone") + R"(","volid":")" + v + R"(","action":"Delete","size":3}]})"},
      {"status", R"({"agentName":")" + agent + R"(","volumeID":")" + v + R"(","scannerrunid":)" +
                     run + R"(,"status":"running","startTime":100})"},
      {"statusUpdate", R"({"agentName":")" + agent + R"(","scannerrunid":)" + run +
                           R"(,"status":"completed","endTime":200,"description":"done"})"},
      // A later "Create" of an existing file leaves the stored document as it is.
      {"fileInfo", R"({"volumeID":")" + v + R"(","chunkNo":2,"files":[{"fileid":")" +
                       Name("create") + R"(","volid":")" + v +
                       R"(","action":"Create","size":99}]})"},
  };
  std::vector<std::pair<std::string_view, std::string>> docs = {
      {kVolumeSummaryIndex, "vol_" + v + "_" + run},
      {kFileInfoIndex, Name("create")},
      {kFileInfoIndex, Name("plain")},
      {kFileInfoIndex, Name("gone")},
      {kStatusSummaryIndex, "vol_" + v + "_" + run},
  };
  // The volume summary above is a full run (runid 0), so the chunks' recounts write the
  // summary of their scanner run (0: the records carry none).
  docs.push_back({kVolumeSummaryIndex, "vol_" + v + "_0"});
  std::int64_t offset = 0;
  auto deliver_all = [&] {
    const std::int64_t first_offset = offset + 1;
    for (const auto& [key, payload] : events) (void)agg_->Run(key, payload, ++offset);
    Refresh();
    agg_->RunRecounts();
    for (std::int64_t o = first_offset; o <= offset; ++o) {
      EXPECT_EQ(agg_->done().Times(o), 1) << "event " << o;
    }
    std::vector<std::string> out;
    for (const auto& [index, id] : docs) out.push_back(GetText(index, id));
    return out;
  };

  const std::vector<std::string> first = deliver_all();
  EXPECT_EQ(first[0],
            Canonical(R"({"volumeID":"vol_)" + v +
                      R"(","fileID":"","serverName":"srv-x",)"
                      R"("volumeName":"vol-x","poolName":"pool-x","files":999,"size":1000,)"
                      R"("notInUseSize":0,"usedSize":998,"lastScannedTime":0,)"
                      R"("is_incremental":false,"scannerrunid":)" +
                      run + "}"))
      << "runid 0 is left out";
  EXPECT_EQ(first[1],
            Canonical(R"({"efl_id":[0,0,0],"fileid":")" + Name("create") + R"(","volid":"vol_)" +
                      v + R"(","isDir":true,"size":1,"action":"Create"})"));
  EXPECT_EQ(first[2], Canonical(R"({"efl_id":[0,0,0],"fileid":")" + Name("plain") +
                                R"(","volid":"vol_)" + v + R"(","size":2})"))
      << "no action member";
  EXPECT_NE(first[3].find(R"("action":"Delete")"), std::string::npos) << first[3];
  EXPECT_EQ(first[4],
            Canonical(R"({"agentName":")" + agent + R"(","volumeID":"vol_)" + v +
                      R"(","volumeName":"","lastScannedTime":0,"runid":0,"scannerrunid":)" + run +
                      R"(,"startTime":100,"endTime":200,"status":"completed",)"
                      R"("description":"done"})"))
      << "the update found the document upserted a moment before";
  EXPECT_EQ(first[5],
            Canonical(R"({"volumeID":"vol_)" + v +
                      R"(","serverName":"srv-x","volumeName":"vol-x","poolName":"pool-x",)"
                      R"("files":1,"usedSize":2,"scannerrunid":0,"runid":0})"))
      << "only the plain file counts: a directory and a deleted file do not";

  const std::vector<std::string> second = deliver_all();
  EXPECT_EQ(second, first);
}

TEST_F(HandlersStack, StatusUpdatesCloseTheOpenDocumentsOfTheirRunForOneAgentOrAll) {
  const std::string run = std::to_string(run_);
  const std::string other_run = std::to_string(run_ + 1);
  const std::string a1 = Name("a1");
  const std::string a2 = Name("a2");
  struct Doc {
    const char* volume;
    std::string agent;
    std::string run;
    const char* status;
  };
  const std::vector<Doc> stored = {
      {"v1", a1, run, "running"},   {"v2", a1, run, "queued"},        {"v3", a2, run, "running"},
      {"v4", a1, run, "completed"}, {"v5", a1, other_run, "running"},
  };
  for (const Doc& d : stored) {
    ASSERT_EQ(agg_->Run("status", R"({"agentName":")" + d.agent + R"(","volumeID":")" +
                                      Name(d.volume) + R"(","scannerrunid":)" + d.run +
                                      R"(,"status":")" + d.status + R"(","endTime":1})"),
              std::string_view(d.status) == "completed" ? 0 : 1)
        << "a completed scan is done once its recount has run";
  }
  const std::size_t waiting = agg_->Waiting();
  auto state = [&](const char* volume, const std::string& doc_run) {
    std::optional<rapidjson::Document> doc =
        Get(kStatusSummaryIndex, "vol_" + Name(volume) + "_" + doc_run);
    if (!doc) return std::string("<none>");
    return std::string((*doc)["status"].GetString()) + "/" +
           std::to_string((*doc)["endTime"].GetInt64()) + "/" + (*doc)["description"].GetString();
  };

  // With an agent name: only that agent's running and queued documents of the run.
  EXPECT_EQ(agg_->Run("statusUpdate", R"({"agentName":")" + a1 + R"(","scannerrunid":)" + run +
                                          R"(,"status":"completed","endTime":111,)"
                                          R"("description":"first"})"),
            1);
  EXPECT_EQ(state("v1", run), "completed/111/first");
  EXPECT_EQ(state("v2", run), "completed/111/first");
  EXPECT_EQ(state("v3", run), "running/1/");
  EXPECT_EQ(state("v4", run), "completed/1/") << "a closed document is left alone";
  EXPECT_EQ(state("v5", other_run), "running/1/") << "another run is left alone";

  // Without one: every agent's, and a "completed" update schedules no recount.
  EXPECT_EQ(agg_->Run("statusUpdate", R"({"agentName":"","scannerrunid":)" + run +
                                          R"(,"status":"failed","endTime":222,)"
                                          R"("description":"second"})"),
            1);
  EXPECT_EQ(state("v1", run), "completed/111/first");
  EXPECT_EQ(state("v3", run), "failed/222/second");
  EXPECT_EQ(state("v5", other_run), "running/1/");
  EXPECT_EQ(agg_->Waiting(), waiting);

  // A run with nothing open: nothing changes, and the event succeeds.
  EXPECT_EQ(
      agg_->Run("statusUpdate", R"({"scannerrunid":)" + run + R"(,"status":"x","endTime":333})"),
      1);
  EXPECT_EQ(state("v3", run), "failed/222/second");
  EXPECT_EQ(logs_.Count("level=\"error\""), 0) << logs_.Dump();
}

// Read by a group over several partitions, a volume's "running" status may be applied after
// the update that closed its run. It is closed all the same, with the first update of its run
// that applies to its agent (the agent's own before the one for all agents); an update of
// another agent or run leaves it open. Without the group mode it stays open, and no closure is
// recorded.
TEST_F(HandlersStack, InGroupModeAStatusAppliedAfterTheUpdateOfItsRunIsClosedToo) {
  if (!CreateIndices(*client_, true)) {
    ASSERT_TRUE(CreateIndices(*client_, true));
  }
  logs_.Clear();
  struct DropRecords {
    es::ElasticSearch& client;
    std::uint32_t run;
    ~DropRecords() {
      RawRequest drop(
          "POST",
          std::string(kStatusClosuresIndex) + "/_delete_by_query?conflicts=proceed&refresh=true",
          R"({"query":{"range":{"scannerrunid":{"gte":)" + std::to_string(run) + R"(,"lte":)" +
              std::to_string(run + 2) + "}}}}");
      EXPECT_TRUE(client.Exec(drop).ok());
    }
  } drop{*client_, run_};
  const std::string a1 = Name("a1");
  const std::string a2 = Name("a2");
  const std::string run = std::to_string(run_);
  const std::string run1 = std::to_string(run_ + 1);
  const std::string run2 = std::to_string(run_ + 2);
  auto status = [&](const char* volume, const std::string& agent, const std::string& scan_run,
                    const char* state) {
    return R"({"agentName":")" + agent + R"(","volumeID":")" + Name(volume) +
           R"(","scannerrunid":)" + scan_run + R"(,"status":")" + state + R"(","endTime":1})";
  };
  auto update = [&](const std::string& agent, const std::string& scan_run, const char* state,
                    int end, const char* description) {
    return R"({"agentName":")" + agent + R"(","scannerrunid":)" + scan_run + R"(,"status":")" +
           state + R"(","endTime":)" + std::to_string(end) + R"(,"description":")" + description +
           R"("})";
  };
  auto state = [&](const char* volume, const std::string& doc_run) {
    std::optional<rapidjson::Document> doc =
        Get(kStatusSummaryIndex, "vol_" + Name(volume) + "_" + doc_run);
    if (!doc) return std::string("<none>");
    return std::string((*doc)["status"].GetString()) + "/" +
           std::to_string((*doc)["endTime"].GetInt64()) + "/" + (*doc)["description"].GetString();
  };

  agg_->get()->cross_partition_status = true;
  // On time: closed by the update by query, as always.
  ASSERT_EQ(agg_->Run("status", status("early", a2, run, "running")), 1);
  for (const std::string& u :
       {update(a1, run, "completed", 111, "first"), update("", run, "failed", 222, "second"),
        update(a1, run1, "completed", 333, "third"),
        // Delivered again, or sent again with other values: the first closure stays.
        update(a1, run, "completed", 444, "again")}) {
    ASSERT_EQ(agg_->Run("statusUpdate", u), 1) << u;
  }
  EXPECT_EQ(state("early", run), "failed/222/second");
  EXPECT_EQ(GetText(kStatusClosuresIndex, run + "_" + a1),
            Canonical(R"({"agentName":")" + a1 + R"(","scannerrunid":)" + run +
                      R"(,"endTime":111,"status":"completed","description":"first"})"));

  const struct {
    const char* volume;
    const std::string& agent;
    const std::string& run;
    const char* status;
    std::string want;
  } late[] = {
      {"v1", a1, run, "running", "completed/111/first"},
      {"v2", a2, run, "queued", "failed/222/second"},
      {"v3", a2, run1, "running", "running/1/"},
      {"v4", a1, run1, "running", "completed/333/third"},
      {"v5", a1, run2, "running", "running/1/"},
  };
  for (const auto& l : late) {
    SCOPED_TRACE(l.volume);
    ASSERT_EQ(agg_->Run("status", status(l.volume, l.agent, l.run, l.status)), 1);
    EXPECT_EQ(state(l.volume, l.run), l.want);
  }
  EXPECT_EQ(logs_.Count("level=\"error\""), 0) << logs_.Dump();

  // The default mode: the late status stays open, and nothing is recorded.
  ManualAggregator one_partition(*client_);
  ASSERT_EQ(one_partition.Run("statusUpdate", update(a2, run2, "completed", 555, "fifth")), 1);
  ASSERT_EQ(one_partition.Run("status", status("v6", a2, run2, "running")), 1);
  EXPECT_EQ(state("v6", run2), "running/1/");
  EXPECT_FALSE(Get(kStatusClosuresIndex, run2 + "_" + a2));
}

TEST_F(HandlersStack, DocumentsElasticsearchRefusesAreDoneUnreachableHostsAreNot) {
  const std::string v = Name("v");
  // files beyond a long, a start time beyond any date: refused with 400, on every delivery.
  EXPECT_EQ(agg_->Run("volumeSummary", R"({"volumeID":")" + v +
                                           R"(","files":18446744073709551615,"scannerrunid":1})"),
            1);
  // (This aggregator has no dead-letter topic: the event is logged and given up.)
  EXPECT_EQ(logs_.Count("volumeSummary request at offset 1 is given up"), 1) << logs_.Dump();
  EXPECT_EQ(
      agg_->Run("status",
                R"({"volumeID":")" + v + R"(","scannerrunid":1,"startTime":9223372036854775807})",
                2),
      1);
  EXPECT_FALSE(Get(kStatusSummaryIndex, "vol_" + v + "_1"));

  // One record refused inside a bulk request (a device number beyond a long): the others are
  // stored, the refusal is logged, and the chunk is done.
  const std::string chunk = R"({"volumeID":")" + v + R"(","chunkNo":3,"files":[{"fileid":")" +
                            Name("bad") + R"(","volid":")" + v +
                            R"(","dev":18446744073709551615},)" + R"({"fileid":")" + Name("good") +
                            R"(","volid":")" + v + R"(","gid":7}]})";
  EXPECT_EQ(agg_->Run("fileInfo", chunk, 9), 0);
  agg_->RunRecounts();
  EXPECT_EQ(agg_->done().Times(9), 1);
  EXPECT_EQ(logs_.Count({"level=\"error\"", "msg=\"1 file records of chunk 3 in volume vol_" + v +
                                                " were refused, first: " + Name("bad") +
                                                ": mapper_parsing_exception"}),
            1)
      << logs_.Dump();
  EXPECT_TRUE(Get(kFileInfoIndex, Name("good")));
  EXPECT_FALSE(Get(kFileInfoIndex, Name("bad")));

  // Elasticsearch out of reach: left for delivery again.
  auto away = ClientOf(DeadHost());
  ManualAggregator unreachable(*away);
  EXPECT_EQ(unreachable.Run("volumeSummary", Summary(v, 2, 2, false, "x")), 0);
  EXPECT_EQ(unreachable.Run("fileInfo", chunk), 0);
  EXPECT_EQ(unreachable.Run("statusUpdate", R"({"scannerrunid":)" + std::to_string(run_) + "}"), 0);
}

// Group IDs, modes and efl_id places beyond a signed 32-bit number ("nobody" is 4294967294)
// are written in the form the index's integer fields take: every record of the chunk is stored,
// and the stored value gives the group ID back as `gid & 0xffffffff`.
TEST_F(HandlersStack, AChunkWithUnsigned32BitGroupIDsIsStoredWhole) {
  const std::string v = Name("v");
  ASSERT_EQ(agg_->Run("volumeSummary", Summary(v, 30, 3, false, "v")), 1);
  auto file = [&](const char* id, const std::string& extra) {
    return R"({"fileid":")" + Name(id) + R"(","volid":")" + v +
           R"(","scannerrunid":12,"runid":3,"lastfullrunid":3)" + extra + "}";
  };
  const std::string chunk =
      R"({"volumeID":")" + v + R"(","chunkNo":1,"files":[)" +
      file("nobody", R"(,"gid":4294967294)") + "," +
      file("high",
           R"(,"gid":2147483648,"filemode":2147483648,"efl_id":[4294967295,4294967296,-1])") +
      "," + file("plain", R"(,"gid":7)") + "]}";
  EXPECT_EQ(agg_->Run("fileInfo", chunk, 5), 0);
  agg_->RunRecounts();
  EXPECT_EQ(agg_->done().Times(5), 1);
  EXPECT_EQ(logs_.Count("level=\"error\""), 0) << logs_.Dump();
  std::optional<rapidjson::Document> sum = Get(kVolumeSummaryIndex, "vol_" + v + "_12");
  ASSERT_TRUE(sum);
  EXPECT_EQ((*sum)["files"].GetInt(), 3) << "the recount finds every record of the chunk";

  std::optional<rapidjson::Document> nobody = Get(kFileInfoIndex, Name("nobody"));
  ASSERT_TRUE(nobody);
  EXPECT_EQ(static_cast<std::uint32_t>((*nobody)["gid"].GetInt()) & 0xffffffffu, 4294967294u);
  EXPECT_EQ(
      GetText(kFileInfoIndex, Name("high")),
      Canonical(R"({"efl_id":[-1,0,-1],"fileid":")" + Name("high") + R"(","volid":"vol_)" + v +
                R"(","scannerrunid":12,"runid":3,"lastfullrunid":3,"filemode":-2147483648,)"
                R"("gid":-2147483648})"));
  EXPECT_TRUE(Get(kFileInfoIndex, Name("plain")));
}

// The client reads the stack's store and speaks its dialect; the indices it created have no
// type level on a typeless store.
TEST_F(HandlersStack, TheStoresVersionPicksTheDialect) {
  const std::optional<es::ServerVersion> version = client_->server_version();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->Number, env_.Get("STACK_ES_VERSION"));
  const bool opensearch =
      env_.Has("STACK_ES_DISTRIBUTION") && env_.Get("STACK_ES_DISTRIBUTION") == "opensearch";
  EXPECT_EQ(version->IsOpenSearch(), opensearch);
  const bool typeless = opensearch || version->Number.rfind("6.", 0) != 0;
  EXPECT_EQ(client_->dialect(), typeless ? es::APIDialect::kTypeless : es::APIDialect::kTyped);

  RawRequest mapping("GET", "insights_file_info/_mapping");
  es::ExecResult got = client_->Exec(mapping);
  ASSERT_TRUE(got.ok()) << *got.error;
  rapidjson::Document doc;
  doc.Parse(got.body.c_str());
  ASSERT_FALSE(doc.HasParseError()) << got.body;
  const rapidjson::Value* properties =
      rapidjson::Pointer(typeless ? "/insights_file_info/mappings/properties/volid/type"
                                  : "/insights_file_info/mappings/_doc/properties/volid/type")
          .Get(doc);
  ASSERT_NE(properties, nullptr) << got.body;
  EXPECT_STREQ(properties->GetString(), "keyword");
}

// The same through the TLS proxy, with the client certificate the service uses.
TEST_F(HandlersStack, OverTLS) {
  const fs::path old_dir = fs::current_path();
  fs::current_path(env_.Get("STACK_CERTS_WORKDIR"));
  auto tls_client = std::make_unique<es::ElasticSearch>();
  tls_client->Config = {HostOf(env_.Get("STACK_ES_HTTPS")), true, std::nullopt};
  ManualAggregator over_tls(*tls_client);
  const std::string v = Name("tls");
  EXPECT_EQ(over_tls.Run("volumeSummary", Summary(v, 4, 4, false, "tls")), 1) << logs_.Dump();
  fs::current_path(old_dir);
  EXPECT_EQ(tls_client->uri().Scheme, "https");
  std::optional<rapidjson::Document> doc = Get(kVolumeSummaryIndex, "vol_" + v + "_4");
  ASSERT_TRUE(doc);
  EXPECT_STREQ((*doc)["serverName"].GetString(), "srv-tls");
}

}  // namespace
}  // namespace agg::aggregation
