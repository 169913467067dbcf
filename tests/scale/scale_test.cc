// Scale-out through the real binaries: several aggregator instances in one consumer group over
// a topic of several partitions, writing to a three-node search store cluster. The scans go
// into the partitions of their volumes; instances are killed and added while they run, and
// every document, recount and status must land, each document as its events' order leaves it.
//
// They run against a second stack of their own, made for them (six partitions, three store
// nodes; scripts/test.sh brings it up), whose env file AGG_SCALE_STACK_ENV names. Skipped when
// that is not set or the stack is not up. Each instance has health and metrics on a port of its
// own and no profiling server; the watchdog's tick is shortened to 1 s.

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
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "e2e/expected_documents.h"
#include "e2e/index_reader.h"
#include "kit/free_port.h"
#include "kit/stack_env.h"
#include "kit/store_access.h"
#include "producer.h"
#include "scale/partitioned_topic.h"
#include "scan_model.h"
#include "support/log_capture.h"

namespace agg::scale {
namespace {

using testing::FreePort;

using namespace std::chrono_literals;
using blackbox::Aggregator;
using e2e::Documents;
using e2e::ExpectedIndices;
using e2e::HttpCall;
using e2e::ScanExpectation;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTopic = "InsightsEvents";
constexpr std::string_view kGroup = "aggregator";
constexpr std::string_view kDigestUser = "aggregator";
constexpr std::string_view kConfig = "/halvane/quelta/config/";
constexpr std::string_view kUp = "msg=\"Elastic search is up, Turning on kafka\"";

// The sum of the samples of `name` (any labels) in a Prometheus text exposition.
double MetricSum(const std::string& text, std::string_view name) {
  double sum = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.substr(0, name.size()) != name || line.size() == name.size()) continue;
    if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
    sum += std::strtod(std::string(line.substr(line.rfind(' ') + 1)).c_str(), nullptr);
  }
  return sum;
}

// A scanner event as published: the volume it is about chooses its partition.
struct Event {
  std::string key;
  std::string value;
  std::optional<std::string> volume_id;
};

// One instance of the service with its own health port; its output is kept in
// <build dir>/tests/scale/logs when the test fails.
struct Instance {
  std::string name;
  int port = 0;
  std::unique_ptr<Aggregator> process;
  // Earlier processes of this instance (killed and started again), for their output.
  std::vector<std::unique_ptr<Aggregator>> earlier;

  std::string Metrics() const {
    return HttpCall("GET", "http://127.0.0.1:" + std::to_string(port) + "/metrics").body;
  }
  double Metric(std::string_view series) const { return MetricSum(Metrics(), series); }

  void KeepOutputOnFailure() const {
    if (!::testing::Test::HasFailure()) return;
    const char* dir = std::getenv("AGG_BINARY_DIR");
    const std::filesystem::path logs =
        std::filesystem::path(dir == nullptr ? "." : dir) / "tests" / "scale" / "logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const auto keep = [&](Aggregator& p, const std::string& suffix) {
      const std::filesystem::path file = logs / (test + "-" + name + suffix + ".log");
      std::ofstream out(file);
      for (const std::string& line : p.Lines()) out << line << "\n";
      std::cerr << "the output of " << name << suffix << " is kept in " << file.string() << "\n";
    };
    for (std::size_t i = 0; i < earlier.size(); ++i) keep(*earlier[i], "-" + std::to_string(i));
    if (process) keep(*process, "");
  }
};

