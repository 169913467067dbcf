// Black-box tests of the aggregator binary with the local stack's configuration store, so that
// configuring Elasticsearch completes (or fails) at once: the whole life from start to exit.
// The store's log level is set to debug for the test and restored afterwards. Skipped when the
// stack is not up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "blackbox/flood.h"
#include "kit/stack_env.h"
#include "kit/store_access.h"
#include "service/raw_http.h"

namespace agg::blackbox {
namespace {

using testing::HttpRequestTo;
using testing::RawConnection;

constexpr std::string_view kDigestUser = "aggregator";
constexpr std::string_view kLogLevelNode = "/halvane/quelta/config/loglevel";
constexpr std::string_view kESURINode = "/halvane/quelta/config/esuri";
constexpr std::string_view kESSecureModeNode = "/halvane/quelta/config/essecuremode";
constexpr std::string_view kKafkaURINode = "/halvane/quelta/config/kafkauri";

class AggregatorWithStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto env = agg::testing::StackEnv::Load();
    if (!env.ok()) GTEST_SKIP() << "needs the local stack: " << env.error();
    zk_address_ = env.Get("STACK_ZK_TLS");
    const std::string workdir = env.Get("STACK_CERTS_WORKDIR");
    ASSERT_FALSE(zk_address_.empty());
    ASSERT_FALSE(workdir.empty());
    std::optional<std::string> password = LocalDigestPassword(password_file_);
    ASSERT_TRUE(password) << "cannot read or make " << password_file_;
    password_ = *password;

    // The service and this test read the TLS client material from the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(workdir.c_str()), 0) << workdir;

    auto store = StoreAccess::Open(zk_address_, std::string(kDigestUser), *password);
    ASSERT_TRUE(store) << store.error().String();
    store_ = std::move(store).value();
    for (std::string_view node : {kLogLevelNode, kESURINode, kESSecureModeNode, kKafkaURINode}) {
      auto value = store_->Get(node);
      ASSERT_TRUE(value) << value.error().String();
      saved_[std::string(node)] = *value;
    }
    ASSERT_TRUE(Put(kLogLevelNode, "debug"));
    ASSERT_TRUE(Put(kESURINode, ""));
    ASSERT_TRUE(Put(kESSecureModeNode, "no"));
    ASSERT_TRUE(Put(kKafkaURINode, ""));
  }

  void TearDown() override {
    if (store_) {
      for (const auto& [node, value] : saved_) EXPECT_TRUE(store_->Put(node, value));
    }
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
  }

  bool Put(std::string_view node, const std::string& value) {
    auto put = store_->Put(node, value);
    if (!put) ADD_FAILURE() << node << ": " << put.error().String();
    return put.has_value();
  }

  // The settings that point the service at the store.
  std::vector<std::string> StoreSettings() const {
    return {"ZK_URI=" + zk_address_, "ZK_DIGEST_USER=" + std::string(kDigestUser),
            "ZK_DIGEST_PASSWORD_FILE=" + password_file_};
  }
  std::vector<std::string> WithESFromEnvironment() const {
    std::vector<std::string> env = StoreSettings();
    env.emplace_back("ES_URI=127.0.0.1:9");
    env.emplace_back("ES_SECURE_MODE=no");
    return env;
  }

  std::string zk_address_;
  std::string password_;
  std::string password_file_;
  std::string old_cwd_;
  std::unique_ptr<StoreAccess> store_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(AggregatorWithStore, WithoutAnElasticsearchHostItExitsWithStatus1AfterThreeAttempts) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start(StoreSettings()));
  ASSERT_EQ(agg.WaitExit(60s), 1);
  // Three attempts, each followed by a 3-second pause.
  EXPECT_GE(agg.RunTime(), 9s);
  ASSERT_TRUE(agg.WaitForLine("Error initializing ES", 5s));

  EXPECT_EQ(agg.Count("level=\"error\" msg=\"Invalid ES details\\n\""), 3);
  const std::vector<std::string> lines = agg.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("level=\"fatal\" msg=\"Error initializing ES, exiting, err: "
                               "ErrESInitFailed: Invalid ES details\\n\"",
                               0),
            0u)
      << lines.back();
  EXPECT_EQ(agg.Count("stopped gracefully"), 0);
  EXPECT_EQ(agg.Count("Aggregator Pool Inited"), 0);
}

