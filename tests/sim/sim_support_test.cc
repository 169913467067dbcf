// The simulation's support: the in-memory store driven through the real client, the model of
// the aggregation on a hand-written stream, and the generator's determinism.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "aggregation/aggregator.h"
#include "aggregation/documents.h"
#include "aggregation/indices.h"
#include "aggregation/internal/handlers.h"
#include "aggregation/recounter.h"
#include "es/bulk.h"
#include "es/client.h"
#include "es/requests.h"
#include "sim/fake_store.h"
#include "sim/generator.h"
#include "sim/model.h"

namespace agg::sim {
namespace {

namespace ag = agg::aggregation;

// The hits count and size sum over one volume's files, as the recount asks for them.
constexpr std::string_view kFileStatQuery =
    R"({"size":0,"track_total_hits":true,"aggs":{"usedsize":{"sum":{"field":"size"}}},)"
    R"("query":{"bool":{"filter":[{"bool":{"should":[{"bool":{"must_not":{"exists":)"
    R"({"field":"isDir"}}}},{"term":{"isDir":false}}]}},{"term":{"volid":"vol_a"}}],)"
    R"("must_not":[{"term":{"action":"Delete"}}]}}})";

// A FakeStore behind a real client, with the service's indices created through it.
class StoreClient : public ::testing::Test {
 protected:
  // store_ is declared before client_, so it is built first and the transport can capture it by
  // reference. The indices are then created through the real client, as the service does.
  StoreClient() : client_(Options(store_)) {
    client_.Config.URIs = "store.sim:9200";
    EXPECT_TRUE(ag::CreateIndices(client_).has_value());
  }

  // The transport sends each request to the store by reference, so the store must outlive the
  // client.
  static es::ElasticSearch::Options Options(FakeStore& store) {
    es::ElasticSearch::Options options;
    options.transport = [&store](std::string_view method, const std::string& url,
                                 std::string_view content_type, std::string_view body) {
      return store.Handle(method, url, content_type, body);
    };
    return options;
  }

  // Sends one upsert to the files index. Later upserts of an id merge their members into the
  // stored document, as the first test shows.
  Result<void> Upsert(const std::string& id, std::string doc) {
    es::ESUpsertRequest request;
    request.Index = std::string(ag::kFileInfoIndex);
    request.DocType = std::string(ag::kDocType);
    request.ID = id;
    request.Doc = std::move(doc);
    return client_.Send(request);
  }

  // hits.total and the size sum of volume vol_a's files, as the store answers now.
  std::pair<double, double> FileStat() {
    es::ESSearchRequest search;
    search.Index = std::string(ag::kFileInfoIndex);
    search.DocType = std::string(ag::kDocType);
    // The filter path trims the answer to the total and the aggregations that StatReponse decodes.
    search.Filterpath = "hits.total,aggregations";
    search.Query = std::string(kFileStatQuery);
    es::ExecResult answer = client_.Exec(search);
    EXPECT_TRUE(answer.ok()) << answer.body;
    Result<ag::StatReponse> stat = ag::DecodeStatReponse(answer.body);
    EXPECT_TRUE(stat.has_value()) << answer.body;
    // On a decode failure this returns (-1,-1), so the caller's equality check fails with a
    // visible value.
    if (!stat) return {-1, -1};
    return {stat->Hits.Total, stat->Aggregations.UsedSize.Value};
  }

  // Builds an index request for bulk use. Creating an id that already exists is answered with 409,
  // as shown below.
  es::ESIndexRequest Create(std::string id, std::string doc) {
    es::ESIndexRequest request;
    request.Index = std::string(ag::kFileInfoIndex);
    request.DocType = std::string(ag::kDocType);
    request.ID = std::move(id);
    request.Doc = std::move(doc);
    return request;
  }