class ScaleOut : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    test_log_ = new testing::LogCapture("error");
  }
  static void TearDownTestSuite() {
    delete test_log_;
    test_log_ = nullptr;
    curl_global_cleanup();
  }

  void SetUp() override {
    const char* path = std::getenv("AGG_SCALE_STACK_ENV");
    if (path == nullptr || *path == '\0') GTEST_SKIP() << "AGG_SCALE_STACK_ENV is not set";
    env_ = testing::StackEnv::Load(path);
    if (!env_.ok()) GTEST_SKIP() << "needs the scale stack: " << env_.error();
    std::string error;
    topic_ = PartitionedTopic::Open(env_.Get("STACK_KAFKA_PLAIN"), std::string(kTopic),
                                    std::string(kGroup), error);
    if (!topic_) GTEST_SKIP() << "the scale stack's broker does not answer: " << error;
    if (topic_->partitions() < 2) {
      GTEST_SKIP() << "the topic has " << topic_->partitions() << " partition: not a scale stack";
    }
    es_uri_ = env_.Get("STACK_ES_HTTPS_HOSTS");
    std::string plain = env_.Get("STACK_ES_HTTP_HOSTS");
    plain = plain.substr(0, plain.find(','));
    if (es_uri_.empty() || plain.empty()) GTEST_SKIP() << "the env file names no store cluster";
    if (plain.find("://") == std::string::npos) plain = "http://" + plain;
    reader_ = std::make_unique<e2e::IndexReader>(plain);
    es_plain_ = plain;

    std::optional<std::string> password = blackbox::LocalDigestPassword(password_file_);
    ASSERT_TRUE(password) << "cannot read or make " << password_file_;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    // The service reads the TLS client material from certs/... here.
    ASSERT_EQ(::chdir(env_.Get("STACK_CERTS_WORKDIR").c_str()), 0);
    auto store =
        blackbox::StoreAccess::Open(env_.Get("STACK_ZK_TLS"), std::string(kDigestUser), *password);
    ASSERT_TRUE(store) << store.error().String();
    store_ = std::move(store).value();
    // Debug level for the line saying consumption starts; the addresses from the environment.
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"loglevel", "debug"}, {"esuri", ""}, {"kafkauri", ""}}) {
      ASSERT_TRUE(store_->Put(std::string(kConfig) + name, value));
    }
    ASSERT_TRUE(topic_->MoveGroupToEnd(90s, error)) << error;
    // Each event into its volume's partition, as scanners publish them.
    scansim::ProducerOptions producer;
    producer.brokers = env_.Get("STACK_KAFKA_PLAIN");
    producer.topic = std::string(kTopic);
    producer.partitions = topic_->partitions();
    auto made = scansim::Producer::Create(producer);
    ASSERT_TRUE(made) << made.error().String();
    producer_ = std::move(made).value();
  }

  void TearDown() override {
    for (Instance& i : instances_) i.KeepOutputOnFailure();
    for (Instance& i : instances_) {
      if (i.process && !i.process->WaitExit(0ms)) {
        i.process->Signal(SIGTERM);
        EXPECT_TRUE(i.process->WaitExit(60s)) << i.name << " did not stop";
      }
    }
    if (reader_ && !volumes_.empty()) reader_->DeleteVolumes(volumes_);
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
  }

  // Starts an instance; `group` false leaves the consumer mode at its default. The health
  // port of an instance started again is its old one, when free.
  Instance& Start(const std::string& name, bool group = true) {
    Instance* slot = nullptr;
    for (Instance& i : instances_) slot = i.name == name ? &i : slot;
    if (slot == nullptr) {
      instances_.push_back({name, FreePort(), nullptr, {}});
      slot = &instances_.back();
    }
    std::vector<std::string> env = {
        "ZK_URI=" + env_.Get("STACK_ZK_TLS"),
        "ZK_DIGEST_USER=" + std::string(kDigestUser),
        "ZK_DIGEST_PASSWORD_FILE=" + password_file_,
        "ES_URI=" + es_uri_,
        "ES_SECURE_MODE=yes",
        "KAFKA_URI=" + env_.Get("STACK_KAFKA_SSL"),
        "KAFKA_SECURE_MODE=yes",
        "AGGREGATOR_THREADS=4",
        "AGGREGATOR_HEALTH_ADDR=127.0.0.1:" + std::to_string(slot->port),
        "AGGREGATOR_PPROF_ADDR=off",
        "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=1000"};
    if (group) env.push_back("AGGREGATOR_CONSUMER_MODE=group");
    if (slot->process) slot->earlier.push_back(std::move(slot->process));
    slot->process = std::make_unique<Aggregator>();
    EXPECT_TRUE(slot->process->Start(env)) << name;
    return *slot;
  }

  // A scan of fresh volumes; its events are added to `expect`.
  std::vector<Event> NewScan(int volumes, int files_per_volume, int chunk_size,
                             ScanExpectation& expect) {
    scansim::ScanOptions options;
    options.seed = std::random_device{}() * 0x100000000ULL + std::random_device{}();
    options.volumes = volumes;
    options.files_per_volume = files_per_volume;
    options.chunk_size = chunk_size;
    std::vector<Event> events;
    scansim::GenerateScan(options, [&](scansim::Event&& e) {
      expect.Add(e.key, e.value);
      events.push_back({std::string(e.key), std::move(e.value), std::move(e.volume_id)});
      return true;
    });
    const ExpectedIndices scanned = expect.Result();
    volumes_.insert(scanned.volumes.begin(), scanned.volumes.end());
    return events;
  }

  void Produce(const std::vector<Event>& events) {
    for (const Event& e : events) ASSERT_TRUE(producer_->Send(e.key, e.value, e.volume_id));
    ASSERT_TRUE(producer_->Flush(120s));
  }

  // Waits until every running instance holds partitions and together they hold them all.
  bool WaitForSpread(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
      double total = 0;
      bool each = true;
      for (const Instance& i : instances_) {
        if (!i.process || i.process->WaitExit(0ms)) continue;
        const double held = i.Metric("aggregator_partitions_assigned");
        each = each && held > 0;
        total += held;
      }
      if (each && total == topic_->partitions()) return true;
      std::this_thread::sleep_for(500ms);
    } while (Clock::now() < deadline);
    return false;
  }

  // File documents the running instances say they have had accepted.
  double Written() const {
    double n = 0;
    for (const Instance& i : instances_) {
      if (i.process && !i.process->WaitExit(0ms)) {
        n += i.Metric("aggregator_bulk_documents_written_total");
      }
    }
    return n;
  }

  bool WaitForWritten(double documents, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Written() < documents) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

  // Every file document of `volumes`, read page by page (more than one search returns).
  std::optional<Documents> ReadAllFiles() const {
    std::string query = "{\"terms\":{\"volid\":[";
    for (const std::string& v : volumes_) query += (query.back() == '[' ? "\"" : ",\"") + v + "\"";
    query += "]}}";
    (void)HttpCall("POST", es_plain_ + "/insights_file_info/_refresh");
    e2e::HttpAnswer page = HttpCall("POST", es_plain_ + "/insights_file_info/_search?scroll=1m",
                                    "{\"size\":10000,\"sort\":[\"_doc\"],\"query\":" + query + "}");
    Documents out;
    std::string scroll_id;
    for (;;) {
      if (page.status != 200) return std::nullopt;
      rapidjson::Document doc;
      doc.Parse(page.body.c_str());
      if (doc.HasParseError() || !doc.HasMember("hits") || !doc.HasMember("_scroll_id")) {
        return std::nullopt;
      }
      scroll_id = doc["_scroll_id"].GetString();
      const auto& hits = doc["hits"]["hits"];
      if (hits.Empty()) break;
      for (const auto& hit : hits.GetArray()) {
        out[hit["_id"].GetString()] = e2e::Canonical(hit["_source"]);
      }
      page = HttpCall("POST", es_plain_ + "/_search/scroll",
                      "{\"scroll\":\"1m\",\"scroll_id\":\"" + scroll_id + "\"}");
    }
    (void)HttpCall("DELETE", es_plain_ + "/_search/scroll",
                   "{\"scroll_id\":\"" + scroll_id + "\"}");
    return out;
  }

  // Waits until every event is committed in every partition and the indices hold exactly
  // `want` for its volumes; then checks that every volume ends "completed".
  ::testing::AssertionResult WaitUntilReflected(const ExpectedIndices& want,
                                                std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string why;
    for (;;) {
      why.clear();
      const std::vector<int64_t> ends = topic_->Ends();
      const std::vector<int64_t> committed = topic_->Committed();
      if (ends.empty() || committed.empty()) {
        why = "cannot read the partitions' ends or the group's positions";
      }
      for (std::size_t p = 0; why.empty() && p < ends.size(); ++p) {
        if (committed[p] != ends[p]) {
          why = "partition " + std::to_string(p) + ": the group's position is " +
                std::to_string(committed[p]) + ", the partition ends at " + std::to_string(ends[p]);
        }
      }
      ExpectedIndices got;
      if (why.empty()) {
        got.volume_summary = reader_->Read("insights_volume_summary", "volumeID", want.volumes)
                                 .value_or(Documents{});
        got.status_summary = reader_->Read("insights_status_summary", "volumeID", want.volumes)
                                 .value_or(Documents{});
        got.file_info = want.file_info;  // compared below, once the rest agrees
        why = e2e::FirstDifference(want, got);
      }
      if (why.empty()) {
        const std::optional<Documents> files = ReadAllFiles();
        why = files ? e2e::FirstDifference("insights_file_info", want.file_info, *files)
                    : "cannot read the file documents";
      }
      if (why.empty()) break;
      if (Clock::now() >= deadline) return ::testing::AssertionFailure() << why;
      std::this_thread::sleep_for(2s);
    }
    for (const auto& [id, doc] : want.status_summary) {
      if (doc.find("\"status\":\"completed\"") == std::string::npos) {
        return ::testing::AssertionFailure() << "the scan leaves " << id << " open: " << doc;
      }
    }
    return ::testing::AssertionSuccess();
  }

  static inline testing::LogCapture* test_log_ = nullptr;

  testing::StackEnv env_;
  std::unique_ptr<PartitionedTopic> topic_;
  std::unique_ptr<scansim::Producer> producer_;
  std::unique_ptr<e2e::IndexReader> reader_;
  std::string es_uri_;
  std::string es_plain_;
  std::string password_file_;
  std::string old_cwd_;
  std::unique_ptr<blackbox::StoreAccess> store_;
  std::deque<Instance> instances_;  // references stay valid as it grows
  std::set<std::string> volumes_;
};

