// Wire-exact tests of the Elasticsearch client against small local HTTP servers that record
// what they receive. No Elasticsearch is needed.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "es/bulk.h"
#include "es/client.h"
#include "es/index.h"
#include "es/requests.h"
#include "es_test_support.h"
#include "support/fake_es.h"

namespace agg::es {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;

using agg::testing::CannedServer;
using agg::testing::DeadHost;
using agg::testing::FakeES;
using agg::testing::Received;

// These tests count and fail the host probes, so their stand-in records those too.
constexpr FakeES::Probes kRecordProbes = FakeES::Probes::kRecorded;

// Sends a status and body through FakeES's own writer, so the handlers below answer the same way
// the canned answers do.
void Reply(httplib::Response& res, int status, const std::string& body) {
  FakeES::Send(res, {status, body});
}

// The client is pinned to the typed dialect: these tests prove the Elasticsearch 6 forms and
// count the probes; reading the version has tests of its own.
class WireTest : public ::testing::Test {
 protected:
  WireTest() : es_(Options(clock_)) { es_.Config = {server_.host(), false, APIDialect::kTyped}; }

  // Selects the stand-in and forgets the probe.
  void SelectHost() {
    // Selection must succeed first. The probe's HEAD and its log lines are then cleared, so each
    // test counts only the requests it sends itself.
    ASSERT_TRUE(es_.SetESURIHost());
    server_.Clear();
    logs_.Clear();
  }

  // Adds a 10-second request timeout to the fake-clock options, so a stuck exchange fails the test
  // instead of hanging it.
  static ElasticSearch::Options Options(const FakeClock& clock) {
    ElasticSearch::Options options = testing::OptionsWithClock(clock);
    options.request_timeout = 10s;
    return options;
  }

