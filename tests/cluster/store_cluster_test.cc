// The aggregator binary against a three-node search store cluster, each node behind its own TLS
// port, all three in ES_URI. A scan is under way when node 2 is killed (kill -9) and later
// started again: every document must still land, the service must ride it out without
// switching consumption off or restarting, and its log must show node 2 set aside and back.
//
// Runs against a second stack made for it (STACK_ES_NODES=3; see stack/stack), whose env file
// AGG_SCALE_STACK_ENV names; skipped when that is unset or the stack is not up. The service's
// health port is moved to a free one and its profiling server is off, so it can run beside
// other tests.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "e2e/expected_documents.h"
#include "e2e/index_reader.h"
#include "kit/free_port.h"
#include "kit/kafka_admin.h"
#include "kit/stack_env.h"
#include "kit/store_access.h"
#include "producer.h"
#include "scan_model.h"
#include "support/log_capture.h"

namespace agg::cluster {
namespace {

using testing::FreePort;
using testing::SplitList;

using namespace std::chrono_literals;
using blackbox::Aggregator;
using e2e::ExpectedIndices;
using e2e::ScanExpectation;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTopic = "InsightsEvents";
constexpr std::string_view kGroup = "aggregator";
constexpr std::string_view kDigestUser = "aggregator";
constexpr std::string_view kConfig = "/halvane/quelta/config/";
constexpr std::string_view kUp = "msg=\"Elastic search is up, Turning on kafka\"";
constexpr std::string_view kOff = "msg=\"Turning off kafka\"";

class StoreCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    // The test's own Kafka clients log through the service's logger: keep them quiet.
    test_log_ = new testing::LogCapture("error");
  }
  static void TearDownTestSuite() {
    delete test_log_;
    test_log_ = nullptr;
    curl_global_cleanup();
  }