// Checks that a scan gives every volume a "running" status before its "completed" one: the
// order the assertions on the status documents rely on.
int VolumesRunningThenCompleted(const std::vector<Event>& events) {
  std::map<std::string, std::string> last;  // volume -> the state its status events reached
  for (const Event& e : events) {
    if (e.key != scansim::kKeyStatus) continue;
    rapidjson::Document doc;
    doc.Parse(e.value.c_str());
    const std::string volume = doc["volumeID"].GetString();
    const std::string state = doc["status"].GetString();
    std::string& seen = last[volume];
    seen = seen.empty() && state == "running"          ? "running"
           : seen == "running" && state == "completed" ? "both"
                                                       : "wrong";
  }
  int n = 0;
  for (const auto& [volume, seen] : last) n += seen == "both" ? 1 : 0;
  return n;
}

TEST_F(ScaleOut, AnInstanceKilledAtAThirdOfALargeScanLosesNothing) {
  for (const char* name : {"a", "b"}) ASSERT_TRUE(Start(name).process->WaitForLine(kUp, 60s));
  ASSERT_TRUE(WaitForSpread(90s)) << "the two instances do not share the partitions";

  ScanExpectation expect;
  const auto events = NewScan(12, 25000, 500, expect);
  const ExpectedIndices want = expect.Result();
  ASSERT_EQ(want.volumes.size(), 12u);
  ASSERT_EQ(want.file_info.size(), 300000u);
  ASSERT_EQ(VolumesRunningThenCompleted(events), 12);
  std::set<int32_t> used;
  for (const Event& e : events) {
    if (e.volume_id) used.insert(scansim::VolumePartition(*e.volume_id, topic_->partitions()));
  }
  ASSERT_GE(used.size(), 4u) << "the scan's volumes fall into too few partitions";
  Produce(events);

  ASSERT_TRUE(WaitForWritten(0.3 * 300000, 300s));
  instances_[0].process->Signal(SIGKILL);
  ASSERT_EQ(instances_[0].process->WaitExit(30s), 128 + SIGKILL);
  // Started again at once: the group hands the dead member's partitions out once its session
  // has timed out, to whichever instance the assignor picks.
  ASSERT_TRUE(Start("a").process->WaitForLine(kUp, 60s));

  EXPECT_TRUE(WaitUntilReflected(want, 420s));
  EXPECT_TRUE(WaitForSpread(60s)) << "after the restart the partitions stay with one instance";
}

