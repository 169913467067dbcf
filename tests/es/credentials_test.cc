// The credentials the client sends besides its client certificate: their settings, their files,
// the Authorization header on every kind of request (against a recording stand-in store), and
// the refusal of wrong ones. The secret never shows in a log line or an error.

#include "es/credentials.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "es/bulk.h"
#include "es/client.h"
#include "es/index.h"
#include "es/init.h"
#include "es/requests.h"
#include "es_test_support.h"
#include "support/fake_es.h"

namespace agg::es {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agg::testing::FakeES;
using agg::testing::Received;
using testing::FakeClock;
using testing::LogCapture;

constexpr std::string_view kPassword = "pa55-w0rd-Zq";
// base64("indexer:pa55-w0rd-Zq")
constexpr std::string_view kBasicHeader = "Basic aW5kZXhlcjpwYTU1LXcwcmQtWnE=";
constexpr std::string_view kAPIKey = "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";

// A directory for the secret files, removed afterwards.
class SecretDir {
 public:
  SecretDir() {
    char tmpl[] = "/tmp/es_credentials_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~SecretDir() { fs::remove_all(path_); }
  SecretDir(const SecretDir&) = delete;
  SecretDir& operator=(const SecretDir&) = delete;

  // Writes `content` to `name` (replacing it) and returns its path.
  std::string Write(const std::string& name, std::string_view content) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::trunc) << content;
    return file.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::function<std::string(std::string_view)> Env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) {
    auto it = values.find(std::string(name));
    return it == values.end() ? std::string() : it->second;
  };
}

// No line of `logs` and no error text holds the secret or its encoded form.
void ExpectNoSecret(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("aW5kZXhlcjpwYTU1"), std::string::npos) << text;
    EXPECT_EQ(text.find(kAPIKey), std::string::npos) << text;
  }
}

TEST(CredentialSettings, KindsAndConflicts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Credentials::Kind want;
    const char* want_error;  // part of the error, or nullptr
  };
  const Case cases[] = {
      {"none", {}, Credentials::Kind::kNone, nullptr},
      {"basic",
       {{"ES_USERNAME", "indexer"}, {"ES_PASSWORD_FILE", "/p"}},
       Credentials::Kind::kBasic,
       nullptr},
      {"api key", {{"ES_API_KEY_FILE", "/k"}}, Credentials::Kind::kAPIKey, nullptr},
      {"both kinds",
       {{"ES_USERNAME", "indexer"}, {"ES_PASSWORD_FILE", "/p"}, {"ES_API_KEY_FILE", "/k"}},
       Credentials::Kind::kNone,
       "ES_API_KEY_FILE and ES_USERNAME/ES_PASSWORD_FILE are both set"},
      {"a user beside a key",
       {{"ES_USERNAME", "indexer"}, {"ES_API_KEY_FILE", "/k"}},
       Credentials::Kind::kNone,
       "are both set"},
      {"user without password",
       {{"ES_USERNAME", "indexer"}},
       Credentials::Kind::kNone,
       "ES_USERNAME is set but ES_PASSWORD_FILE is not"},
      {"password without user",
       {{"ES_PASSWORD_FILE", "/p"}},
       Credentials::Kind::kNone,
       "ES_PASSWORD_FILE is set but ES_USERNAME is not"},
      {"colon in user",
       {{"ES_USERNAME", "in:dexer"}, {"ES_PASSWORD_FILE", "/p"}},
       Credentials::Kind::kNone,
       "ES_USERNAME must not contain ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Credentials> got = CredentialsFromSettings(Env(c.env));
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().String().find(c.want_error), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->kind, c.want);
  }
}

