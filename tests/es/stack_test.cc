// The Elasticsearch client against the local stack's real node: directly over HTTP, and through
// the TLS proxy that requires a client certificate.

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "czk/tls_material.h"
#include "es/bulk.h"
#include "es/client.h"
#include "es/index.h"
#include "es/query/query.h"
#include "es/requests.h"
#include "es/response.h"
#include "es_test_support.h"
#include "kit/stack_env.h"
#include "support/tls_refusal_server.h"

namespace agg::es {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::UniqueName;

// Any request, for checks the service itself never makes (reading a document back, refresh).
struct RawRequest final : ESRequest {
  // Stores the three parts as given, and the overrides below return them unchanged. The body
  // defaults to empty, so a GET or POST built with two arguments, such as the refresh or a mapping
  // read, sends no body.
  RawRequest(std::string m, std::string p, std::string b = "")
      : method(std::move(m)), path(std::move(p)), body(std::move(b)) {}
  std::string method;
  std::string path;  // escaped already
  std::string body;
  std::string Body() override { return body; }
  std::string_view Method() const override { return method; }
  // The path is copied into the URL as it is, so a caller whose path holds a document id must
  // escape its segments first, as the read-back GET does with JoinPath.
  void SetURIPath(URL& uri) const override { uri.Path = path; }
};

// A parse error is recorded as a non-fatal failure that shows the raw text. The document is still
// returned, so the test goes on and its member lookups run against whatever was parsed.
rapidjson::Document ParseJSON(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  EXPECT_FALSE(doc.HasParseError()) << text;
  return doc;
}

std::string HostOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

// A directory laid out like the service's working directory (certs/...), holding the given
// PKI files; removed when the object goes.
class CertDir {
 public:
  // mkdtemp fills in the XXXXXX of the local buffer to make a new, unique directory. The trust
  // root, the client certificate and its key are copied under the fixed names servercert.pem,
  // serverkey.pem and rootCAs/SSCert.pem. Because the directory is new, copy_file without
  // overwrite finds no existing targets.
  CertDir(const agg::testing::StackEnv& env, const std::string& ca, const std::string& cert,
          const std::string& key) {
    char tmpl[] = "/tmp/es_certs_XXXXXX";
    path_ = ::mkdtemp(tmpl);
    fs::create_directories(path_ / "certs/rootCAs");
    fs::copy_file(env.Pki(ca), path_ / "certs/rootCAs/SSCert.pem");
    fs::copy_file(env.Pki(cert), path_ / "certs/servercert.pem");
    fs::copy_file(env.Pki(key), path_ / "certs/serverkey.pem");
  }
  // Removes the whole tree, the copied key included. Any ScopedWorkdir that points into it must
  // already have been destroyed.
  ~CertDir() { fs::remove_all(path_); }
  std::string path() const { return path_; }