  void SetUp() override {
    const char* path = std::getenv("AGG_SCALE_STACK_ENV");
    if (path == nullptr || *path == '\0') {
      GTEST_SKIP() << "needs the store cluster stack: set AGG_SCALE_STACK_ENV to its stack.env";
    }
    env_ = testing::StackEnv::Load(path);
    if (!env_.ok()) GTEST_SKIP() << "needs the store cluster stack: " << env_.error();
    hosts_ = SplitList(env_.Get("STACK_ES_HTTPS_HOSTS"));
    if (hosts_.size() < 3) {
      GTEST_SKIP() << "needs a stack of three store nodes, " << env_.path() << " has "
                   << env_.Get("STACK_ES_NODES");
    }
    const char* source = std::getenv("AGG_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    stack_command_ = "AGG_RUN_DIR='" +
                     std::filesystem::path(env_.Get("STACK_RUN_DIR")).parent_path().string() +
                     "' '" + std::string(source) + "/stack/stack'";

    // Node 1 never dies: the test reads through it. One replica of every shard, so that a
    // node's death loses no acknowledged document.
    reader_ = std::make_unique<e2e::IndexReader>(env_.Get("STACK_ES_HTTP"));
    const e2e::HttpAnswer put = e2e::HttpCall(
        "PUT", env_.Get("STACK_ES_HTTP") + "/_template/agg_cluster_test_replicas",
        R"({"index_patterns":["insights_*"],"order":1,"settings":{"number_of_replicas":1}})");
    ASSERT_EQ(put.status, 200) << put.body;

    std::optional<std::string> password = blackbox::LocalDigestPassword(password_file_);
    ASSERT_TRUE(password) << "cannot read or make " << password_file_;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    // The service reads the TLS client material from certs/... here.
    const std::string workdir = env_.Get("STACK_CERTS_WORKDIR");
    ASSERT_EQ(::chdir(workdir.c_str()), 0) << workdir;

    auto store =
        blackbox::StoreAccess::Open(env_.Get("STACK_ZK_TLS"), std::string(kDigestUser), *password);
    ASSERT_TRUE(store) << store.error().String();
    store_ = std::move(store).value();
    // Addresses from the environment; debug level for the switch-on line the test waits for.
    const std::map<std::string, std::string> settings = {
        {"loglevel", "debug"}, {"esuri", ""}, {"kafkauri", ""}};
    for (const auto& [name, value] : settings) {
      const std::string node = std::string(kConfig) + name;
      auto saved = store_->Get(node);
      ASSERT_TRUE(saved) << saved.error().String();
      saved_[node] = *saved;
      ASSERT_TRUE(store_->Put(node, value));
    }

    auto admin = mq::testing::KafkaAdmin::Connect(
        {"plaintext", env_.Get("STACK_KAFKA_PLAIN"), std::nullopt});
    ASSERT_TRUE(admin) << admin.error().String();
    admin_ = std::move(admin).value();
    auto marks = admin_->Watermarks(std::string(kTopic));
    ASSERT_TRUE(marks) << marks.error().String();
    // Events of earlier runs are not this test's business.
    ASSERT_TRUE(admin_->SetCommitted(std::string(kGroup), std::string(kTopic), marks->second));

    scansim::ProducerOptions producer;
    producer.brokers = env_.Get("STACK_KAFKA_PLAIN");
    producer.topic = std::string(kTopic);
    auto made = scansim::Producer::Create(producer);
    ASSERT_TRUE(made) << made.error().String();
    producer_ = std::move(made).value();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : agg_.Lines()) {
        if (line.find("level=\"debug\"") != 0) std::cerr << line << "\n";
      }
    }
    // A node left dead by a failed test would fail the next run's start.
    if (node_killed_) (void)Stack("node-start es2");
    if (reader_ && !scanned_volumes_.empty()) reader_->DeleteVolumes(scanned_volumes_);
    if (store_) {
      for (const auto& [node, value] : saved_) EXPECT_TRUE(store_->Put(node, value));
    }
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
  }

  // Runs stack/stack with `args` on the cluster's run directory; its exit status.
  int Stack(const std::string& args) {
    const int rc = std::system((stack_command_ + " " + args).c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::vector<std::string> ServiceEnv() const {
    std::string uris;
    for (const std::string& h : hosts_) uris += (uris.empty() ? "" : ",") + h;
    return {"ZK_URI=" + env_.Get("STACK_ZK_TLS"),
            "ZK_DIGEST_USER=" + std::string(kDigestUser),
            "ZK_DIGEST_PASSWORD_FILE=" + password_file_,
            "ES_URI=" + uris,
            "ES_SECURE_MODE=yes",
            "KAFKA_URI=" + env_.Get("STACK_KAFKA_SSL"),
            "KAFKA_SECURE_MODE=yes",
            "AGGREGATOR_THREADS=4",
            "AGGREGATOR_HEALTH_ADDR=127.0.0.1:" + std::to_string(FreePort()),
            "AGGREGATOR_PPROF_ADDR=off",
            "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=1000"};
  }

  // Publishes a scan of volumes no earlier run used and adds it to `expect`.
  void ProduceScan(int volumes, int files_per_volume, ScanExpectation& expect) {
    scansim::ScanOptions options;
    options.seed = std::random_device{}() * 0x100000000ULL + std::random_device{}();
    options.volumes = volumes;
    options.files_per_volume = files_per_volume;
    options.chunk_size = 20;
    scansim::GenerateScan(options, [&](scansim::Event&& e) {
      expect.Add(e.key, e.value);
      EXPECT_TRUE(producer_->Send(e.key, e.value));
      return true;
    });
    const ExpectedIndices scanned = expect.Result();
    scanned_volumes_.insert(scanned.volumes.begin(), scanned.volumes.end());
    ASSERT_TRUE(producer_->Flush(60s));
  }

  // Waits until the indices hold exactly `want` and the group's position is the topic's end.
  ::testing::AssertionResult WaitUntilReflected(const ExpectedIndices& want,
                                                std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string why;
    for (;;) {
      why.clear();
      auto marks = admin_->Watermarks(std::string(kTopic));
      auto committed = admin_->Committed(std::string(kGroup), std::string(kTopic));
      if (!marks || !committed) {
        why = "cannot read the topic's end or the group's position";
      } else if (committed->offset != marks->second) {
        why = "the group's position is " + std::to_string(committed->offset) +
              ", the topic ends at " + std::to_string(marks->second);
      }
      if (why.empty()) why = e2e::FirstDifference(want, reader_->ReadAll(want.volumes));
      if (why.empty()) return ::testing::AssertionSuccess();
      if (Clock::now() >= deadline) return ::testing::AssertionFailure() << why;
      std::this_thread::sleep_for(1s);
    }
  }

  static inline testing::LogCapture* test_log_ = nullptr;

  testing::StackEnv env_;
  std::vector<std::string> hosts_;
  std::string stack_command_;
  std::string password_file_;
  std::string old_cwd_;
  bool node_killed_ = false;
  Aggregator agg_;
  std::unique_ptr<blackbox::StoreAccess> store_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::unique_ptr<mq::testing::KafkaAdmin> admin_;
  std::unique_ptr<scansim::Producer> producer_;
  std::unique_ptr<e2e::IndexReader> reader_;
  std::set<std::string> scanned_volumes_;
};

TEST_F(StoreCluster, ANodeThatDiesMidScanCostsNoDocumentAndRejoins) {
  Aggregator& agg = agg_;
  ASSERT_TRUE(agg.Start(ServiceEnv()));
  ASSERT_TRUE(agg.WaitForLine(kUp, 180s));

  ScanExpectation expect;
  ProduceScan(4, 300, expect);
  // Wait until file records are being written, then kill node 2 under the scan.
  const ExpectedIndices first = expect.Result();
  const auto writing_by = Clock::now() + 120s;
  while (reader_->ReadAll(first.volumes).file_info.empty() && Clock::now() < writing_by) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(Stack("node-kill es2"), 0);
  node_killed_ = true;
  ProduceScan(3, 200, expect);

  const std::string set_aside = "Search store host " + hosts_[1] + " set aside";
  const std::string back = "Search store host " + hosts_[1] + " answers again";
  EXPECT_TRUE(agg.WaitForLine(set_aside, 120s));
  ASSERT_EQ(Stack("node-start es2"), 0);
  node_killed_ = false;
  EXPECT_TRUE(agg.WaitForLine(back, 180s));

  const ExpectedIndices want = expect.Result();
  ASSERT_EQ(want.volumes.size(), 7u);
  EXPECT_TRUE(WaitUntilReflected(want, 300s));

  EXPECT_FALSE(agg.WaitExit(0s)) << "the service ran throughout";
  EXPECT_EQ(agg.Count(kUp), 1);
  EXPECT_EQ(agg.Count(kOff), 0) << "consumption was never switched off";
  EXPECT_EQ(agg.Count(set_aside), 1);
  EXPECT_EQ(agg.Count(back), 1);
  for (const std::string& other : {hosts_[0], hosts_[2]}) {
    EXPECT_EQ(agg.Count("Search store host " + other + " set aside"), 0);
  }

  agg.Signal(SIGTERM);
  EXPECT_EQ(agg.WaitExit(60s), 0);
}

}  // namespace
}  // namespace agg::cluster