// A supervisor's stop during the start-up is served at once, not after the retries: the pause
// ends, nothing more is attempted, and the service stops in order with status 0.
TEST_F(AggregatorWithStore, ASignalDuringTheElasticsearchRetriesEndsTheStartUpAtOnce) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start(StoreSettings()));
  ASSERT_TRUE(agg.WaitForLine("Invalid ES details", 20s));
  // During the pause after the first failed attempt: a host appears, and so does a signal.
  ASSERT_TRUE(Put(kESURINode, "127.0.0.1:9"));
  const auto signalled = Clock::now();
  agg.Signal(SIGTERM);

  ASSERT_EQ(agg.WaitExit(10s), 0);
  EXPECT_LT(Clock::now() - signalled, 2s);
  EXPECT_EQ(agg.Count("Invalid ES details"), 1);
  EXPECT_EQ(agg.Count("Stop requested while configuring Elasticsearch, shutting down"), 1);
  EXPECT_EQ(agg.Count("Aggregator Pool Inited"), 0);
  EXPECT_EQ(agg.Count("Error initializing ES"), 0);
  const std::vector<std::string> lines = agg.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(kGraceful, 0), 0u) << lines.back();
}

TEST_F(AggregatorWithStore,
       SigtermShutsDownInOrderAndASecondOneDuringTheShutdownDoesNotCutItShort) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start(WithESFromEnvironment()));
  ASSERT_TRUE(agg.WaitForLine("Aggregator Pool Inited with workers=5", 30s));
  auto alive = FirstAnswer(kHealthPort, "POST", kLiveness);
  ASSERT_TRUE(alive);
  ASSERT_EQ(alive->status, 200);

  // A request still being sent holds the health server's shutdown open.
  RawConnection held;
  ASSERT_TRUE(held.Connect(kHealthPort));
  ASSERT_TRUE(held.Send("POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Answered after the held connection was accepted: the server is reading the held request.
  auto later = HttpRequestTo(kHealthPort, "POST", kLiveness, "");
  ASSERT_TRUE(later);
  ASSERT_EQ(later->status, 200);

  agg.Signal(SIGTERM);
  ASSERT_TRUE(agg.WaitForLine("Aggregator Brokers Pool stopped", 10s));
  agg.Signal(SIGTERM);
  EXPECT_FALSE(agg.WaitExit(300ms)) << "the shutdown did not wait for the open request";

  ASSERT_TRUE(held.Send("\r\n"));
  auto answer = held.Read(10s);
  ASSERT_TRUE(answer) << "the open request was not answered";
  EXPECT_EQ(answer->status, 200);

  EXPECT_EQ(agg.WaitExit(30s), 0);
  const std::vector<std::string> lines = agg.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(kGraceful, 0), 0u) << lines.back();
  const int exiting = agg.Find("Exiting from kafka routine");
  const int pool_stopped = agg.Find("Aggregator Brokers Pool stopped");
  EXPECT_GE(exiting, 0);
  EXPECT_GT(pool_stopped, exiting);
  EXPECT_EQ(agg.Count("Unable to"), 0);
}

// Elasticsearch configured but not answering does not stop the start-up: the watchdog finds it
// down at every tick and never turns Kafka on, and a signal then ends it at once.
TEST_F(AggregatorWithStore, WithElasticsearchDownEveryTickLogsItAndKafkaIsNeverTurnedOn) {
  Aggregator agg;
  std::vector<std::string> env = WithESFromEnvironment();
  env.emplace_back("AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=200");
  ASSERT_TRUE(agg.Start(env));
  ASSERT_TRUE(
      agg.WaitForCount("level=\"error\" msg=\"Elastic search is down! : ErrESInitFailed: "
                       "Elasticsearch validate request failed.",
                       3, 30s));
  agg.Signal(SIGTERM);
  ASSERT_EQ(agg.WaitExit(30s), 0);
  EXPECT_EQ(agg.Count("Turning on kafka"), 0);
  EXPECT_EQ(agg.Count("Turning off kafka"), 0);
  EXPECT_EQ(agg.Count("Exiting from kafka routine"), 1);
  EXPECT_EQ(agg.Count("level=\"warning\" msg=\"Watchdog period is 200ms instead of 30s"), 1);
}