 private:
  fs::path path_;
};

// Runs with the working directory set to `dir`, where the TLS material is looked up.
class ScopedWorkdir {
 public:
  // The old working directory is captured before the change, so the destructor can put it back.
  // Otherwise later tests in the same process would look up relative paths inside a removed
  // directory.
  explicit ScopedWorkdir(const std::string& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Each StackTest runs once per value. kPlain talks to the node's HTTP endpoint. kTLS talks to the
// proxy's HTTPS endpoint with the stack's client material.
enum class Mode { kPlain, kTLS };

class StackTest : public ::testing::TestWithParam<Mode> {
 protected:
  // Order matters here. The working directory is switched before the client is made and probed, so
  // the TLS material is found. The host has its scheme stripped, because Config carries TLS as a
  // flag. No dialect is forced, so host selection also reads the store's version.
  void SetUp() override {
    env_ = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env_.ok()) << env_.error();
    const bool tls = GetParam() == Mode::kTLS;
    host_ = HostOf(env_.Get(tls ? "STACK_ES_HTTPS" : "STACK_ES_HTTP"));
    ASSERT_FALSE(host_.empty());
    if (tls) {
      // The service reads its certificate files relative to its working directory.
      workdir_ = std::make_unique<ScopedWorkdir>(env_.Get("STACK_CERTS_WORKDIR"));
    }
    es_ = std::make_unique<ElasticSearch>(testing::OptionsWithClock(clock_));
    es_->Config = {host_, tls, std::nullopt};
    ASSERT_TRUE(es_->SetESURIHost());
    EXPECT_EQ(es_->uri().Scheme, tls ? "https" : "http");
  }

  // Every index named through NewIndexName is deleted, including one the test already dropped,
  // since deleting a missing index still succeeds. The client is destroyed before the working
  // directory is restored.
  void TearDown() override {
    if (es_) {
      for (const std::string& index : cleanup_) EXPECT_TRUE(es_->CheckAndDeleteIndex(index));
    }
    es_.reset();
    workdir_.reset();
  }

  // The name is registered for cleanup before it is used. TearDown therefore deletes the index
  // even when the test stops at a failed ASSERT right after creating it.
  std::string NewIndexName(std::string_view prefix) {
    cleanup_.push_back(UniqueName(prefix));
    return cleanup_.back();
  }

  // A refresh makes recently written documents visible to search, count and update-by-query. A
  // failed ASSERT here only returns from this helper, so the calling test goes on.
  void Refresh(const std::string& index) {
    RawRequest refresh("POST", index + "/_refresh");
    ASSERT_TRUE(es_->Exec(refresh).ok());
  }

  agg::testing::StackEnv env_;
  std::string host_;
  FakeClock clock_;
  std::unique_ptr<ScopedWorkdir> workdir_;
  std::unique_ptr<ElasticSearch> es_;
  std::vector<std::string> cleanup_;
};

// This is a typed mapping under _doc: the two name-like fields are keyword and the two counters
// are long. The typed mapping read and the term filters below rely on this layout.
const char* kMapping =
    R"({"mappings":{"_doc":{"properties":{"agentName":{"type":"keyword"},)"
    R"("status":{"type":"keyword"},"files":{"type":"long"},"usedSize":{"type":"long"}}}}})";

// The first creation must probe with HEAD and then PUT. The second, with an empty mapping, must
// stop after the HEAD and keep the original mapping. Deleting twice must succeed both times, and
// the second delete is logged as already deleted.
TEST_P(StackTest, IndexCreateExistsDelete) {
  const std::string index = NewIndexName("es_stack_idx");
  LogCapture logs;
  ASSERT_TRUE(es_->CheckAndCreateIndex(index, kMapping));
  EXPECT_EQ(logs.CountAt("debug", "Request method type : HEAD"), 1);
  EXPECT_EQ(logs.CountAt("debug", "Request method type : PUT"), 1);

  RawRequest mapping("GET", index + "/_mapping");
  ExecResult got = es_->Exec(mapping);
  ASSERT_TRUE(got.ok());
  rapidjson::Document doc = ParseJSON(got.body);
  // The JSON pointer follows the typed layout of a GET _mapping answer: index, then mappings,
  // _doc, properties, and the field's type.
  const rapidjson::Value* type =
      rapidjson::Pointer(("/" + index + "/mappings/_doc/properties/status/type").c_str()).Get(doc);
  ASSERT_NE(type, nullptr) << got.body;
  EXPECT_STREQ(type->GetString(), "keyword");

  logs.Clear();
  ASSERT_TRUE(es_->CheckAndCreateIndex(index, R"({"mappings":{"_doc":{"properties":{}}}})"));
  EXPECT_EQ(logs.CountAt("debug", "Request method type : HEAD"), 1);
  EXPECT_EQ(logs.CountAt("debug", "Request method type : PUT"), 0);
  EXPECT_EQ(logs.CountAt("debug", "Index " + index + " already exists"), 1);

  logs.Clear();
  ASSERT_TRUE(es_->CheckAndDeleteIndex(index));
  EXPECT_EQ(logs.CountAt("debug", "Index " + index + " deleted"), 1);
  ASSERT_TRUE(es_->CheckAndDeleteIndex(index));
  EXPECT_EQ(logs.CountAt("debug", "Index " + index + " already deleted"), 1);
}

// The first upsert creates the document. The second merges into it and returns the merged source.
// A filtered search then finds one document, and an update-by-query script moves both documents to
// "completed", which a direct read confirms.
TEST_P(StackTest, UpsertSearchAndUpdateByQuery) {
  const std::string index = NewIndexName("es_stack_docs");
  ASSERT_TRUE(es_->CheckAndCreateIndex(index, kMapping));

  // A slash, a space and double quotes make this id fail unless it is escaped as a single path
  // segment.
  const std::string odd_id = "vol/1 \"x\"";
  ESUpsertRequest upsert;
  upsert.Index = index;
  upsert.DocType = "_doc";
  upsert.ID = odd_id;
  upsert.Doc = R"({"agentName":"a1","status":"running","files":3})";
  ASSERT_TRUE(es_->Send(upsert)) << "creates the missing document";
  upsert.Doc = R"({"usedSize":42})";
  // Source lists the fields the update answer should return from the merged document. The test
  // needs that get member to check that "files" survived the partial doc.
  upsert.Source = R"(["files","usedSize"])";
  ExecResult merged = es_->Exec(upsert);
  ASSERT_TRUE(merged.ok());
  Result<ESUpsertResponse> answer = DecodeUpsertResponse(merged.body);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->InternalResponse->ID, odd_id) << "the id travelled as one path segment";
  EXPECT_EQ(answer->InternalResponse->Result, "updated");
  ASSERT_TRUE(answer->Get);
  rapidjson::Document source = ParseJSON(answer->Get->Source);
  EXPECT_EQ(source["files"].GetInt(), 3) << "the stored document was merged, not replaced";
  EXPECT_EQ(source["usedSize"].GetInt(), 42);