  FakeStore store_;
  es::ElasticSearch client_;
};

TEST_F(StoreClient, UpsertsMergeAndSearchesSeeThemOnlyAfterARefresh) {
  // The client settled on the typeless dialect against this store.
  EXPECT_EQ(client_.dialect(), es::APIDialect::kTypeless);
  ASSERT_TRUE(Upsert("f1", R"({"volid":"vol_a","size":100,"action":"Create"})").has_value());
  ASSERT_TRUE(Upsert("f1", R"({"size":250,"fileName":"x"})").has_value());
  ASSERT_TRUE(Upsert("d1", R"({"volid":"vol_a","size":7,"isDir":true})").has_value());
  ASSERT_TRUE(Upsert("f2", R"({"volid":"vol_a","size":1,"action":"Delete"})").has_value());
  ASSERT_TRUE(Upsert("f3", R"({"volid":"vol_b","size":1000})").has_value());
  // The store keeps compact, name-sorted text. The second upsert replaced size 250 and added
  // fileName, and kept action and volid.
  EXPECT_EQ(store_.Documents(ag::kFileInfoIndex).at("f1"),
            R"({"action":"Create","fileName":"x","size":250,"volid":"vol_a"})");

  // Only f1 can count: d1 is a directory, f2 is deleted and f3 is on vol_b. Searches see nothing
  // until a refresh.
  EXPECT_EQ(FileStat(), std::make_pair(0.0, 0.0));
  store_.Refresh();
  EXPECT_EQ(FileStat(), std::make_pair(1.0, 250.0));

  // Realtime for writes, not for searches: the next upsert is invisible until a refresh.
  ASSERT_TRUE(Upsert("f4", R"({"volid":"vol_a","size":50})").has_value());
  EXPECT_EQ(FileStat(), std::make_pair(1.0, 250.0));
  store_.Refresh();
  EXPECT_EQ(FileStat(), std::make_pair(2.0, 300.0));
  // One search per FileStat call, four in this test.
  EXPECT_EQ(store_.Count(RequestKind::kSearch), 4u);
}

TEST_F(StoreClient, BulkWithAnOverlongIDIsRefusedWhole) {
  es::ESBulkRequest batch;
  batch.ResponseProcessor = [](const es::ESBulkResponse&) -> Result<void> { return Ok(); };
  batch.Add(Create("good", R"({"volid":"vol_a","size":1})"));
  // A 600-byte id is over the store's limit. The whole bulk is refused with 400, so "good" is not
  // written either.
  batch.Add(Create(std::string(600, 'x'), R"({"volid":"vol_a","size":2})"));
  Result<void> flushed = batch.FlushToES(client_);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(es::UnsuccessfulStatusCode(flushed.error()), 400);
  EXPECT_TRUE(store_.Documents(ag::kFileInfoIndex).empty());
}

TEST_F(StoreClient, RefusesDocumentsThatDoNotFitTheMapping) {
  // The service writes these members as signed 32-bit numbers; an unsigned one is refused.
  Result<void> sent = Upsert("f1", R"({"volid":"vol_a","gid":2147483648})");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(es::UnsuccessfulStatusCode(sent.error()), 400);
  // Negative values and arrays of in-range numbers are accepted.
  EXPECT_TRUE(Upsert("f1", R"({"volid":"vol_a","gid":-2,"efl_id":[1,-1,0]})").has_value());

  es::ESBulkRequest batch;
  std::vector<std::pair<int, std::string>> statuses;
  batch.ResponseProcessor = [&statuses](const es::ESBulkResponse& answer) -> Result<void> {
    for (const es::ESResponse& item : answer.Items) {
      const es::MaybeInternalResponse& r =
          item.Create ? static_cast<const es::MaybeInternalResponse&>(*item.Create) : *item.Update;
      statuses.emplace_back(static_cast<int>(r.InternalResponse->Status),
                            r.Error ? r.Error->Type : "");
    }
    return Ok();
  };
  batch.Add(Create("f1", R"({"volid":"vol_a"})"));
  batch.Add(Create("f2", R"({"volid":"vol_a","efl_id":[4294967295,0,0]})"));
  batch.Add(Create("f3", R"({"volid":"vol_a"})"));
  ASSERT_TRUE(batch.FlushToES(client_).has_value());
  // Items fail one by one: f1 already exists (409), f2 holds 4294967295, which does not fit a
  // signed 32-bit member (400), and f3 is created (201).
  EXPECT_EQ(statuses,
            (std::vector<std::pair<int, std::string>>{{409, "version_conflict_engine_exception"},
                                                      {400, "mapper_parsing_exception"},
                                                      {201, ""}}));
}

TEST_F(StoreClient, FaultsAreAnsweredAsTheHookDecides) {
  struct Case {
    const char* name;
    Fault fault;
    std::optional<int> status;  // of the client's error; nullopt: no answer at all
    bool stored;
  };
  // A true flag in a fault means the write happens before the failure, so the client sees an error
  // while the document is stored.
  const Case cases[] = {
      {"busy", Fault::Status(429), 429, false},
      {"unavailable", Fault::Status(503), 503, false},
      {"unauthorized", Fault::Status(401), 401, false},
      {"too large", Fault::Status(413), 413, false},
      {"no answer", Fault::SendFailed(), std::nullopt, false},
      {"answer lost after the write", Fault::SendFailed(true), std::nullopt, true},
      {"error after the write", Fault::Status(503, true), 503, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh id, so the stored check sees only that case's write.
    const std::string id = "f" + std::to_string(n++);
    // The hook faults only upserts and is replaced on each pass. It captures c by reference, which
    // stays valid for the pass.
    store_.SetFaultHook([&c](const Request& r) {
      return r.kind == RequestKind::kUpsert ? c.fault : Fault::None();
    });
    Result<void> sent = Upsert(id, R"({"volid":"vol_a"})");
    ASSERT_FALSE(sent.has_value());
    // With no answer at all, the error has no status code, which is the nullopt expected.
    EXPECT_EQ(es::UnsuccessfulStatusCode(sent.error()), c.status);
    EXPECT_EQ(store_.Documents(ag::kFileInfoIndex).contains(id), c.stored);
  }

  // Chosen bulk items fail; the others are written.
  store_.SetFaultHook([](const Request& r) {
    // BulkItems({{1, 429}}) fails the second item, b1, with 429. The first item goes through.
    return r.kind == RequestKind::kBulk ? Fault::BulkItems({{1, 429}}) : Fault::None();
  });
  es::ESBulkRequest batch;
  int failed = 0;
  batch.ResponseProcessor = [&failed](const es::ESBulkResponse& answer) -> Result<void> {
    // Every item in this batch is a create, so item.Create is set.
    for (const es::ESResponse& item : answer.Items) failed += item.Create->Error.has_value();
    return Ok();
  };
  batch.Add(Create("b0", R"({"volid":"vol_a"})"));
  batch.Add(Create("b1", R"({"volid":"vol_a"})"));
  ASSERT_TRUE(batch.FlushToES(client_).has_value());
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(store_.Documents(ag::kFileInfoIndex).contains("b0"));
  EXPECT_FALSE(store_.Documents(ag::kFileInfoIndex).contains("b1"));
}

TEST_F(StoreClient, UnknownRequestsAreRefused) {
  es::ESSearchRequest search;
  search.Index = std::string(ag::kFileInfoIndex);
  search.Query = R"({"size":0,"query":{"match":{"fileName":"x"}}})";
  es::ExecResult answer = client_.Exec(search);
  ASSERT_FALSE(answer.ok());
  // The store refuses a query clause it does not implement with 400 and names the clause.
  EXPECT_EQ(es::UnsuccessfulStatusCode(*answer.error), 400);
  EXPECT_NE(answer.body.find("unsupported query clause match"), std::string::npos);
}

// The store's close-status update by query, as the service sends it: only searchable status
// documents of the agent and run that are still running or queued change.
TEST(FakeStoreTest, UpdateByQueryClosesMatchingSearchableStatuses) {
  FakeStore store;
  // Sends raw HTTP to the store, bypassing the client, with the full URL the client would use.
  auto send = [&store](std::string_view method, std::string path, std::string body) {
    return store.Handle(method, "http://store.sim:9200/" + path, "application/json", body);
  };
  auto put = [&](const std::string& id, const std::string& status, int run) {
    // doc_as_upsert creates each document, which the store answers with 201.
    const std::string doc = R"({"doc":{"agentName":"a","scannerrunid":)" + std::to_string(run) +
                            R"(,"status":")" + status + R"(","endTime":0},"doc_as_upsert":true})";
    ASSERT_EQ(send("POST", "insights_status_summary/_update/" + id, doc).status, 201);
  };
  put("running", "running", 7);
  put("queued", "queued", 7);
  put("done", "completed", 7);
  put("other-run", "running", 8);
  ASSERT_EQ(send("POST", "insights_status_summary/_refresh", "").status, 200);
  // Written after the refresh, so the search behind update-by-query does not see it.
  put("unrefreshed", "running", 7);

  const std::string body =
      R"({"query":{"bool":{"filter":[{"term":{"agentName":"a"}},{"term":{"scannerrunid":7}},)"
      R"({"terms":{"status":["running","queued"]}}]}},"script":{"lang":"painless","source":)"
      R"("ctx._source.endTime = params.endTime;ctx._source.status = params.status;)"
      R"(ctx._source.description = params.description;","params":{"agentName":"a",)"
      R"("scannerrunid":7,"endTime":99,"status":"stopped","description":"by hand"}}})";
  const auto answer =
      send("POST", "insights_status_summary/_update_by_query?conflicts=proceed", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Only "running" and "queued" of run 7 match: "done" is completed, and "other-run" belongs to
  // run 8.
  EXPECT_NE(answer.body.find(R"("updated":2)"), std::string::npos) << answer.body;

  const auto docs = store.Documents(ag::kStatusSummaryIndex);
  const std::string closed =
      R"({"agentName":"a","description":"by hand","endTime":99,"scannerrunid":7,)"
      R"("status":"stopped"})";
  // The closed text carries the script's params: endTime 99, status stopped and the description.
  EXPECT_EQ(docs.at("running"), closed);
  EXPECT_EQ(docs.at("queued"), closed);
  EXPECT_NE(docs.at("done"), closed);
  EXPECT_NE(docs.at("other-run").find("running"), std::string::npos);
  EXPECT_NE(docs.at("unrefreshed").find("running"), std::string::npos);
}

// Files and usedSize are set to 999 so that the scanner's own counts can be told apart from a
// recount's. incremental decides whether a recount can use this run.
std::string Summary(const std::string& volume, std::uint32_t scanner_run, std::uint32_t run,
                    bool incremental) {
  ag::volumeInfo v;
  v.ID = volume;
  v.ServerName = "srv";
  v.Name = "name-" + volume;
  v.PoolName = "pool";
  v.Files = 999;
  v.UsedSize = 999;
  v.IsIncr = incremental;
  v.ScannerRunID = scanner_run;
  v.RunID = run;
  return ag::Encode(v);
}

// Each tuple is (file ID, action, size, isDir). The chunk and all its records share the volume,
// scanner run and runid.
std::string Chunk(const std::string& volume, std::uint32_t scanner_run, std::uint32_t run,
                  std::vector<std::tuple<std::string, std::string, std::int64_t, bool>> files) {
  ag::fileChunks c;
  c.VolumeID = volume;
  for (auto& [id, action, size, dir] : files) {
    ag::FileJSON f;
    f.FileID = id;
    f.VolumeID = volume;
    f.ScannerRunID = scanner_run;
    f.RunID = run;
    f.Action = action;
    f.Size = size;
    f.IsDir = dir;
    c.Files.push_back(std::move(f));
  }
  return ag::Encode(c);
}

std::string Status(const std::string& volume, std::uint32_t scanner_run, std::uint32_t run,
                   const std::string& status) {
  ag::ScannerStatus s;
  // The agent name is fixed so that the status update in the fixture, which names "agent", matches
  // it.
  s.AgentName = "agent";
  s.VolumeID = volume;
  s.RunID = run;
  s.ScannerRunID = scanner_run;
  s.Status = status;
  return ag::Encode(s);
}

// Five events of one volume: a full run's summary, a chunk, a second chunk that deletes one
// file and rewrites another, a completed status and a status update for another run.
class ModelTest : public ::testing::Test {
 protected:
  // The second chunk reschedules vol_a_10 and clears its candidates, so one outcome is left: f1
  // (300) plus f3 (7). The status update closes the running status, and "not json" does not
  // decode, so it changes nothing.
  void SetUp() override {
    const std::vector<Event> events = {
        {"volumeSummary", Summary("a", 10, 1, false), 0},
        {"fileInfo",
         Chunk("a", 10, 1,
               {{"f1", "Create", 100, false},
                {"d1", "Create", 5, true},
                {"", "Create", 1, false},
                {"f2", "Create", 20, false}}),
         1},
        {"status", Status("a", 10, 1, "running"), 2},
        {"fileInfo",
         Chunk("a", 10, 1,
               {{"f2", "Delete", 20, false},
                {"f1", "Update", 300, false},
                {"f3", "Create", 7, false}}),
         3},
        {"statusUpdate",
         R"({"agentName":"agent","scannerrunid":10,"endTime":5,"status":"stopped",)"
         R"("description":"x"})",
         4},
        {"fileInfo", "not json", 5},
    };
    for (const Event& e : events) model_.Apply(e);
    expected_ = model_.Expected();
  }

  Model model_;
  Expectation expected_;
};

TEST_F(ModelTest, WorksOutTheFinalDocuments) {
  // f1, d1, f2 and f3; f2 remains, with action Delete.
  EXPECT_EQ(expected_.files.size(), 4u);  // the record without an ID is skipped
  EXPECT_NE(expected_.files.at("f1").find(R"("size":300)"), std::string::npos);
  EXPECT_NE(expected_.files.at("f2").find(R"("action":"Delete")"), std::string::npos);
  // Volume "a" with scanner run 10 gives the prefixed id vol_a_10.
  EXPECT_NE(expected_.statuses.at("vol_a_10").find(R"("status":"stopped")"), std::string::npos);

  const SummaryExpectation& summary = expected_.summaries.at("vol_a_10");
  ASSERT_TRUE(summary.recounted);
  // Scheduled last by the second chunk: f1 (300) and f3 (7) from then on; the directory and
  // the deleted file are not counted.
  ASSERT_EQ(summary.acceptable.size(), 1u);
  // A failed recount would have left a nullopt here, so the double dereference relies on the
  // full-run summary of event 0.
  const std::string doc = **summary.acceptable.begin();
  EXPECT_NE(doc.find(R"("files":2)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("usedSize":307)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("volumeName":"name-a")"), std::string::npos) << doc;
}

TEST_F(ModelTest, SummariesAfterTheLastScheduleWidenTheAcceptableRecounts) {
  // A chunk of an incremental run before any of its summaries, then more files: the recount of
  // run 11 may see the state after either event, and fails on none (run 10 is full).
  model_.Apply({"fileInfo", Chunk("a", 11, 2, {{"f9", "Create", 1000, false}}), 6});
  // Volume b has no summary at all, so its only outcome is nullopt.
  model_.Apply({"fileInfo", Chunk("b", 20, 1, {{"g1", "Create", 1, false}}), 7});
  // The incremental summary overwrites the earlier candidate's counts with 999. The state after it
  // is recounted again over the summary, which gives 3, because run 10 is still the latest full
  // run.
  model_.Apply({"volumeSummary", Summary("a", 11, 2, true), 8});
  const Expectation e = model_.Expected();
  const SummaryExpectation& summary = e.summaries.at("vol_a_11");
  // Recounted after its own summary (3 files), or before it, whose counts then stay (999).
  std::set<std::string> files;
  for (const auto& doc : summary.acceptable) {
    ASSERT_TRUE(doc.has_value());
    files.insert(MembersOf(*doc)->at("files"));
  }
  EXPECT_EQ(files, (std::set<std::string>{"3", "999"}));
  // Volume b has no full run: its recount fails and leaves no document.
  EXPECT_EQ(e.summaries.at("vol_b_20").acceptable,
            (std::set<std::optional<std::string>>{std::nullopt}));
}

TEST_F(ModelTest, CompareNamesTheFirstDifference) {
  StoreDocuments actual;
  actual.files = expected_.files;
  actual.statuses = expected_.statuses;
  // The fixture leaves exactly one acceptable summary, which is used here as the store's copy.
  actual.summaries["vol_a_10"] = **expected_.summaries.at("vol_a_10").acceptable.begin();
  EXPECT_EQ(Compare(actual, expected_), std::nullopt);

  StoreDocuments wrong_count = actual;
  std::string& doc = wrong_count.summaries["vol_a_10"];
  // Nine characters is the length of "files":2. vol_a_10 is its volume's last recount, so its
  // counts are exact and the mismatch is reported.
  doc.replace(doc.find(R"("files":2)"), 9, R"("files":3)");
  const std::optional<std::string> d = Compare(wrong_count, expected_);
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->find("files: want 2, got 3"), std::string::npos) << *d;

  StoreDocuments extra = actual;
  // The extra file is reported by id in CompareExact's second loop.
  extra.files["ghost"] = "{}";
  ASSERT_TRUE(Compare(extra, expected_).has_value());
  EXPECT_NE(Compare(extra, expected_)->find("ghost"), std::string::npos);
}

TEST(GeneratorTest, IsDeterministicForASeed) {
  // The first option is the number of events, 300, which the size check below relies on.
  const GeneratorOptions options{300, 3, 50};
  const std::vector<SimEvent> a = GenerateEvents(42, options);
  const std::vector<SimEvent> b = GenerateEvents(42, options);
  const std::vector<SimEvent> c = GenerateEvents(43, options);
  ASSERT_EQ(a.size(), 300u);
  auto same = [](const std::vector<SimEvent>& x, const std::vector<SimEvent>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].event.key != y[i].event.key || x[i].event.value != y[i].event.value ||
          x[i].poison != y[i].poison || x[i].event.offset != static_cast<std::int64_t>(i)) {
        return false;
      }
    }
    return x.size() == y.size();
  };
  EXPECT_TRUE(same(a, b));
  // Another seed must give a different stream.
  EXPECT_FALSE(same(a, c));

  // Every kind of event and of poison shows up, and every good event decodes.
  std::map<std::string, int> keys;
  std::map<Poison, int> poisons;
  for (const SimEvent& e : a) {
    ++keys[e.event.key];
    ++poisons[e.poison];
    if (e.poison != Poison::kNone) continue;
    bool decodes = false;
    if (e.event.key == ag::kEventFileInfo)
      decodes = ag::DecodeFileChunks(e.event.value).has_value();
    if (e.event.key == ag::kEventVolumeSummary) {
      decodes = ag::DecodeVolumeInfo(e.event.value).has_value();
    }
    if (e.event.key == ag::kEventStatus)
      decodes = ag::DecodeScannerStatus(e.event.value).has_value();
    if (e.event.key == ag::kEventStatusUpdate) {
      decodes = ag::DecodeVolumeScanStatusUpdate(e.event.value).has_value();
    }
    EXPECT_TRUE(decodes) << e.event.key << " " << e.event.value;
  }
  EXPECT_EQ(keys.size(), 4u);
  // Five kinds of poison, kNone among them, since every event is counted.
  EXPECT_EQ(poisons.size(), 5u);
}