TEST(CredentialSource, FileContentsAndFailures) {
  SecretDir dir;
  struct Case {
    const char* name;
    Credentials::Kind kind;
    const char* content;  // nullptr: no file
    const char* want_header;
    const char* want_error;
  };
  const Case cases[] = {
      {"basic, one line feed dropped", Credentials::Kind::kBasic, "pa55-w0rd-Zq\n",
       "Authorization: Basic aW5kZXhlcjpwYTU1LXcwcmQtWnE=", nullptr},
      {"basic, CR LF dropped", Credentials::Kind::kBasic, "pa55-w0rd-Zq\r\n",
       "Authorization: Basic aW5kZXhlcjpwYTU1LXcwcmQtWnE=", nullptr},
      // Only one line feed is dropped; the second belongs to the password.
      {"basic, two line feeds", Credentials::Kind::kBasic, "pa55-w0rd-Zq\n\n",
       "Authorization: Basic aW5kZXhlcjpwYTU1LXcwcmQtWnEK", nullptr},
      {"api key", Credentials::Kind::kAPIKey, "a2V5aWQ6c2VjcmV0\n",
       "Authorization: ApiKey a2V5aWQ6c2VjcmV0", nullptr},
      {"missing", Credentials::Kind::kAPIKey, nullptr, nullptr,
       "cannot read the file named by ES_API_KEY_FILE: open "},
      {"empty", Credentials::Kind::kBasic, "\n", nullptr, "named by ES_PASSWORD_FILE is empty"},
      {"api key of two lines", Credentials::Kind::kAPIKey, "a2V5aWQ6\nc2VjcmV0", nullptr,
       "holds a control character or a second line"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "secret" + std::to_string(n++);
    const std::string path = c.content ? dir.Write(name, c.content) : dir.Path(name);
    CredentialSource source({c.kind, c.kind == Credentials::Kind::kBasic ? "indexer" : "", path});
    auto got = source.Current();
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got);
      const std::string text = got.error().String();
      EXPECT_NE(text.find(c.want_error), std::string::npos) << text;
      EXPECT_NE(text.find(path), std::string::npos) << text;
      if (c.content != nullptr) {
        EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)->header, c.want_header);
  }
}

// A rotation replaces the file; the next reading has the new secret, and a file gone halfway
// through fails until it is back.
TEST(CredentialSource, ReadsTheFileAgainWhenItChanges) {
  SecretDir dir;
  const std::string path = dir.Write("key", "Zmlyc3Q=\n");
  CredentialSource source({Credentials::Kind::kAPIKey, "", path});
  auto first = source.Current();
  ASSERT_TRUE(first) << first.error();
  auto again = source.Current();
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "an unchanged file is not read again";

  // Written aside and renamed into place, as rotations do.
  fs::rename(dir.Write("key.new", "c2Vjb25k\n"), path);
  auto rotated = source.Current();
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ((*rotated)->header, "Authorization: ApiKey c2Vjb25k");

  fs::remove(path);
  EXPECT_FALSE(source.Current());
  dir.Write("key", "dGhpcmQ=");
  auto back = source.Current();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)->header, "Authorization: ApiKey dGhpcmQ=");
}

TEST(CredentialInit, ConflictsAreInvalidSettingsAndFilesAreReadAtSetUp) {
  SecretDir dir;
  const std::string password = dir.Write("pw", std::string(kPassword) + "\n");
  const auto init = [](ElasticSearch& es, std::map<std::string, std::string> env) {
    env["ES_URI"] = "127.0.0.1:9";
    env["ES_SECURE_MODE"] = "no";
    return Init(es, {[](std::string_view) { return ParamRead{}; }, Env(std::move(env))});
  };

  {
    LogCapture logs;
    ElasticSearch es;
    Result<void> both = init(es, {{"ES_USERNAME", "indexer"},
                                  {"ES_PASSWORD_FILE", password},
                                  {"ES_API_KEY_FILE", password}});
    ASSERT_FALSE(both);
    EXPECT_TRUE(IsInvalidSetting(both.error())) << both.error();
    EXPECT_FALSE(es.has_client());
    EXPECT_EQ(logs.CountAt("error", "are both set"), 1);
  }
  {
    // A missing file may yet appear (a secret mounted late): retried like the TLS material.
    LogCapture logs;
    ElasticSearch es;
    const std::string missing = dir.Path("absent");
    Result<void> absent = init(es, {{"ES_API_KEY_FILE", missing}});
    ASSERT_FALSE(absent);
    EXPECT_FALSE(IsInvalidSetting(absent.error()));
    EXPECT_NE(absent.error().String().find(missing), std::string::npos) << absent.error();
    EXPECT_EQ(logs.CountAt("error", missing), 1);
    EXPECT_FALSE(es.has_client());
  }
  {
    LogCapture logs;
    ElasticSearch es;
    ASSERT_TRUE(init(es, {{"ES_USERNAME", "indexer"}, {"ES_PASSWORD_FILE", password}}));
    EXPECT_EQ(es.Auth.kind, Credentials::Kind::kBasic);
    EXPECT_TRUE(es.has_client());
    ExpectNoSecret(logs.Lines());
  }
}