  // This copy keeps the index, type and Doc settings, but Source is cleared, so this upsert asks
  // for no merged source back.
  ESUpsertRequest other = upsert;
  other.ID = "vol_2";
  other.Source.clear();
  other.Doc = R"({"agentName":"a2","status":"queued","files":1})";
  ASSERT_TRUE(es_->Send(other));
  Refresh(index);

  ESSearchRequest search;
  search.Index = index;
  search.DocType = "_doc";
  // filter_path trims the answer to the hit total and the ids. That is why the top level has one
  // member and the hits carry no _source.
  search.Filterpath = "hits.total,hits.hits._id";
  search.Query =
      *query::ToBytes(query::Query(query::Bool(query::Filter(query::Term("agentName", "a1")))));
  ExecResult found = es_->Exec(search);
  ASSERT_TRUE(found.ok());
  rapidjson::Document hits = ParseJSON(found.body);
  EXPECT_EQ(hits.MemberCount(), 1u) << "filter_path keeps only hits: " << found.body;
  ASSERT_TRUE(hits["hits"]["total"].IsInt()) << "a numeric total: " << found.body;
  EXPECT_EQ(hits["hits"]["total"].GetInt(), 1);
  EXPECT_FALSE(hits["hits"]["hits"][0].HasMember("_source"));

  // The Terms filter matches both "running" and "queued". The script then sets status to the "to"
  // parameter, "completed", on every matching document.
  Result<std::string> body = query::ToBytes(query::Query(
      query::Bool(
          query::Filter(query::Terms("status", "running", "queued"), query::Term("files", ""))),
      query::Script(script::Lang(script::Painless), script::Src("ctx._source.status = params.to"),
                    script::Params(R"({"to":"completed"})"))));
  ASSERT_TRUE(body) << body.error();
  ESUpdateByQueryRequest close;
  close.Index = index;
  close.DocType = "_doc";
  close.Query = *body;
  ExecResult closed = es_->Exec(close);
  ASSERT_TRUE(closed.ok()) << *closed.error;
  // Two updates: one for odd_id and one for vol_2. Both were made visible by the refresh before
  // this request.
  EXPECT_EQ(ParseJSON(closed.body)["updated"].GetInt(), 2) << closed.body;
  EXPECT_TRUE(es_->Send(close)) << "an update-by-query answer has no error member";
  Refresh(index);