  FakeClock clock_;
  FakeES server_{kRecordProbes};
  ElasticSearch es_;
  LogCapture logs_;
};

// A request that records whether its body was asked for.
struct WatchedRequest final : ESRequest {
  // Lets a test prove that Exec returned before it ever built the request body.
  bool body_taken = false;
  std::string Body() override {
    body_taken = true;
    return "{}";
  }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override { uri.Path = "w"; }
};

TEST_F(WireTest, RequestsAsReceived) {
  SelectHost();
  auto search = std::make_unique<ESSearchRequest>();
  search->Index = "insights_volume_summary";
  search->DocType = "_doc";
  search->Query = R"({"query":{}})";
  auto filtered = std::make_unique<ESSearchRequest>(*search);
  filtered->Filterpath = "hits.hits._source,aggregations";
  auto upsert = std::make_unique<ESUpsertRequest>();
  upsert->Index = "i";
  upsert->DocType = "_doc";
  upsert->ID = "a/b\"c";
  // The 2000 leading spaces keep the doc valid JSON while making the body large.
  upsert->Doc = std::string(2000, ' ') + R"({"n":1})";  // large enough for curl to want Expect
  auto dots = std::make_unique<ESUpsertRequest>(*upsert);
  // An id of ".." must be sent as %2E%2E. Otherwise the segment could be read as a step to the
  // parent directory and change the target.
  dots->ID = "..";
  dots->Doc = "{}";
  auto by_query = std::make_unique<ESUpdateByQueryRequest>();
  by_query->Index = "s";
  by_query->DocType = "_doc";
  by_query->Query = "{}";
  auto reindex = std::make_unique<ESReindexRequest>();
  reindex->Source = "a";
  reindex->Dest = "b";
  reindex->RunAsync = true;
  auto task = std::make_unique<ESTaskGetRequest>();
  task->ID = "node1:42";
  task->Filterpath = "completed,response";
  auto exists = std::make_unique<ESIndexExistsRequest>();
  exists->Index = "i";
  auto create = std::make_unique<ESIndexCreateRequest>();
  create->Index = "i";
  create->Mapping = R"({"mappings":{}})";
  auto drop = std::make_unique<ESIndexDeleteRequest>();
  drop->Index = "i";
  auto del = std::make_unique<ESDeleteRequest>();
  del->Index = ".tasks";
  del->DocType = "task";
  del->ID = "node1:42";
  auto bulk = std::make_unique<ESBulkRequest>();
  ESDeleteRequest line;
  line.Index = "i";
  line.DocType = "_doc";
  line.ID = "1";
  (void)bulk->Add(line);

  struct Case {
    const char* name;
    ESRequest* request;
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };
  const std::string json = "application/json";
  // In the expected targets, a comma is sent as %2C, a slash as %2F and a double quote as %22.
  // Bulk is the only request with the x-ndjson content type and a newline-terminated body.
  const Case cases[] = {
      {"search without id or filter", search.get(), "POST", "/insights_volume_summary/_doc/_search",
       json, R"({"query":{}})"},
      {"search with two filter paths", filtered.get(), "POST",
       "/insights_volume_summary/_doc/_search?filter_path=hits.hits._source%2Caggregations", json,
       R"({"query":{}})"},
      {"upsert with a slash and a quote in its id", upsert.get(), "POST",
       "/i/_doc/a%2Fb%22c/_update", json,
       R"({"doc" : )" + upsert->Doc + R"(,"doc_as_upsert" : true})"},
      {"an id of two dots stays one segment", dots.get(), "POST", "/i/_doc/%2E%2E/_update", json,
       R"({"doc" : {},"doc_as_upsert" : true})"},
      {"update by query always proceeds on conflicts", by_query.get(), "POST",
       "/s/_doc/_update_by_query?conflicts=proceed", json, "{}"},
      {"asynchronous reindex", reindex.get(), "POST", "/_reindex?wait_for_completion=false", json,
       R"({"source":{"index":"a"},"dest":{"index":"b"}})"},
      {"task poll", task.get(), "GET", "/_tasks/node1:42?filter_path=completed%2Cresponse", json,
       ""},
      {"no query after a request that had one", exists.get(), "HEAD", "/i", json, ""},
      {"index creation", create.get(), "PUT", "/i", json, R"({"mappings":{}})"},
      {"index deletion", drop.get(), "DELETE", "/i", json, ""},
      {"task record deletion", del.get(), "DELETE", "/.tasks/task/node1:42", json, ""},
      {"bulk", bulk.get(), "POST", "/_bulk", "application/x-ndjson",
       "{\"delete\":{\"_index\":\"i\",\"_type\":\"_doc\",\"_id\":\"1\"}}\n"},
  };
  // All cases share one client and run in table order. For example, the HEAD case runs right after
  // the task poll, so it also checks that no query string is left over from the previous request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    ExecResult got = es_.Exec(*c.request);
    ASSERT_TRUE(got.ok()) << *got.error;
    const auto received = server_.Requests();
    ASSERT_EQ(received.size(), 1u);
    const Received& r = received[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
    // Only the content type is set: no Accept, and no Expect round trip for large bodies.
    EXPECT_EQ(r.Header("Accept"), "<none>");
    EXPECT_EQ(r.Header("Expect"), "<none>");
    EXPECT_EQ(r.Header("Connection"), "<none>");
  }
  // The logged URL carries the escaped id. Quotes in the logged body appear backslash-escaped, as
  // in {\"mappings\":{}}.
  EXPECT_EQ(logs_.CountAt("debug", "Elastic search request to handle : http://" + server_.host() +
                                       "/i/_doc/a%2Fb%22c/_update"),
            1);
  EXPECT_EQ(logs_.CountAt("debug", "Request method type : PUT"), 1);
  EXPECT_EQ(logs_.CountAt("debug", "Request body : {\\\"mappings\\\":{}}"), 1);
}

// The table checks how each answer status is returned, how it is logged, and whether it counts as
// proof of health. A 404 is logged at debug level, while other failing statuses are logged at
// error level. Every case uses an answer status of 200 for the probe.
TEST_F(WireTest, StatusHandling) {
  SelectHost();
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty: success
    std::string want_level;  // of the status entry
  };
  const Case cases[] = {
      {201, R"({"ok":1})", "", "debug"},
      {404, R"({"nf":1})", "Request to elastic search failed with status: Not Found and code: 404 ",
       "debug"},
      {409, R"({"c":1})", "Request to elastic search failed with status: Conflict and code: 409 ",
       "error"},
      {500, R"({"e":1})",
       "Request to elastic search failed with status: Internal Server Error and code: 500 ",
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    logs_.Clear();
    server_.Answer(200, c.status, c.body);
    // The one-second step makes a later success strictly greater than `before`, so the EXPECT_GT
    // can tell a fresh success from none.
    clock_.Advance(1s);
    const auto before = es_.last_successful_req();
    ESSearchRequest req;
    req.Index = "i";
    ExecResult got = es_.Exec(req);
    EXPECT_EQ(got.body, c.body) << "the body comes back with the error too";
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok());
      EXPECT_GT(es_.last_successful_req(), before) << "a 2xx answer proves health";
      EXPECT_EQ(logs_.CountAt("debug", "Response From Elastic Search : {\\\"ok\\\":1}"), 1);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->String(), c.want_error);
    EXPECT_EQ(UnsuccessfulStatusCode(*got.error), c.status);
    EXPECT_EQ(es_.last_successful_req(), before) << "an error status proves nothing";
    EXPECT_EQ(logs_.CountAt(c.want_level, c.want_error + ", response: {"), 1);
    // The status line must appear only at its expected level, never at the other one.
    EXPECT_EQ(logs_.CountAt(c.want_level == "debug" ? "error" : "debug", "failed with status"), 0);
  }
}

// Send treats an answer with a result as success, even when one shard failed. An error member
// becomes a two-line message whose shard count comes from _shards.failed, or 0 when that member is
// missing. Text that is not JSON fails decoding.
TEST_F(WireTest, SendJudgesTheAnswer) {
  SelectHost();
  struct Case {
    const char* name;
    std::string answer;
    std::string want_error;  // empty: success; "*": any decoding error
  };
  const Case cases[] = {
      {"result",
       R"({"_id":"1","result":"updated","_shards":{"total":2,"successful":1,"failed":1}})", ""},
      {"error with shard counts",
       R"({"_shards":{"failed":2},"error":{"root_cause":[{"type":"a","reason":"b"},{"type":"c","reason":"d"}],"type":"t","reason":"r"}})",
       "ES Send Failed on 2 shard(s)\nES Send Failed  : {RootCause:[{Type:a Reason:b} {Type:c "
       "Reason:d}] Type:t Reason:r} "},
      {"error without shard information", R"({"error":{"type":"t","reason":"r"}})",
       "ES Send Failed on 0 shard(s)\nES Send Failed  : {RootCause:[] Type:t Reason:r} "},
      {"not JSON", "oops", "*"},
      {"empty body", "", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(200, 200, c.answer);
    ESUpsertRequest req;
    req.Index = "i";
    req.DocType = "_doc";
    req.ID = "1";
    req.Doc = "{}";
    logs_.Clear();
    Result<void> got = es_.Send(req);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else if (c.want_error == "*") {
      EXPECT_FALSE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().String(), c.want_error);
    }
    // An empty pattern matches every error entry, so this asserts that Send logged no errors at
    // all.
    EXPECT_EQ(logs_.CountAt("error", ""), 0) << "Send logs nothing of its own";
  }
}