// Without broker settings the first consumer cannot be made: the service goes down in order,
// but with status 1, so that whatever supervises it knows it failed.
TEST_F(AggregatorWithStore, WithoutKafkaSettingsTheFirstSwitchOnGoesDownWithStatus1) {
  const auto stack = agg::testing::StackEnv::Load();
  const std::string es = stack.Get("STACK_ES_HTTP");
  ASSERT_EQ(es.rfind("http://", 0), 0u) << es;
  Aggregator agg;
  std::vector<std::string> env = StoreSettings();
  env.emplace_back("ES_URI=" + es.substr(7));
  env.emplace_back("ES_SECURE_MODE=no");
  env.emplace_back("AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=200");
  ASSERT_TRUE(agg.Start(env));
  ASSERT_EQ(agg.WaitExit(60s), 1);

  const int up = agg.Find("msg=\"Elastic search is up, Turning on kafka\"");
  const int down = agg.Find(
      "level=\"error\" msg=\"QUELTA-Aggregator:Error while consuming the Message Queue data: "
      "ErrInvalidInput: Invalid Kafka details\\nAggregator: Going down\"");
  EXPECT_GE(up, 0);
  EXPECT_GT(down, up);
  EXPECT_GT(agg.Find("Aggregator Brokers Pool stopped"), down);
  EXPECT_EQ(agg.Count("Exiting from kafka routine"), 0);
  const std::vector<std::string> lines = agg.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(kGraceful, 0), 0u) << lines.back();
}

// The store's digest password appears in no log line, even at trace level, and in no answer
// of the profiling endpoints. It is given in the environment here, the form that would leak
// through anything that dumps the process's environment.
// 200 slow clients that reconnect as soon as they are let go, against the health port for a
// minute and then against the profiling port: the liveness probe and the metrics still answer,
// an orderly stop during the flood does not wait for it, and the profiling port serves again
// once its flood is gone.
TEST_F(AggregatorWithStore, SlowClientFloodsStarveNeitherTheProbesNorTheStop) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start(WithESFromEnvironment()));
  ASSERT_TRUE(agg.WaitForLine("Aggregator Pool Inited with workers=5", 30s));
  ASSERT_TRUE(FirstAnswer(kHealthPort, "POST", kLiveness));
  ASSERT_TRUE(FirstAnswer(kProfilingPort, "GET", "/debug/pprof/cmdline"));
  ASSERT_EQ(agg.Count("Unable to Start"), 0) << "another process holds the ports";
  {
    Flood flood(kHealthPort, kSlowClients);
    std::this_thread::sleep_for(2s);  // every place is taken first
    ExpectMostAnswered(ProbeFor(kFloodFor), flood.dropped());
  }
  {
    Flood flood(kProfilingPort, kSlowClients);
    std::this_thread::sleep_for(2s);
    ExpectMostAnswered(ProbeFor(15s), flood.dropped());
  }
  bool recovered = false;
  for (int i = 0; i < 20 && !recovered; ++i) {
    recovered = AnsweredWithin(kProfilingPort, "GET", "/debug/pprof/cmdline", 2s);
    if (!recovered) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(recovered) << "the profiling port did not recover after its flood";

  Flood flood(kHealthPort, kSlowClients);
  std::this_thread::sleep_for(2s);
  agg.Signal(SIGTERM);
  EXPECT_EQ(agg.WaitExit(30s), 0) << LastLines(agg);
  flood.Stop();
}

TEST_F(AggregatorWithStore, TheDigestPasswordAppearsInNoLogLineAndNoProfilingAnswer) {
  ASSERT_TRUE(Put(kLogLevelNode, "trace"));
  Aggregator agg;
  std::vector<std::string> env = {"ZK_URI=" + zk_address_,
                                  "ZK_DIGEST_USER=" + std::string(kDigestUser),
                                  "ZK_DIGEST_PASSWORD=" + password_,
                                  "ES_URI=127.0.0.1:9",
                                  "ES_SECURE_MODE=no",
                                  "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=200"};
  ASSERT_TRUE(agg.Start(env));
  ASSERT_TRUE(agg.WaitForCount("Elastic search is down!", 2, 30s));

  for (std::string_view path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/symbol",
                                "/debug/pprof/heap", "/debug/pprof/profile?seconds=1"}) {
    SCOPED_TRACE(path);
    auto answer = FirstAnswer(kProfilingPort, "GET", path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body.find(password_), std::string::npos);
    EXPECT_EQ(answer->headers.find(password_), std::string::npos);
  }
  // Symbol lookup of a few addresses, as the pprof tool sends them.
  auto symbols = HttpRequestTo(kProfilingPort, "POST", "/debug/pprof/symbol", "0x1+0x400000");
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->body.find(password_), std::string::npos);

  agg.Signal(SIGTERM);
  ASSERT_EQ(agg.WaitExit(30s), 0);
  const std::vector<std::string> lines = agg.Lines();
  // The store's level was followed: the most talkative entries were written.
  EXPECT_GT(agg.Count("level=\"debug\""), 0);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(password_), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace agg::blackbox
