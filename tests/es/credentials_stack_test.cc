// Credentials through a TLS proxy of the local stack that demands them (stack/auth-proxy) in
// front of the stack's search store: the right ones pass, on every kind of request; wrong ones
// are a refusal that says so, with the status the failure classes go by.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "es/client.h"
#include "es/credentials.h"
#include "es/request.h"
#include "es_test_support.h"
#include "kit/auth_proxy.h"
#include "kit/stack_env.h"

namespace agg::es {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::LogCapture;

constexpr std::string_view kPassword = "s3cret-Pw-for-indexer";
constexpr std::string_view kAPIKey = "aWQtb2Yta2V5OnRoZS1rZXktaXRzZWxm";

// The service's certificate files live in its working directory: the stack's is made the
// working directory while the object lives.
class Workdir {
 public:
  explicit Workdir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~Workdir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// GET of the store's banner: the cheapest request the proxy passes on.
struct BannerRequest final : ESRequest {
  std::string Body() override { return ""; }
  std::string_view Method() const override { return "GET"; }
  void SetURIPath(URL& uri) const override { uri.Path = ""; }
};

class CredentialStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env_.ok()) << env_.error();
    char tmpl[] = "/tmp/es_credentials_stack_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    workdir_ = std::make_unique<Workdir>(env_.Get("STACK_CERTS_WORKDIR"));
  }
  void TearDown() override {
    workdir_.reset();
    fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, std::string_view content) {
    std::ofstream(dir_ / name, std::ios::trunc) << content;
    return (dir_ / name).string();
  }

  std::unique_ptr<ElasticSearch> Client(const std::string& host, Credentials auth) {
    auto es = std::make_unique<ElasticSearch>(testing::OptionsWithClock(clock_));
    es->Config = {host, true, std::nullopt};
    es->Auth = std::move(auth);
    return es;
  }

  agg::testing::StackEnv env_;
  fs::path dir_;
  std::unique_ptr<Workdir> workdir_;
  FakeClock clock_;
};

TEST_F(CredentialStackTest, RightCredentialsPassAndWrongOnesAreARefusal) {
  const std::string password = Write("password", std::string(kPassword) + "\n");
  const std::string key = Write("key", std::string(kAPIKey) + "\n");
  auto basic_proxy = agg::testing::AuthProxy::Basic("indexer", password);
  ASSERT_TRUE(basic_proxy->ok()) << basic_proxy->error();
  auto key_proxy = agg::testing::AuthProxy::APIKey(key);
  ASSERT_TRUE(key_proxy->ok()) << key_proxy->error();

  const std::string wrong_password = Write("wrong-password", "not-it");
  const std::string wrong_key = Write("wrong-key", "bm90LWl0");
  struct Case {
    const char* name;
    std::string host;
    Credentials auth;
    // Empty: accepted; else part of the refusal.
    std::string refusal;
  };
  const Case cases[] = {
      {"basic", basic_proxy->host(), {Credentials::Kind::kBasic, "indexer", password}, ""},
      {"api key", key_proxy->host(), {Credentials::Kind::kAPIKey, "", key}, ""},
      {"wrong password",
       basic_proxy->host(),
       {Credentials::Kind::kBasic, "indexer", wrong_password},
       "refused the credentials: 401 Unauthorized"},
      {"wrong user",
       basic_proxy->host(),
       {Credentials::Kind::kBasic, "someone", password},
       "refused the credentials: 401 Unauthorized"},
      // The proxy answers as the store does, with its reason.
      {"wrong key",
       key_proxy->host(),
       {Credentials::Kind::kAPIKey, "", wrong_key},
       "refused the credentials: 401 Unauthorized (unable to authenticate with provided "
       "credentials)"},
      {"none at all", key_proxy->host(), {}, "refused the credentials: 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    std::unique_ptr<ElasticSearch> es = Client(c.host, c.auth);
    Result<void> probe = es->SetESURIHost();
    if (c.refusal.empty()) {
      ASSERT_TRUE(probe) << probe.error();
      EXPECT_TRUE(es->server_version().has_value()) << "the version probe passed too";
      const std::string index = testing::UniqueName("agg_credentials");
      ASSERT_TRUE(es->CheckAndCreateIndex(index, R"({"settings":{"number_of_replicas":0}})"));
      BannerRequest banner;
      EXPECT_TRUE(es->Exec(banner).ok());
      EXPECT_TRUE(es->CheckAndDeleteIndex(index));
    } else {
      ASSERT_FALSE(probe);
      const std::string text = probe.error().String();
      EXPECT_NE(text.find("the search store at " + c.host + " " + c.refusal), std::string::npos)
          << text;
      ASSERT_EQ(probe.error().Causes().size(), 1u);
      EXPECT_EQ(UnsuccessfulStatusCode(probe.error().Causes()[0]), 401);
      EXPECT_EQ(logs.CountAt("error", c.refusal), 1);
    }
    for (const std::string& line : logs.Lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kAPIKey), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace agg::es