// The canned answer promises 100 bytes but sends only a few. Exec must return what it did read,
// log one read error, and leave last_successful_req unchanged on a second cut answer one second
// later.
TEST_F(WireTest, BodyCutShortIsAReadError) {
  CannedServer canned("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\"");
  es_.Config.URIs = canned.host();
  ESSearchRequest req;
  req.Index = "i";
  ExecResult got = es_.Exec(req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.body, "{\"partial\"") << "what was read comes back";
  EXPECT_EQ(logs_.CountAt("error", "Error occurred while reading elastic search response..."), 1);
  const auto probed = es_.last_successful_req();
  clock_.Advance(1s);
  ASSERT_FALSE(es_.Exec(req).ok());
  EXPECT_EQ(es_.last_successful_req(), probed) << "a cut answer is no success";
}

TEST_F(WireTest, HostSelectionOrderTrimmingAndWindow) {
  FakeES second{kRecordProbes};
  // Declared after the second server, so that its connections close before that server stops.
  ElasticSearch es(testing::OptionsWithClock(clock_));
  // The leading space and the space before the comma must both be trimmed, or the first entry
  // would not match server_.host().
  es.Config = {" " + server_.host() + " ," + second.host(), false, APIDialect::kTyped};
  // Not a status that sets a host aside: the first entry stays in the list-order probe.
  server_.Answer(404);
  second.Answer(200);

  ASSERT_TRUE(es.SetESURIHost());
  // The probe is a HEAD of "/" with no Content-Type, and it is sent to each entry in turn.
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].method, "HEAD");
  EXPECT_EQ(server_.Requests()[0].target, "/");
  EXPECT_EQ(server_.Requests()[0].Header("Content-Type"), "<none>");
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(es.uri().Host, second.host());
  EXPECT_EQ(es.uri().Scheme, "http");

  // Within 60 seconds of the success nothing is sent, even though the first host recovered.
  server_.Answer(200);
  server_.Clear();
  second.Clear();
  clock_.Advance(59s);
  ASSERT_TRUE(es.SetESURIHost());
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(second.Requests().empty());

  // Then the probe starts again from the first entry, which keeps priority.
  clock_.Advance(1s);
  // After the 60-second window the probe starts again from the first entry. That entry now answers
  // 200 and becomes the host again.
  ASSERT_TRUE(es.SetESURIHost());
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_TRUE(second.Requests().empty());
  EXPECT_EQ(es.uri().Host, server_.host());
}

// Every failed selection returns ErrESInitFailed with the same message. There is one cause only
// when the last entry failed at the transport level or its URL could not be formed, and none when
// it answered with a failing status. is_healthy() then holds that same error.
TEST_F(WireTest, FailedProbes) {
  const std::string dead = DeadHost();
  struct Case {
    const char* name;
    std::string uris;
    bool want_cause;
  };
  const Case cases[] = {
      {"last entry answers 503: no cause", server_.host(), false},
      {"last entry unreachable: its error is the cause", server_.host() + "," + dead, true},
      {"unreachable, then 503: no cause", dead + "," + server_.host(), false},
      {"entry with a path cannot be formed", server_.host() + "/x", true},
  };
  server_.Answer(503);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    es_.Config.URIs = c.uris;
    Result<void> got = es_.SetESURIHost();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), ctserr::ErrESInitFailed);
    EXPECT_EQ(got.error().Message(), "Elasticsearch validate request failed.");
    EXPECT_EQ(got.error().Causes().size(), c.want_cause ? 1u : 0u) << got.error();
    ASSERT_TRUE(es_.is_healthy());
    EXPECT_EQ(es_.is_healthy()->String(), got.error().String());
  }

  // A failed probe is tried again at once, with no back-off and no window.
  es_.Config.URIs = server_.host();
  server_.Clear();
  // Two calls send two HEADs, because a failure is not cached the way a success is.
  EXPECT_FALSE(es_.SetESURIHost());
  EXPECT_FALSE(es_.SetESURIHost());
  EXPECT_EQ(server_.Requests().size(), 2u);

  // An empty entry is skipped like a failing one.
  server_.Answer(200);
  es_.Config.URIs = " ," + server_.host();
  EXPECT_TRUE(es_.SetESURIHost());
  EXPECT_FALSE(es_.is_healthy());
  EXPECT_EQ(logs_.CountAt("error", ""), 0) << "the probe logs nothing itself";
}