// A stand-in store that wants `header` (or nothing, when empty) on every request, records
// them all (the probes included) and answers a wrong one with 401 and a body that echoes the
// Authorization header it got, as a careless proxy might.
class CredentialWireTest : public ::testing::Test {
 protected:
  void Start(Credentials auth, std::string want) {
    want_ = std::move(want);
    server_.Handle([this](const httplib::Request& req, httplib::Response& res) {
      const std::string got = req.get_header_value("Authorization");
      if (got != want_) {
        FakeES::Send(res, {401, R"({"error":{"type":"security_exception","reason":"unable to )"
                                R"(authenticate user for REST request [)" +
                                    req.path + R"(]: got )" + got + R"("},"status":401})"});
        return;
      }
      if (req.method == "HEAD" && req.path != "/") {
        res.status = 404;  // no index yet: it is made
      } else if (req.method == "GET" && req.path == "/") {
        FakeES::Send(res, {200, R"({"version":{"number":"7.10.2"}})"});
      } else if (req.method == "POST" && req.path == "/_bulk") {
        FakeES::Send(res, {200, R"({"took":1,"errors":false,"items":[]})"});
      } else {
        FakeES::Send(res, {200, "{}"});
      }
    });
    ElasticSearch::Options options = testing::OptionsWithClock(clock_);
    options.request_timeout = 10s;
    es_ = std::make_unique<ElasticSearch>(options);
    es_->Config = {server_.host(), false, std::nullopt};
    es_->Auth = std::move(auth);
    ASSERT_TRUE(es_->initClient());
  }

  FakeClock clock_;
  FakeES server_{FakeES::Probes::kRecorded};
  std::string want_;
  std::unique_ptr<ElasticSearch> es_;
  SecretDir dir_;
};