  // The raw id is passed as its own segment, so the read only succeeds if it addresses the same
  // document the upsert wrote.
  RawRequest get("GET", JoinPath({index, "_doc", odd_id}));
  ExecResult stored = es_->Exec(get);
  ASSERT_TRUE(stored.ok());
  EXPECT_STREQ(ParseJSON(stored.body)["_source"]["status"].GetString(), "completed");
}

// One batch holds a create of f1, the same create again, and an upsert of f2. The answer's items
// come back in the same order, so items[i] matches the i-th Add.
TEST_P(StackTest, BulkWithAConflictingCreate) {
  const std::string index = NewIndexName("es_stack_bulk");
  ASSERT_TRUE(es_->CheckAndCreateIndex(index, kMapping));
  ESIndexRequest create;
  create.Index = index;
  create.DocType = "_doc";
  create.ID = "f1";
  create.Doc = R"({"files":1})";
  ESUpsertRequest update;
  update.Index = index;
  update.DocType = "_doc";
  update.ID = "f2";
  update.Doc = R"({"files":2})";

  ESBulkRequest batch;
  std::vector<ESResponse> items;
  // FlushToES hands the decoded bulk answer to this processor. r.Errors is true because one item
  // failed, and the items are copied out by reference for the checks below.
  batch.ResponseProcessor = [&](const ESBulkResponse& r) -> Result<void> {
    EXPECT_TRUE(r.Errors);
    items = r.Items;
    return Ok();
  };
  EXPECT_EQ(batch.Add(create), 1u);
  EXPECT_EQ(batch.Add(create), 2u);  // the same id again: refused as a conflict
  EXPECT_EQ(batch.Add(update), 3u);
  ASSERT_TRUE(batch.FlushToES(*es_));
  ASSERT_EQ(items.size(), 3u);
  ASSERT_TRUE(items[0].Create);
  EXPECT_FALSE(items[0].Create->Error);
  EXPECT_EQ(items[0].Create->InternalResponse->Result, "created");
  ASSERT_TRUE(items[1].Create);
  ASSERT_TRUE(items[1].Create->Error);
  EXPECT_EQ(items[1].Create->Error->Type, "version_conflict_engine_exception");
  EXPECT_EQ(items[1].Create->InternalResponse->Status, 409);
  ASSERT_TRUE(items[2].Update);
  EXPECT_FALSE(items[2].Update->Error);
  EXPECT_EQ(items[2].Update->InternalResponse->Result, "created");
}

// Five documents are seeded and made visible. The reindex run is drained until its progress
// channel closes. The test then checks the final counts, that the task record was deleted, and
// that the destination holds five documents.
TEST_P(StackTest, ReindexReportsProgressAndDeletesItsTask) {
  const std::string source = NewIndexName("es_stack_src");
  const std::string dest = NewIndexName("es_stack_dst");
  ASSERT_TRUE(es_->CheckAndCreateIndex(source, kMapping));
  ESBulkRequest batch;
  // Any failed item fails the seeding flush, so the test stops at the ASSERT instead of reindexing
  // a partial source.
  batch.ResponseProcessor = [](const ESBulkResponse& r) -> Result<void> {
    if (r.Errors) return Err::Plain("seed failed");
    return Ok();
  };
  for (int i = 0; i < 5; ++i) {
    ESIndexRequest doc;
    doc.Index = source;
    doc.DocType = "_doc";
    doc.ID = "d" + std::to_string(i);
    doc.Doc = R"({"files":)" + std::to_string(i) + "}";
    (void)batch.Add(doc);
  }
  ASSERT_TRUE(batch.FlushToES(*es_));
  Refresh(source);

  LogCapture logs;
  ESReindexRequest request;
  request.Source = source;
  request.Dest = dest;
  // Polls every 50ms. ReceiveFor returns nothing on timeout or once the channel is closed. The
  // closed() check below tells these apart, so a 60-second stall fails the test.
  ReindexProgress run = es_->ReindexandSendProgress(request, 50ms);
  std::vector<ESReindexResponse> progress;
  while (auto p = run.progress().ReceiveFor(60s)) progress.push_back(*p);
  ASSERT_TRUE(run.progress().closed());
  const auto error = run.errors().ReceiveFor(1s);
  EXPECT_FALSE(error) << *error;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().Total, 5);
  EXPECT_EQ(progress.back().Created, 5);