// The service's own handlers, one event after the other, against the store, with their
// recounts run at random points after they were scheduled and the store refreshing now and
// then: the store ends as the model says. Poison events are refused for good or dead-lettered.
TEST(SimulationTest, HandlersLeaveWhatTheModelExpects) {
  namespace in = ag::internal;
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FakeStore store;
    es::ElasticSearch::Options options;
    options.transport = [&store](std::string_view method, const std::string& url,
                                 std::string_view content_type, std::string_view body) {
      return store.Handle(method, url, content_type, body);
    };
    es::ElasticSearch client(options);
    client.Config.URIs = "store.sim:9200";
    ASSERT_TRUE(ag::CreateIndices(client).has_value());

    // Shared because two handlers take the pointer and the others a reference.
    auto aggregator = std::make_shared<ag::Aggregator>(client);
    // Recounts wait until the test moves this clock past them and runs them.
    std::chrono::steady_clock::time_point now{};
    // Recounts become due only when the test advances this clock.
    aggregator->clock = [&now] { return now; };
    // With retry off, a failure shows up in the outcome instead of being retried.
    aggregator->retry.enabled = false;
    ag::Recounter::Options recounts;
    // A no-op wake hook, so recounts run only when RunDue is called.
    recounts.wake_at = [](std::chrono::steady_clock::time_point) {};
    aggregator->recounter = std::make_unique<ag::Recounter>(*aggregator, recounts);
    auto run_recounts = [&] {
      // A volume without a full run fails to count, as the model expects.
      now += std::chrono::hours(1);
      aggregator->recounter->RunDue();
    };

    const std::vector<SimEvent> events = GenerateEvents(seed, {250, 3, 40});
    // The same seed drives timing, so each run refreshes and recounts at the same points.
    std::mt19937_64 timing(seed);
    for (const SimEvent& e : events) {
      SCOPED_TRACE(std::string(PoisonName(e.poison)) + " " + e.event.key + " at " +
                   std::to_string(e.event.offset));
      ag::MarkDone done = [] {};
      bool dead_lettered = false;
      // Records whether the handler dead-lettered the event, and reports the send as successful.
      const ag::SendToDeadLetters dead_letter = [&dead_lettered](std::string_view, int) {
        dead_lettered = true;
        return true;
      };
      in::Outcome outcome;
      if (e.event.key == ag::kEventVolumeSummary) {
        outcome = in::processVolumeSummary(*aggregator, e.event.value);
      } else if (e.event.key == ag::kEventFileInfo) {
        outcome = in::processFileInfo(aggregator, e.event.value, done, dead_letter);
      } else if (e.event.key == ag::kEventStatus) {
        outcome = in::processStatusInfo(aggregator, e.event.value, done, dead_letter);
      } else {
        // Any other key goes to the status-update handler.
        outcome = in::updateStatusInfo(*aggregator, e.event.value);
      }
      if (e.poison == Poison::kNone) {
        EXPECT_FALSE(outcome.error.has_value()) << outcome.error->String();
      } else {
        // A poison event passes when it was dead-lettered or ended in an error that is not to be
        // retried.
        EXPECT_TRUE(dead_lettered || (outcome.error && !outcome.retry));
      }
      // Two draws per event, always in this order: a refresh about one time in ten, recounts about
      // one in eight.
      if (timing() % 10 == 0) store.Refresh();
      if (timing() % 8 == 0) run_recounts();
    }
    // A final run so that every scheduled recount has happened before the store is compared.
    run_recounts();

    const std::optional<std::string> difference =
        Compare(DocumentsOf(store), ExpectedOf(events, /*long_id_chunks_written=*/true));
    EXPECT_EQ(difference, std::nullopt) << *difference;
  }
}

}  // namespace
}  // namespace agg::sim