// Every kind of request carries the header: the host probe, the version probe, reads, writes,
// bulk bodies, index checks and creations, deletions; the debug log says nothing of it.
TEST_F(CredentialWireTest, EveryRequestCarriesTheHeaderAndNoLogShowsIt) {
  struct Case {
    const char* name;
    Credentials::Kind kind;
    std::string content;
    std::string header;
  };
  const Case cases[] = {
      {"basic", Credentials::Kind::kBasic, std::string(kPassword) + "\n",
       std::string(kBasicHeader)},
      {"api key", Credentials::Kind::kAPIKey, std::string(kAPIKey),
       "ApiKey " + std::string(kAPIKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    server_.Clear();
    const std::string file = dir_.Write("secret", c.content);
    Start({c.kind, c.kind == Credentials::Kind::kBasic ? "indexer" : "", file}, c.header);

    ASSERT_TRUE(es_->SetESURIHost());
    ASSERT_TRUE(es_->CheckAndCreateIndex("idx", R"({"mappings":{}})"));
    ESIndexRequest write;
    write.Index = "idx";
    write.ID = "d1";
    write.Doc = R"({"a":1})";
    ASSERT_TRUE(es_->Send(write));
    ESBulkRequest bulk;
    bulk.Add(write);
    ASSERT_TRUE(es_->Exec(bulk).ok());
    ESDeleteRequest remove;
    remove.Index = "idx";
    remove.ID = "d1";
    ASSERT_TRUE(es_->Exec(remove).ok());

    std::map<std::string, int> kinds;
    for (const Received& r : server_.Requests()) {
      ++kinds[r.method];
      EXPECT_EQ(r.Header("Authorization"), c.header) << r.method << " " << r.target;
    }
    EXPECT_GE(kinds["HEAD"], 2) << "the host probe and the index checks";
    EXPECT_GE(kinds["GET"], 1) << "the version probe";
    EXPECT_GE(kinds["PUT"], 1);
    EXPECT_GE(kinds["POST"], 1);
    EXPECT_GE(kinds["DELETE"], 1);
    ExpectNoSecret(logs.Lines());
  }
}

// Wrong credentials: the probe fails with a refusal that names the status and the store's
// reason and carries the status (an operator's failure), logged once while it lasts; the
// store's echo of the header is masked everywhere.
TEST_F(CredentialWireTest, ARefusalIsNamedOnceAndNeverShowsTheSecret) {
  LogCapture logs;
  const std::string file = dir_.Write("pw", std::string(kPassword));
  Start({Credentials::Kind::kBasic, "indexer", file}, "Basic something-else");

  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    Result<void> probe = es_->SetESURIHost();
    ASSERT_FALSE(probe);
    const std::string text = probe.error().String();
    texts.push_back(text);
    EXPECT_NE(text.find("the search store at " + server_.host() +
                        " refused the credentials: 401 Unauthorized (unable to authenticate "
                        "user for REST request [/]: got Basic <redacted>)"),
              std::string::npos)
        << text;
    ASSERT_EQ(probe.error().Causes().size(), 1u);
    EXPECT_EQ(UnsuccessfulStatusCode(probe.error().Causes()[0]), 401);
  }
  // A request meanwhile is not sent, and fails as the refusal its probe met: the status the
  // failure classes go by (an operator's failure, retried while it lasts).
  ESIndexRequest unsent;
  unsent.Index = "idx";
  unsent.ID = "d0";
  unsent.Doc = "{}";
  ExecResult held = es_->Exec(unsent);
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(UnsuccessfulStatusCode(*held.error), 401) << *held.error;
  EXPECT_TRUE(server_.Requests("d0").empty());
  texts.push_back(held.error->String());
  EXPECT_EQ(logs.CountAt("error", "requests wait until the store accepts them"), 1)
      << "one line while it lasts";
  ASSERT_TRUE(es_->is_healthy());
  EXPECT_NE(es_->is_healthy()->String().find("refused the credentials"), std::string::npos);

  // Mended: the probe passes; within the health window a request refused again is one error
  // line of its own, with the status the failure classes go by.
  want_ = std::string(kBasicHeader);
  ASSERT_TRUE(es_->SetESURIHost());
  want_ = "ApiKey other";
  logs.Clear();
  ESIndexRequest write;
  write.Index = "idx";
  write.ID = "d1";
  write.Doc = "{}";
  ExecResult refused = es_->Exec(write);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(UnsuccessfulStatusCode(*refused.error), 401);
  EXPECT_EQ(logs.CountAt("error",
                         "refused the credentials: 401 Unauthorized (unable to "
                         "authenticate user for REST request [/idx/_doc/d1]: got Basic "
                         "<redacted>)"),
            1)
      << ::testing::PrintToString(logs.Lines());
  texts.push_back(refused.error->String());
  texts.push_back(refused.body);
  for (const std::string& line : logs.Lines()) texts.push_back(line);
  ExpectNoSecret(texts);
}

// A file gone after set-up: nothing is sent, the failure names the file, and the next request
// after it is back goes out.
TEST_F(CredentialWireTest, AnUnreadableFileSendsNothing) {
  LogCapture logs;
  const std::string file = dir_.Write("key", std::string(kAPIKey));
  Start({Credentials::Kind::kAPIKey, "", file}, "ApiKey " + std::string(kAPIKey));
  ASSERT_TRUE(es_->SetESURIHost());
  server_.Clear();
  fs::remove(file);
  ESIndexRequest write;
  write.Index = "idx";
  write.ID = "d1";
  write.Doc = "{}";
  ExecResult failed = es_->Exec(write);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error->String().find("cannot read the search store credentials"),
            std::string::npos)
      << *failed.error;
  EXPECT_NE(failed.error->String().find(file), std::string::npos) << *failed.error;
  EXPECT_EQ(UnsuccessfulStatusCode(*failed.error), std::nullopt);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(logs.CountAt("error", "cannot read the search store credentials"), 1);

  dir_.Write("key", std::string(kAPIKey));
  EXPECT_TRUE(es_->Exec(write).ok());
}

}  // namespace
}  // namespace agg::es