  // The task's record was deleted: find the DELETE the run sent and ask for the record.
  std::string task_path;
  // Scans every captured line and keeps the last one naming a task record. The path starts after
  // the leading '/' and ends at the next quote. For example, a line holding `/.tasks/task/n1:7"`
  // gives ".tasks/task/n1:7".
  for (const std::string& line : logs.Lines()) {
    const std::size_t at = line.find("/.tasks/task/");
    if (at != std::string::npos) task_path = line.substr(at + 1, line.find('"', at) - at - 1);
  }
  ASSERT_FALSE(task_path.empty());
  EXPECT_EQ(logs.CountAt("error", ""), 0) << "the deletion succeeded";
  RawRequest record("GET", task_path);
  ExecResult gone = es_->Exec(record);
  ASSERT_FALSE(gone.ok());
  // A 404 on the task record shows that the run's DELETE removed it.
  EXPECT_EQ(UnsuccessfulStatusCode(*gone.error), 404) << gone.body;

  Refresh(dest);
  RawRequest count("GET", dest + "/_count");
  ExecResult counted = es_->Exec(count);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(ParseJSON(counted.body)["count"].GetInt(), 5);
}

TEST_P(StackTest, HostSelection) {
  // A port of the stack's that nothing answers HTTP on: the node's transport port rejects it,
  // a closed port refuses it; either way the entry fails and the next one is probed.
  const std::string dead = "127.0.0.1:1";
  ElasticSearch es(testing::OptionsWithClock(clock_));
  // The entries are separated by a comma and a space. The dead entry comes first, so selecting
  // host_ proves that entries are probed in list order and that the space is trimmed.
  es.Config = {dead + ", " + host_, GetParam() == Mode::kTLS, std::nullopt};
  ASSERT_TRUE(es.SetESURIHost());
  EXPECT_EQ(es.uri().Host, host_);

  // Within 60 seconds of the success nothing is sent: with only the dead entry left, the
  // answer is still the last outcome.
  es.Config.URIs = dead;
  clock_.Advance(59s);
  EXPECT_TRUE(es.SetESURIHost());
  clock_.Advance(1s);
  Result<void> failed = es.SetESURIHost();
  ASSERT_FALSE(failed);
  // One cause: the dead entry's transport failure is kept as the cause of the probe error.
  EXPECT_EQ(failed.error().Causes().size(), 1u) << failed.error();

  // A failed probe is repeated at once on the next call.
  es.Config.URIs = host_;
  EXPECT_TRUE(es.SetESURIHost());
}

// No SetESURIHost call is made here. The first Exec selects the host itself, and that probe's
// connection must carry all 100 requests.
TEST_P(StackTest, HundredRequestsOneConnection) {
  ElasticSearch es(testing::OptionsWithClock(clock_));
  es.Config = es_->Config;
  RawRequest root("GET", "");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(es.Exec(root).ok());
  EXPECT_EQ(es.connections_opened(), 1u) << "the probe's connection served all requests";
}

// Gives the two instances readable names in test output instead of numeric parameter indexes.
INSTANTIATE_TEST_SUITE_P(Modes, StackTest, ::testing::Values(Mode::kPlain, Mode::kTLS),
                         [](const auto& param_info) {
                           return param_info.param == Mode::kPlain ? std::string("PlainHTTP")
                                                                   : std::string("TLSProxy");
                         });