// A request answered 2xx after a probe failed: the store answers, so the probe's error must not
// be returned through the health window for the next minute.
TEST_F(WireTest, A2xxAnswerClearsTheErrorOfAnEarlierProbe) {
  // A probe fails while a request is still in flight. When that request's 2xx answer arrives, it
  // clears the probe error. The next selection then stays within the window and sends no probe.
  SelectHost();
  std::atomic<int> probe_status{200};
  std::atomic<bool> arrived{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // HEADs take their status from probe_status. Any other request marks `arrived` and blocks until
  // `release`, so the request stays in flight while the probe runs.
  server_.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      res.status = probe_status.load();
      return;
    }
    arrived = true;
    released.wait();
    Reply(res, 200, "{}");
  });
  std::thread slow([this] {
    WatchedRequest req;
    EXPECT_TRUE(es_.Exec(req).ok());
  });
  for (int i = 0; i < 1000 && !arrived; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(arrived);

  // While the request is under way, the window runs out and a probe fails.
  clock_.Advance(61s);
  // After 61 seconds the 60-second window has passed, so the next SetESURIHost probes again and
  // gets 503.
  probe_status = 503;
  EXPECT_FALSE(es_.SetESURIHost());
  ASSERT_TRUE(es_.is_healthy());

  release.set_value();
  slow.join();
  EXPECT_FALSE(es_.is_healthy()) << "the 2xx answer cleared the probe's error";
  server_.Clear();
  EXPECT_TRUE(es_.SetESURIHost()) << "within the window after a success";
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(WireTest, NothingIsSentWithoutAHealthyHost) {
  // No host has been selected. Exec probes first, the 503 makes the probe fail, and Exec returns
  // that error without asking for the body, after one error entry.
  server_.Answer(503);
  WatchedRequest req;
  ExecResult got = es_.Exec(req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->Message(), "Elasticsearch validate request failed.");
  EXPECT_FALSE(req.body_taken);
  EXPECT_EQ(logs_.CountAt("error", "Unable to get elasticsearch host URI: ErrESInitFailed"), 1);
  for (const Received& r : server_.Requests()) EXPECT_EQ(r.method, "HEAD");
}

// Each case flushes an upsert line and a delete line against one canned answer. The case decides
// whether the processor runs and what the flush returns. The batch must be empty afterwards
// whatever the outcome, and exactly one bulk request must have been sent.
TEST_F(WireTest, BulkFlush) {
  SelectHost();
  ESUpsertRequest upsert;
  upsert.Index = "f";
  upsert.DocType = "_doc";
  upsert.ID = "1";
  upsert.Doc = R"({"a":1})";
  ESDeleteRequest del;
  del.Index = "f";
  del.DocType = "_doc";
  del.ID = "2";
  // The expected body is the two requests' bulk lines joined in the order they were added.
  const std::string lines = upsert.Bulk() + del.Bulk();

  const std::string item_failed =
      R"({"errors":true,"items":[{"update":{"_id":"1","status":409,"error":{"type":"x","reason":"y"}}},{"delete":{"_id":"2"}}]})";
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::optional<Err> processor_error;
    bool want_processed;
    std::string want_error;  // empty: success; "*": any
  };
  // Per-item failures reach the processor. An error from the processor fails the flush only when
  // its text is not empty. A top-level error member, text that is not JSON, or a failing status
  // skips the processor entirely.
  const Case cases[] = {
      {"per-item failure reaches the processor, flush succeeds", 200, item_failed, std::nullopt,
       true, ""},
      {"processor error with empty text counts as success", 200, item_failed, Err::Plain(""), true,
       ""},
      {"processor error fails the flush", 200, item_failed, Err::Plain("item 1 failed"), true,
       "item 1 failed"},
      {"top-level error: processor not called", 200,
       R"({"error":{"root_cause":[{"type":"a","reason":"b"}],"type":"t","reason":"r"},"status":400})",
       std::nullopt, false,
       "***Reporting-Aggregator***: ES Send Failed  : {RootCause:[{Type:a Reason:b}] Type:t "
       "Reason:r} "},
      {"answer that is not JSON", 200, "<html>", std::nullopt, false, "*"},
      {"error status", 400, R"({"error":"bad"})", std::nullopt, false,
       "Request to elastic search failed with status: Bad Request and code: 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    server_.Answer(200, c.status, c.answer);
    ESBulkRequest batch;
    bool processed = false;
    batch.ResponseProcessor = [&](const ESBulkResponse& r) -> Result<void> {
      processed = true;
      EXPECT_EQ(r.Items.size(), 2u);
      if (c.processor_error) return *c.processor_error;
      return Ok();
    };
    (void)batch.Add(upsert);
    (void)batch.Add(del);
    Result<void> got = batch.FlushToES(es_);
    EXPECT_EQ(processed, c.want_processed);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      if (c.want_error != "*") {
        EXPECT_EQ(got.error().String(), c.want_error);
      }
    }
    EXPECT_EQ(batch.Size(), 0u) << "lines are gone once sent, whatever the outcome";
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].body, lines);
  }
}

// A flush whose probe fails keeps the lines. The next flush probes again, since failures are not
// cached, then sends the same lines and empties the batch.
TEST_F(WireTest, BulkLinesStayWhenNoHostAnswers) {
  ESBulkRequest batch;
  batch.ResponseProcessor = [](const ESBulkResponse&) -> Result<void> { return Ok(); };
  ESDeleteRequest del;
  del.Index = "f";
  del.DocType = "_doc";
  del.ID = "2";
  (void)batch.Add(del);

  server_.Answer(503);
  EXPECT_FALSE(batch.FlushToES(es_));
  EXPECT_EQ(batch.Size(), 1u);
  EXPECT_EQ(logs_.CountAt("error", "Error reading response from elastic search"), 1);

  server_.Answer(200, 200, R"({"errors":false,"items":[{"delete":{"_id":"2"}}]})");
  server_.Clear();
  EXPECT_TRUE(batch.FlushToES(es_));
  EXPECT_EQ(batch.Size(), 0u);
  ASSERT_EQ(server_.Requests().size(), 2u);  // the probe, then the bulk
  EXPECT_EQ(server_.Requests()[1].body, del.Bulk());
  EXPECT_EQ(logs_.CountAt("debug", "Bulk Upserted 1 items succsfully"), 1);
}

