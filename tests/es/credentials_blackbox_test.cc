// The aggregator binary with credentials for the search store, against a TLS proxy of the local
// stack that demands them (stack/auth-proxy): wrong ones are named once in the log, the service
// stays up with consumption off and its readiness says why; conflicting settings end it at once
// with status 1. Uses the stack's configuration store (its Elasticsearch nodes are emptied for
// the test, so that the environment's settings count, and restored afterwards).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "kit/auth_proxy.h"
#include "kit/stack_env.h"
#include "kit/store_access.h"
#include "service/raw_http.h"

namespace agg::blackbox {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequestTo;

constexpr std::string_view kDigestUser = "aggregator";
constexpr std::string_view kPassword = "right-Pw-0f-the-indexer";
constexpr std::string_view kReadiness = "/api/v1/aggregator/ready";
constexpr std::string_view kESURINode = "/halvane/quelta/config/esuri";
constexpr std::string_view kKafkaURINode = "/halvane/quelta/config/kafkauri";

class AggregatorWithCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto env = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error();
    zk_address_ = env.Get("STACK_ZK_TLS");
    std::optional<std::string> password = LocalDigestPassword(zk_password_file_);
    ASSERT_TRUE(password) << "cannot read or make " << zk_password_file_;
    char tmpl[] = "/tmp/agg_credentials_bb_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    // The service reads its TLS client material from its working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(env.Get("STACK_CERTS_WORKDIR").c_str()), 0);

    auto store = StoreAccess::Open(zk_address_, std::string(kDigestUser), *password);
    ASSERT_TRUE(store) << store.error().String();
    store_ = std::move(store).value();
    for (std::string_view node : {kESURINode, kKafkaURINode}) {
      auto value = store_->Get(node);
      ASSERT_TRUE(value) << value.error().String();
      saved_[std::string(node)] = *value;
      ASSERT_TRUE(store_->Put(node, ""));
    }
  }

  void TearDown() override {
    if (store_) {
      for (const auto& [node, value] : saved_) EXPECT_TRUE(store_->Put(node, value));
    }
    if (!old_cwd_.empty()) EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, std::string_view content) {
    std::ofstream(dir_ / name, std::ios::trunc) << content;
    return (dir_ / name).string();
  }

  std::vector<std::string> Settings(const std::string& es_uri) const {
    return {"ZK_URI=" + zk_address_,
            "ZK_DIGEST_USER=" + std::string(kDigestUser),
            "ZK_DIGEST_PASSWORD_FILE=" + zk_password_file_,
            "ES_URI=" + es_uri,
            "AGGREGATOR_PPROF_ADDR=off",
            "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=200"};
  }

  std::string zk_address_;
  std::string zk_password_file_;
  std::string old_cwd_;
  fs::path dir_;
  std::unique_ptr<StoreAccess> store_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Wrong credentials: one error line names the refusal however many probes meet it, the watchdog
// keeps consumption off, the readiness answer says why, and the service does not exit.
TEST_F(AggregatorWithCredentials, WrongCredentialsAreNamedAndConsumptionWaits) {
  auto proxy =
      agg::testing::AuthProxy::Basic("indexer", Write("right", std::string(kPassword) + "\n"));
  ASSERT_TRUE(proxy->ok()) << proxy->error();

  Aggregator agg;
  std::vector<std::string> env = Settings(proxy->host());
  env.emplace_back("ES_USERNAME=indexer");
  env.emplace_back("ES_PASSWORD_FILE=" + Write("wrong", "not-the-password\n"));
  ASSERT_TRUE(agg.Start(env));
  ASSERT_TRUE(
      agg.WaitForCount("Elastic search is down! : ErrESInitFailed: Elasticsearch "
                       "validate request failed., the search store at " +
                           proxy->host() + " refused the credentials: 401 Unauthorized",
                       5, 60s));
  EXPECT_EQ(agg.Count("level=\"error\" msg=\"the search store at " + proxy->host() +
                      " refused the credentials: 401 Unauthorized; requests wait until the store "
                      "accepts them"),
            1);
  EXPECT_EQ(agg.Count("Turning on kafka"), 0);

  std::optional<testing::RawResponse> ready;
  for (int i = 0; i < 50 && !ready; ++i) {
    ready = HttpRequestTo(kHealthPort, "GET", kReadiness);
    if (!ready) ::usleep(100'000);
  }
  ASSERT_TRUE(ready) << "no readiness answer";
  EXPECT_EQ(ready->status, 503);
  EXPECT_NE(ready->body.find("search store unhealthy"), std::string::npos) << ready->body;
  EXPECT_NE(ready->body.find("refused the credentials: 401 Unauthorized"), std::string::npos)
      << ready->body;

  agg.Signal(SIGTERM);
  ASSERT_EQ(agg.WaitExit(30s), 0) << "it was still running, and stops in order";
  for (const std::string& line : agg.Lines()) {
    EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
  }
}

TEST_F(AggregatorWithCredentials, BothKindsOfCredentialsEndTheStartUpWithStatus1) {
  Aggregator agg;
  std::vector<std::string> env = Settings("127.0.0.1:9");
  env.emplace_back("ES_USERNAME=indexer");
  env.emplace_back("ES_PASSWORD_FILE=" + Write("pw", "x\n"));
  env.emplace_back("ES_API_KEY_FILE=" + Write("key", "a2V5\n"));
  ASSERT_TRUE(agg.Start(env));
  ASSERT_EQ(agg.WaitExit(30s), 1);
  EXPECT_EQ(agg.Count("ES_API_KEY_FILE and ES_USERNAME/ES_PASSWORD_FILE are both set"), 2)
      << "the error entry and the fatal one";
  EXPECT_EQ(agg.Count("Aggregator Pool Inited"), 0);
}

}  // namespace
}  // namespace agg::blackbox