// Secure mode refuses peers it cannot verify, and the proxy refuses unknown clients.
TEST(StackTLS, UnverifiedPeersAreRefused) {
  // Each case gets its own directory and a client with default options. This client has no
  // FakeClock, so each one probes straight away.
  const auto env = agg::testing::StackEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error();
  const std::string host = HostOf(env.Get("STACK_ES_HTTPS"));
  struct Case {
    const char* name;
    std::string ca, cert, key;
    bool want_selected;
    std::string want_cause;  // part of the wrapped transport error; empty: no cause
  };
  const Case cases[] = {
      {"good material (control)", "ca.crt", "client.crt", "client.key", true, ""},
      {"server not signed by the trusted root", "rogue-ca.crt", "client.crt", "client.key", false,
       "certificate"},
      // The proxy completes the handshake and answers 400, which is no 200.
      {"client certificate from an unknown CA", "ca.crt", "rogue.crt", "rogue.key", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // dir is declared before cwd, so the working directory is restored before the directory is
    // removed.
    CertDir dir(env, c.ca, c.cert, c.key);
    ScopedWorkdir cwd(dir.path());
    ElasticSearch es;
    es.Config = {host, true, std::nullopt};
    Result<void> got = es.SetESURIHost();
    ASSERT_EQ(got.has_value(), c.want_selected) << (got ? "selected" : got.error().String());
    if (got) continue;
    // An empty want_cause marks a failure that came as an HTTP status, not a transport error, so
    // the probe error must carry no cause.
    if (c.want_cause.empty()) {
      EXPECT_TRUE(got.error().Causes().empty()) << got.error();
    } else {
      ASSERT_EQ(got.error().Causes().size(), 1u) << got.error();
      EXPECT_NE(got.error().Causes()[0].String().find(c.want_cause), std::string::npos)
          << got.error();
    }
  }
}

// Each way a server can fail verification, or refuse the client, makes the probe fail with an
// error that names the server's URL and the reason (the watchdog logs it as one line). The
// client material is the stack's good one.
TEST(StackTLS, RefusedServersAreNamedWithTheReason) {
  const auto env = agg::testing::StackEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error();
  struct Case {
    const char* name;
    testsupport::RefusalServer::Options server;
    const char* want;  // the reason, in the transport error
  };
  const Case cases[] = {
      {"certificate for another host name",
       {env.Pki("wrong-host.crt"), env.Pki("wrong-host.key"), ""},
       "no alternative certificate subject name matches target host name 'localhost'"},
      {"certificate from a foreign CA",
       {env.Pki("rogue-server.crt"), env.Pki("rogue-server.key"), ""},
       "unable to get local issuer certificate"},
      {"expired certificate",
       {env.Pki("expired.crt"), env.Pki("expired.key"), ""},
       "certificate has expired"},
      {"client certificate asked for that the service does not have",
       {env.Pki("server.crt"), env.Pki("server.key"), env.Pki("rogue-ca.crt")},
       "alert unknown ca"},
      {"server offering nothing newer than TLS 1.1",
       {env.Pki("server.crt"), env.Pki("server.key"), "", true},
       "protocol version"},
  };
  CertDir dir(env, "ca.crt", "client.crt", "client.key");
  ScopedWorkdir cwd(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = testsupport::RefusalServer::Start(c.server, why);
    ASSERT_TRUE(server) << why;
    ElasticSearch es;
    es.Config = {server->address(), true, std::nullopt};
    Result<void> got = es.SetESURIHost();
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().Causes().size(), 1u) << got.error();
    const std::string cause = got.error().Causes()[0].String();
    EXPECT_NE(cause.find("\"https://" + server->address() + "\""), std::string::npos) << cause;
    EXPECT_NE(cause.find(c.want), std::string::npos) << cause;
    EXPECT_EQ(got.error().String().find('\n'), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace agg::es