// With a 5ms interval the loop ticks about ten times on an empty batch and sends nothing. It
// flushes only once a line is there.
TEST_F(WireTest, BulkLoopFlushesOnlyWhatIsThere) {
  SelectHost();
  server_.Answer(200, 200, R"({"errors":false,"items":[]})");
  ESBulkRequest batch;
  batch.FlushInterval = 5ms;
  std::atomic<int> flushes{0};
  batch.ResponseProcessor = [&](const ESBulkResponse&) -> Result<void> {
    ++flushes;
    return Ok();
  };
  {
    // The jthread's destructor requests a stop and joins at the end of the block. Loop must
    // therefore return on the stop token, and the counts below are read with no flush still
    // running.
    std::jthread loop([&](std::stop_token st) { batch.Loop(st, es_); });
    std::this_thread::sleep_for(50ms);  // ten ticks on an empty batch
    EXPECT_TRUE(server_.Requests().empty());
    ESDeleteRequest del;
    del.Index = "f";
    del.DocType = "_doc";
    del.ID = "2";
    (void)batch.Add(del);
    // Waits up to about one second for the single flush.
    for (int i = 0; i < 500 && flushes == 0; ++i) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(WireTest, BulkLoopRefusesAZeroInterval) {
  // FlushInterval is left as constructed, which this test treats as a zero interval. Loop must log
  // an error and return, instead of ticking forever.
  ESBulkRequest batch;
  std::atomic<bool> returned{false};
  std::jthread loop([&](std::stop_token st) {
    batch.Loop(st, es_);
    returned = true;
  });
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(returned) << "a zero period would spin";
  EXPECT_EQ(logs_.CountAt("error", "needs a positive interval"), 1);
}

// The HEAD status decides everything. 200 means the index exists, 404 means it is missing, and any
// other status fails with a coded error and one cause, without a PUT or DELETE.
TEST_F(WireTest, IndexManagement) {
  SelectHost();
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    int head_status;
    std::vector<std::string> want_methods;
    std::string want_error;                        // message of the coded error; empty: success
    std::pair<std::string, std::string> want_log;  // level, text
  };
  const std::string mapping = R"({"mappings":{"_doc":{"properties":{}}}})";
  const Case cases[] = {
      {"existing index: one HEAD, no PUT",
       [&] { return es_.CheckAndCreateIndex("idx", mapping); },
       200,
       {"HEAD"},
       "",
       {"debug", "Index idx already exists"}},
      {"missing index is created with the mapping",
       [&] { return es_.CheckAndCreateIndex("idx", mapping); },
       404,
       {"HEAD", "PUT"},
       "",
       {"debug", "failed with status: Not Found"}},
      {"existence check failing otherwise: no PUT",
       [&] { return es_.CheckAndCreateIndex("idx", mapping); },
       500,
       {"HEAD"},
       "Failed to check if index exists",
       {"error", "Failed to check if index idx exists: "}},
      {"delete of an existing index",
       [&] { return es_.CheckAndDeleteIndex("idx"); },
       200,
       {"HEAD", "DELETE"},
       "",
       {"debug", "Index idx deleted"}},
      {"delete of a missing index",
       [&] { return es_.CheckAndDeleteIndex("idx"); },
       404,
       {"HEAD"},
       "",
       {"debug", "Index idx already deleted"}},
      {"delete with the check failing",
       [&] { return es_.CheckAndDeleteIndex("idx"); },
       401,
       {"HEAD"},
       "Failed to check if index exists",
       {"error", "Failed to check if index idx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    logs_.Clear();
    // The handler reads the current case by reference. It is replaced before the next case and
    // again after the loop, so it never outlives its case. Every request other than a HEAD is
    // acknowledged.
    server_.Handle([&](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD") {
        res.status = c.head_status;
      } else {
        Reply(res, 200, R"({"acknowledged":true})");
      }
    });
    Result<void> got = c.call();
    std::vector<std::string> methods;
    for (const Received& r : server_.Requests()) {
      methods.push_back(r.method);
      // Every request must address the index itself, and the PUT must carry the mapping unchanged.
      EXPECT_EQ(r.target, "/idx");
      if (r.method == "PUT") {
        EXPECT_EQ(r.body, mapping);
      }
    }
    EXPECT_EQ(methods, c.want_methods);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code(), ctserr::ErrESInitFailed);
      EXPECT_EQ(got.error().Message(), c.want_error);
      ASSERT_EQ(got.error().Causes().size(), 1u);
    }
    EXPECT_EQ(logs_.CountAt(c.want_log.first, c.want_log.second), 1);
  }

  // A creation the server refuses.
  server_.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.method == "HEAD" ? 404 : 400;
  });
  Result<void> refused = es_.CheckAndCreateIndex("idx", "{");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Failed to create mapping for index");

  // Created by someone else between the check and the creation: the index is there as asked.
  server_.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      res.status = 404;
    } else {
      Reply(res, 400,
            R"({"error":{"type":"resource_already_exists_exception","reason":"index [idx] )"
            R"(already exists"},"status":400})");
    }
  });
  Result<void> raced = es_.CheckAndCreateIndex("idx", mapping);
  EXPECT_TRUE(raced) << raced.error();
}

