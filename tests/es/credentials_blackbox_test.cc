// The aggregator binary with credentials for the search store, against a TLS proxy of the local
// stack that demands them (stack/auth-proxy): wrong ones are named once in the log, the service
// stays up with consumption off and its readiness says why; conflicting settings end it at once
// with status 1. No configuration store: the settings come from the environment.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "kit/auth_proxy.h"
#include "kit/stack_env.h"
#include "service/raw_http.h"

namespace agg::blackbox {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequestTo;

constexpr std::string_view kPassword = "right-Pw-0f-the-indexer";
constexpr std::string_view kReadiness = "/api/v1/aggregator/ready";

class AggregatorWithCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto env = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error();
    char tmpl[] = "/tmp/agg_credentials_bb_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The service reads its TLS client material from its working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(env.Get("STACK_CERTS_WORKDIR").c_str()), 0);
  }

  void TearDown() override {
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Write(const std::string& name, std::string_view content) {
    std::ofstream(dir_ / name, std::ios::trunc) << content;
    return (dir_ / name).string();
  }

  static std::vector<std::string> Settings(const std::string& es_uri) {
    return {"ES_URI=" + es_uri, "AGGREGATOR_PPROF_ADDR=off",
            "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=200"};
  }

  std::string old_cwd_;
  fs::path dir_;
};

// Wrong credentials: one error line names the refusal however many probes meet it, the watchdog
// keeps consumption off, the readiness answer says why, and the service does not exit.
TEST_F(AggregatorWithCredentials, WrongCredentialsAreNamedAndConsumptionWaits) {
  auto proxy =
      agg::testing::AuthProxy::Basic("indexer", Write("right", std::string(kPassword) + "\n"));
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  const std::string password_file = Write("password", "not-the-password\n");
  const std::string down =
      "Elastic search is down! : ErrESInitFailed: Elasticsearch validate "
      "request failed., the search store at " +
      proxy->host() + " refused the credentials: 401 Unauthorized";

  // The health port is fixed, and another run on this machine may hold it for a while: start
  // again until this process has it (its readiness is what is looked at).
  std::unique_ptr<Aggregator> agg;
  for (int attempt = 0; attempt < 30; ++attempt) {
    agg = std::make_unique<Aggregator>();
    std::vector<std::string> env = Settings(proxy->host());
    env.emplace_back("ES_USERNAME=indexer");
    env.emplace_back("ES_PASSWORD_FILE=" + password_file);
    ASSERT_TRUE(agg->Start(env));
    ASSERT_TRUE(agg->WaitForLine(down, 30s));
    if (agg->Count("Unable to Start Health server") == 0) break;
    agg->Signal(SIGTERM);
    ASSERT_EQ(agg->WaitExit(30s), 0);
    agg.reset();
    ::sleep(2);
  }
  ASSERT_TRUE(agg) << "the health port stayed taken by another process";

  // Every probe fails on the refusal, which the client logs once; consumption stays off.
  ASSERT_TRUE(agg->WaitForCount(down, 5, 30s));
  EXPECT_EQ(agg->Count("level=\"error\" msg=\"the search store at " + proxy->host() +
                       " refused the credentials: 401 Unauthorized; requests wait until the "
                       "store accepts them"),
            1);
  EXPECT_EQ(agg->Count("Turning on kafka"), 0);
  const std::optional<testing::RawResponse> ready = HttpRequestTo(kHealthPort, "GET", kReadiness);
  ASSERT_TRUE(ready) << "no readiness answer";
  EXPECT_EQ(ready->status, 503);
  EXPECT_NE(ready->body.find("not consuming: search store unhealthy: ErrESInitFailed: "
                             "Elasticsearch validate request failed., the search store at " +
                             proxy->host() + " refused the credentials: 401 Unauthorized"),
            std::string::npos)
      << ready->body;

  // The password file mended in place is read at the next probe, without a restart: the store
  // is up, and the watchdog goes on to switch Kafka on, which (no brokers are configured here)
  // ends the service with status 1.
  fs::rename(Write("password.new", std::string(kPassword) + "\n"), password_file);
  ASSERT_EQ(agg->WaitExit(60s), 1);
  EXPECT_GE(agg->Count("Invalid Kafka details"), 1);
  for (const std::string& line : agg->Lines()) {
    EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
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