TEST_F(ScaleOut, AThirdInstanceJoiningMidScanTakesPartitionsAndNothingIsLost) {
  for (const char* name : {"a", "b"}) ASSERT_TRUE(Start(name).process->WaitForLine(kUp, 60s));
  ASSERT_TRUE(WaitForSpread(90s));

  ScanExpectation expect;
  const auto events = NewScan(12, 6000, 200, expect);
  ASSERT_EQ(VolumesRunningThenCompleted(events), 12);
  Produce(events);
  ASSERT_TRUE(WaitForWritten(0.3 * 72000, 180s));
  const double a_before = instances_[0].Metric("aggregator_partitions_assigned");
  const double b_before = instances_[1].Metric("aggregator_partitions_assigned");
  ASSERT_EQ(a_before + b_before, topic_->partitions());

  Instance& c = Start("c");
  ASSERT_TRUE(c.process->WaitForLine(kUp, 60s));
  // Cooperative rebalancing moves partitions to the newcomer from the others, and only those.
  ASSERT_TRUE(WaitForSpread(90s)) << "the third instance got no partitions";
  const double a_after = instances_[0].Metric("aggregator_partitions_assigned");
  const double b_after = instances_[1].Metric("aggregator_partitions_assigned");
  EXPECT_TRUE(a_after < a_before || b_after < b_before);
  EXPECT_LE(a_after, a_before);
  EXPECT_LE(b_after, b_before);

  EXPECT_TRUE(WaitUntilReflected(expect.Result(), 300s));
}

TEST_F(ScaleOut, TheDefaultModeNamesThePartitionsItNeverReads) {
  Instance& solo = Start("solo", false);
  ASSERT_TRUE(solo.process->WaitForLine(kUp, 60s));
  std::string unread;
  for (int32_t p = 1; p < topic_->partitions(); ++p) {
    unread += (unread.empty() ? "" : ", ") + std::to_string(p);
  }
  bool warned = false;
  const auto deadline = Clock::now() + 30s;
  while (!warned && Clock::now() < deadline) {
    for (const std::string& line : solo.process->Lines()) {
      warned = warned ||
               (line.rfind("level=\"warning\"", 0) == 0 && line.find(unread) != std::string::npos &&
                line.find(kTopic) != std::string::npos);
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(warned) << "no warning naming partitions " << unread;
  EXPECT_EQ(solo.Metric("aggregator_unread_partitions"), topic_->partitions() - 1);
}

}  // namespace
}  // namespace agg::scale