TEST_F(WireTest, ReindexPollsUntilCompletedAndDeletesTheTaskRecord) {
  SelectHost();
  std::atomic<int> polls{0};
  // The POST starts task n1:7 and the DELETE removes its record. GETs are polls: the first has no
  // response member, the second reports partial counts, and from the third on the task is
  // completed.
  server_.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") return Reply(res, 200, R"({"task":"n1:7"})");
    if (req.method == "DELETE") return Reply(res, 200, R"({"result":"deleted"})");
    switch (++polls) {
      case 1:
        return Reply(res, 200, R"({"completed":false})");
      case 2:
        return Reply(res, 200, R"({"completed":false,"response":{"total":4,"created":2}})");
      default:
        return Reply(res, 200, R"({"completed":true,"response":{"created":4}})");
    }
  });
  ESReindexRequest request;
  request.Source = "old";
  request.Dest = "new";
  // Polls every 5ms, so the three polls finish well inside the 10-second receive timeout.
  ReindexProgress run = es_.ReindexandSendProgress(request, 5ms);
  std::vector<ESReindexResponse> progress;
  while (auto p = run.progress().ReceiveFor(10s)) progress.push_back(*p);
  ASSERT_TRUE(run.progress().closed());
  EXPECT_FALSE(run.errors().ReceiveFor(1s)) << "a completed run reports no error";
  EXPECT_TRUE(run.errors().closed());

  // One progress entry per poll. The first has no response, so its Total is 0.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].Total, 0);
  EXPECT_EQ(progress[1].Created, 2);
  EXPECT_EQ(progress[2].Total, 4) << "members missing from an answer keep earlier values";
  EXPECT_EQ(progress[2].Created, 4);

  const auto received = server_.Requests();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0].target, "/_reindex?wait_for_completion=false");
  // The body carries conflicts proceed and op_type create, which the request never set.
  EXPECT_EQ(
      received[0].body,
      R"({"conflicts":"proceed","source":{"index":"old"},"dest":{"index":"new","op_type":"create"}})");
  // Requests 1 to 3 are the three polls, and request 4 is the task record's DELETE.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(received[i].method, "GET");
    EXPECT_EQ(received[i].target, "/_tasks/n1:7?filter_path=completed%2Cresponse");
  }
  EXPECT_EQ(received[4].method, "DELETE");
  EXPECT_EQ(received[4].target, "/.tasks/task/n1:7");
}

// Each failure ends with no progress and exactly one error, after which the error channel closes.
// The request count shows where the run stopped: after the start, or after the first poll.
TEST_F(WireTest, ReindexFailures) {
  SelectHost();
  struct Case {
    const char* name;
    int start_status;
    std::string start_answer;
    int poll_status;
    std::size_t want_progress;
    std::size_t want_requests;
  };
  const Case cases[] = {
      {"refused start: no poll", 500, "{}", 200, 0, 1},
      {"answer naming no task: no poll", 200, R"({"took":1})", 200, 0, 1},
      {"failed poll", 200, R"({"task":"n1:8"})", 404, 0, 2},
      {"poll answer of the wrong shape", 200, R"({"task":"n1:8"})", 200, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    server_.Handle([&](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST") return Reply(res, c.start_status, c.start_answer);
      // The poll answer's "completed" is a string, not a boolean. With a 404 the status fails
      // first. With a 200 decoding fails.
      Reply(res, c.poll_status, R"({"completed":"soon"})");
    });
    ESReindexRequest request;
    request.Source = "old";
    request.Dest = "new";
    ReindexProgress run = es_.ReindexandSendProgress(request, 1ms);
    std::size_t progress = 0;
    while (run.progress().ReceiveFor(10s)) ++progress;
    EXPECT_EQ(progress, c.want_progress);
    EXPECT_TRUE(run.errors().ReceiveFor(10s).has_value());
    EXPECT_TRUE(run.errors().closed());
    EXPECT_EQ(server_.Requests().size(), c.want_requests);
  }
}

// Tasks never complete here. Once the run leaves scope, no further requests may arrive.
TEST_F(WireTest, DroppingARunStopsItsPolling) {
  SelectHost();
  server_.Handle([](const httplib::Request& req, httplib::Response& res) {
    Reply(res, 200, req.method == "POST" ? R"({"task":"n1:9"})" : R"({"completed":false})");
  });
  {
    ESReindexRequest request;
    ReindexProgress run = es_.ReindexandSendProgress(request, 1ms);
    std::this_thread::sleep_for(20ms);  // the poller now waits for room on the progress queue
  }
  // The count is read after the run was destroyed. Twenty milliseconds later it must be the same.
  const std::size_t after = server_.Requests().size();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_.Requests().size(), after);
}

TEST_F(WireTest, KeepAliveConnectionIsReused) {
  SelectHost();
  ESSearchRequest req;
  req.Index = "i";
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(es_.Exec(req).ok());
  std::set<int> ports;
  for (const Received& r : server_.Requests()) ports.insert(r.remote_port);
  EXPECT_EQ(server_.Requests().size(), 100u);
  EXPECT_EQ(ports.size(), 1u) << "one connection, the probe's, for every request";
  EXPECT_EQ(es_.connections_opened(), 1u);
}

// Four threads each send 25 searches with distinct paths, half of them with a filter. The 100
// distinct targets show that no request took another's path or query.
TEST_F(WireTest, ConcurrentRequestsKeepTheirOwnPaths) {
  SelectHost();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([this, t] {
        for (int i = 0; i < kEach; ++i) {
          ESSearchRequest req;
          req.Index = "i" + std::to_string(t);
          req.ID = std::to_string(i);
          if (i % 2 == 0) req.Filterpath = "t" + std::to_string(t);
          EXPECT_TRUE(es_.Exec(req).ok());
        }
      });
    }
  }
  std::set<std::string> targets;
  for (const Received& r : server_.Requests()) targets.insert(r.target);
  ASSERT_EQ(targets.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string want = "/i" + std::to_string(t) + "/" + std::to_string(i) + "/_search";
      if (i % 2 == 0) want += "?filter_path=t" + std::to_string(t);
      EXPECT_TRUE(targets.count(want)) << want;
    }
  }
  // At most one connection per thread plus the probe's.
  EXPECT_LE(es_.connections_opened(), static_cast<std::uint64_t>(kThreads + 1));
}

// The typeless forms, as Elasticsearch 7 and OpenSearch get them: the same requests as in
// RequestsAsReceived, with no type anywhere.
TEST_F(WireTest, TypelessRequestsAsReceived) {
  // This client has kTypeless forced, so its probe sends only the HEAD.
  ElasticSearch es(Options(clock_));
  es.Config = {server_.host(), false, APIDialect::kTypeless};
  ASSERT_TRUE(es.SetESURIHost());

  ESSearchRequest search;
  search.Index = "insights_volume_summary";
  search.DocType = "_doc";
  search.Filterpath = "hits.total,aggregations";
  search.Query = R"({"size":0})";
  ESUpsertRequest upsert;
  upsert.Index = "i";
  upsert.DocType = "_doc";
  upsert.ID = "a/b\"c";
  upsert.Doc = R"({"n":1})";
  ESIndexRequest create;
  create.Index = "i";
  create.DocType = "_doc";
  create.ID = "1";
  create.Doc = R"({"n":2})";
  ESDeleteRequest del;
  del.Index = ".tasks";
  del.DocType = "task";
  del.ID = "node1:42";
  ESUpdateByQueryRequest by_query;
  by_query.Index = "s";
  by_query.DocType = "_doc";
  by_query.Query = "{}";
  ESIndexCreateRequest index;
  index.Index = "i";
  index.Mapping = R"({"mappings":{"_doc":{"properties":{}}}})";
  index.TypelessMapping = R"({"mappings":{"properties":{}}})";
  // With no typeless mapping, index creation sends the typed Mapping as it is.
  ESIndexCreateRequest index_one_form = index;
  index_one_form.TypelessMapping.clear();
  // Lines added as for any store: the batch writes them for the store it is sent to.
  ESBulkRequest bulk;
  (void)bulk.Add(create);
  (void)bulk.Add(upsert);
  (void)bulk.Add(del);

  struct Case {
    const char* name;
    ESRequest* request;
    std::string target;
    std::string body;
  };
  // Typeless forms drop the type: an upsert targets _update/<id>, a delete on .tasks uses _doc,
  // and bulk metadata has no _type member.
  const Case cases[] = {
      {"search", &search, "/insights_volume_summary/_search?filter_path=hits.total%2Caggregations",
       R"({"size":0})"},
      {"upsert", &upsert, "/i/_update/a%2Fb%22c", R"({"doc" : {"n":1},"doc_as_upsert" : true})"},
      {"new document", &create, "/i/_doc/1", R"({"n":2})"},
      {"task record deletion", &del, "/.tasks/_doc/node1:42", ""},
      {"update by query", &by_query, "/s/_update_by_query?conflicts=proceed", "{}"},
      {"index creation takes the typeless mapping", &index, "/i",
       R"({"mappings":{"properties":{}}})"},
      {"index creation with one mapping only", &index_one_form, "/i",
       R"({"mappings":{"_doc":{"properties":{}}}})"},
      {"bulk", &bulk, "/_bulk",
       "{\"create\":{\"_index\":\"i\",\"_id\":\"1\"}}\n{\"n\":2}\n"
       "{\"update\":{\"_index\":\"i\",\"_id\":\"a/b\\\"c\"}}\n"
       "{\"doc\" : {\"n\":1},\"doc_as_upsert\" : true}\n"
       "{\"delete\":{\"_index\":\".tasks\",\"_id\":\"node1:42\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    ExecResult got = es.Exec(*c.request);
    ASSERT_TRUE(got.ok()) << *got.error;
    const auto received = server_.Requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, c.target);
    EXPECT_EQ(received[0].body, c.body);
  }

  // A request value written out by hand follows its own Dialect, typed by default.
  ESDeleteRequest line;
  line.Index = "i";
  line.DocType = "_doc";
  line.ID = "1";
  // Outside any client, Bulk() writes the line in the request's own Dialect. It is typed until
  // Dialect is set.
  EXPECT_EQ(line.Bulk(), "{\"delete\":{\"_index\":\"i\",\"_type\":\"_doc\",\"_id\":\"1\"}}\n");
  line.Dialect = APIDialect::kTypeless;
  EXPECT_EQ(line.Bulk(), "{\"delete\":{\"_index\":\"i\",\"_id\":\"1\"}}\n");
}

// Answers GET / with `version` and every other request with 200 and "{}".
void AnswerVersion(FakeES& server, int status, const std::string& version) {
  // The handler captures status and version by value, because it runs after this call has
  // returned.
  server.Handle([=](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" && req.target == "/") {
      Reply(res, status, version);
    } else {
      Reply(res, 200, "{}");
    }
  });
}

// The distribution member is added only when it is not empty. For example, ("opensearch",
// "2.19.6") gives
// {"name":"n","version":{"distribution":"opensearch","number":"2.19.6","lucene_version":"9"},"tagline":"t"}.
std::string VersionAnswer(const std::string& distribution, const std::string& number) {
  std::string version = R"({"name":"n","version":{)";
  if (!distribution.empty()) version += R"("distribution":")" + distribution + R"(",)";
  return version + R"("number":")" + number + R"(","lucene_version":"9"},"tagline":"t"})";
}

TEST_F(WireTest, TheStoresVersionPicksTheDialect) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
    APIDialect want;
    std::string want_log;  // an info line, or a warning when the version cannot be read
  };
  const std::string at = "Search store at " + server_.host() + " is ";
  // Elasticsearch 5 and 6 get the typed dialect, and 7 and 8 get the typeless one. OpenSearch is
  // typeless whatever its number. A refused GET, a missing number, or a number that cannot be read
  // keeps the typed dialect and logs a warning.
  const Case cases[] = {
      {"Elasticsearch 6.8", 200, VersionAnswer("", "6.8.23"), APIDialect::kTyped,
       at + "Elasticsearch 6.8.23: using wire dialect 6 (typed)"},
      {"Elasticsearch 5", 200, VersionAnswer("", "5.6.16"), APIDialect::kTyped,
       at + "Elasticsearch 5.6.16: using wire dialect 6 (typed)"},
      {"Elasticsearch 7.10", 200, VersionAnswer("", "7.10.2"), APIDialect::kTypeless,
       at + "Elasticsearch 7.10.2: using wire dialect 7 (typeless)"},
      {"Elasticsearch 8", 200, VersionAnswer("default", "8.11.0"), APIDialect::kTypeless,
       at + "Elasticsearch 8.11.0: using wire dialect 7 (typeless)"},
      {"OpenSearch 2", 200, VersionAnswer("opensearch", "2.19.6"), APIDialect::kTypeless,
       at + "OpenSearch 2.19.6: using wire dialect 7 (typeless)"},
      {"OpenSearch 1, whose number reads like Elasticsearch 6's", 200,
       VersionAnswer("opensearch", "1.3.20"), APIDialect::kTypeless,
       at + "OpenSearch 1.3.20: using wire dialect 7 (typeless)"},
      {"a proxy that hides GET /", 403, "{}", APIDialect::kTyped,
       "Could not read the search store's version at " + server_.host() +
           ": Request to elastic search failed with status: Forbidden and code: 403 ; keeping "
           "wire dialect 6 (set ES_API_DIALECT to choose it)"},
      {"no version", 200, R"({"tagline":"t"})", APIDialect::kTyped,
       "the store's answer to GET / has no version.number"},
      {"a version that is not a number", 200, VersionAnswer("", "x.1"), APIDialect::kTyped,
       "cannot read the major version of \\\"x.1\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    logs_.Clear();
    AnswerVersion(server_, c.status, c.answer);
    ElasticSearch es(Options(clock_));
    es.Config = {server_.host(), false, std::nullopt};
    ASSERT_TRUE(es.SetESURIHost()) << "the version never decides whether a host is healthy";
    EXPECT_EQ(es.dialect(), c.want);
    // A want_log starting with "Search store at" marks a version that was read. That case expects
    // an info line; the others expect a warning.
    const bool read = c.want_log.rfind("Search store at", 0) == 0;
    EXPECT_EQ(logs_.CountAt(read ? "info" : "warning", c.want_log), 1)
        << ::testing::PrintToString(logs_.Lines());
    const auto received = server_.Requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "HEAD");
    EXPECT_EQ(received[1].method, "GET");
    EXPECT_EQ(received[1].target, "/");
    EXPECT_EQ(received[1].body, "");

    // The next probe of the same host asks again only when the version is not known.
    server_.Clear();
    // After 61 seconds the window has passed. A known version needs only the HEAD, while an unread
    // one is asked for again with a GET.
    clock_.Advance(61s);
    ASSERT_TRUE(es.SetESURIHost());
    EXPECT_EQ(server_.Requests().size(), read ? 1u : 2u);
    if (read) {
      EXPECT_EQ(logs_.CountAt("info", "Search store at"), 1) << "logged once";
      ASSERT_TRUE(es.server_version().has_value());
    }
  }
}

// Each host reports a different store. When the first host starts answering 503, selection moves
// to the second, reads its version, and switches the dialect for the requests that follow.
TEST_F(WireTest, AHostSwitchReadsTheNewHostsVersion) {
  FakeES second{kRecordProbes};
  ElasticSearch es(Options(clock_));
  es.Config = {server_.host() + "," + second.host(), false, std::nullopt};
  AnswerVersion(server_, 200, VersionAnswer("", "6.8.23"));
  AnswerVersion(second, 200, VersionAnswer("opensearch", "2.19.6"));
  ASSERT_TRUE(es.SetESURIHost());
  EXPECT_EQ(es.dialect(), APIDialect::kTyped);

  // The first host goes away: the next probe selects the second one and speaks its dialect.
  server_.Handle([](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  clock_.Advance(61s);
  ASSERT_TRUE(es.SetESURIHost());
  EXPECT_EQ(es.uri().Host, second.host());
  EXPECT_EQ(es.dialect(), APIDialect::kTypeless);
  EXPECT_EQ(logs_.CountAt("info", "Search store at " + second.host() +
                                      " is OpenSearch 2.19.6: using wire dialect 7 (typeless)"),
            1);
  second.Clear();
  ESUpdateByQueryRequest by_query;
  by_query.Index = "s";
  by_query.DocType = "_doc";
  by_query.Query = "{}";
  ASSERT_TRUE(es.Exec(by_query).ok());
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(second.Requests()[0].target, "/s/_update_by_query?conflicts=proceed");
}

TEST_F(WireTest, AForcedDialectSendsNoVersionRequest) {
  AnswerVersion(server_, 200, VersionAnswer("", "6.8.23"));
  ElasticSearch es(Options(clock_));
  es.Config = {server_.host(), false, APIDialect::kTypeless};
  ASSERT_TRUE(es.SetESURIHost());
  clock_.Advance(61s);
  ASSERT_TRUE(es.SetESURIHost());
  for (const Received& r : server_.Requests()) EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(es.dialect(), APIDialect::kTypeless);
  EXPECT_FALSE(es.server_version().has_value());
  EXPECT_EQ(logs_.CountAt("info",
                          "Search store wire dialect 7 set by ES_API_DIALECT; the store's version "
                          "is not read"),
            1);
}

}  // namespace
}  // namespace agg::es
