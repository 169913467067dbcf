// End-to-end tests: the aggregator binary against the local stack, with TLS on all three
// connections, fed by scans that the scanner simulator generates and publishes here.
//
// The service's topic ("InsightsEvents") and consumer group ("aggregator") are fixed, so while
// these tests run they own both (and write into the three shared indices): CTest gives them a
// lock of their own and runs them alone. Every test moves the group's position to the end of
// the topic first, scans volumes no earlier run used (a fresh seed each time) and checks only the
// documents of those volumes.
//
// Elasticsearch is reached through a TCP forwarder the test owns, in front of the stack's TLS
// proxy; stopping the forwarder is the outage. The watchdog's tick is shortened to 1 s with the
// service's test-only setting. Skipped when the stack is not up.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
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
#include "kit/kafka_admin.h"
#include "kit/stack_env.h"
#include "kit/store_access.h"
#include "kit/tcp_forwarder.h"
#include "producer.h"
#include "scan_model.h"
#include "support/log_capture.h"

namespace agg::e2e {
namespace {

using namespace std::chrono_literals;
using blackbox::Aggregator;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTopic = "InsightsEvents";
constexpr std::string_view kGroup = "aggregator";
constexpr std::string_view kDigestUser = "aggregator";
constexpr std::string_view kConfig = "/halvane/quelta/config/";

constexpr std::string_view kUp = "msg=\"Elastic search is up, Turning on kafka\"";
constexpr std::string_view kDown = "level=\"error\" msg=\"Elastic search is down! : ";
constexpr std::string_view kOff = "msg=\"Turning off kafka\"";
constexpr std::string_view kExiting = "msg=\"Exiting from kafka routine\"";
constexpr std::string_view kFileChunk = "Processing File info request";

struct Event {
  std::string key;
  std::string value;
};

// What the pool's stop says of the tasks it leaves unrun.
constexpr std::string_view kLeftForRedelivery =
    "tasks pending in the in-memory queue of Aggregator Brokers are not run: their events are "
    "not marked done, and the next start delivers them again";

// The number of tasks the pool's stop left unrun, or -1 when it logged none.
int LeftForRedeliveryCount(Aggregator& agg) {
  for (const std::string& line : agg.Lines()) {
    const std::size_t at = line.find(kLeftForRedelivery);
    const std::size_t msg = line.find("msg=\"");
    if (at == std::string::npos || msg == std::string::npos) continue;
    int n = -1;
    std::from_chars(line.data() + msg + 5, line.data() + at, n);
    return n;
  }
  return -1;
}

// Writes the service's output to a file when the test has failed by the time it goes, so that
// a failure in CI can be looked into: <build dir>/tests/e2e/logs/<test>-<name>.log.
class KeptOnFailure {
 public:
  KeptOnFailure(Aggregator& agg, std::string name) : agg_(agg), name_(std::move(name)) {}
  ~KeptOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    const char* dir = std::getenv("AGG_BINARY_DIR");
    const std::filesystem::path logs =
        std::filesystem::path(dir == nullptr ? "." : dir) / "tests" / "e2e" / "logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    const std::filesystem::path file =
        logs / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                name_ + ".log");
    std::ofstream out(file);
    for (const std::string& line : agg_.Lines()) out << line << "\n";
    std::cerr << "the service's output is kept in " << file.string() << "\n";
  }
  KeptOnFailure(const KeptOnFailure&) = delete;
  KeptOnFailure& operator=(const KeptOnFailure&) = delete;

 private:
  Aggregator& agg_;
  std::string name_;
};

// Error lines holding `text`.
int ErrorLines(Aggregator& agg, std::string_view text) {
  int n = 0;
  for (const std::string& line : agg.Lines()) {
    n += line.rfind("level=\"error\"", 0) == 0 && line.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

class EndToEnd : public ::testing::Test {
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
    env_ = testing::StackEnv::Load();
    if (!env_.ok()) GTEST_SKIP() << "needs the local stack: " << env_.error();
    workdir_ = env_.Get("STACK_CERTS_WORKDIR");
    const std::string es_https = env_.Get("STACK_ES_HTTPS");
    const int es_https_port = std::atoi(es_https.substr(es_https.rfind(':') + 1).c_str());
    ASSERT_GT(es_https_port, 0) << es_https;
    reader_ = std::make_unique<IndexReader>(env_.Get("STACK_ES_HTTP"));

    std::optional<std::string> password = blackbox::LocalDigestPassword(password_file_);
    ASSERT_TRUE(password) << "cannot read or make " << password_file_;
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    // The service and the store client read the TLS client material from certs/... here.
    ASSERT_EQ(::chdir(workdir_.c_str()), 0) << workdir_;

    auto store =
        blackbox::StoreAccess::Open(env_.Get("STACK_ZK_TLS"), std::string(kDigestUser), *password);
    ASSERT_TRUE(store) << store.error().String();
    store_ = std::move(store).value();
    // Debug level for the lines the tests wait for; no addresses in the store, so that the
    // service takes them from its environment.
    const std::map<std::string, std::string> settings = {
        {"loglevel", "debug"}, {"esuri", ""}, {"kafkauri", ""}};
    for (const auto& [name, value] : settings) {
      const std::string node = std::string(kConfig) + name;
      auto saved = store_->Get(node);
      ASSERT_TRUE(saved) << saved.error().String();
      saved_[node] = *saved;
      ASSERT_TRUE(store_->Put(node, value));
    }

    forwarder_ = TcpForwarder::Start(es_https_port);
    ASSERT_NE(forwarder_, nullptr);

    auto admin = mq::testing::KafkaAdmin::Connect(
        {"plaintext", env_.Get("STACK_KAFKA_PLAIN"), std::nullopt});
    ASSERT_TRUE(admin) << admin.error().String();
    admin_ = std::move(admin).value();
    auto marks = admin_->Watermarks(std::string(kTopic));
    ASSERT_TRUE(marks) << marks.error().String();
    // Events of earlier runs are not this test's business.
    auto position = admin_->SetCommitted(std::string(kGroup), std::string(kTopic), marks->second);
    ASSERT_TRUE(position) << position.error().String();

    scansim::ProducerOptions producer;
    producer.brokers = env_.Get("STACK_KAFKA_PLAIN");
    producer.topic = std::string(kTopic);
    auto made = scansim::Producer::Create(producer);
    ASSERT_TRUE(made) << made.error().String();
    producer_ = std::move(made).value();
  }

  void TearDown() override {
    // The indices are shared: leave only what was there before.
    if (reader_ && !scanned_volumes_.empty()) reader_->DeleteVolumes(scanned_volumes_);
    if (store_) {
      for (const auto& [node, value] : saved_) EXPECT_TRUE(store_->Put(node, value));
    }
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
  }

  // The service's environment: TLS to all three servers, Elasticsearch through the forwarder.
  std::vector<std::string> ServiceEnv(int threads) const {
    return {"ZK_URI=" + env_.Get("STACK_ZK_TLS"),
            "ZK_DIGEST_USER=" + std::string(kDigestUser),
            "ZK_DIGEST_PASSWORD_FILE=" + password_file_,
            "ES_URI=localhost:" + std::to_string(forwarder_->port()),
            "ES_SECURE_MODE=yes",
            "KAFKA_URI=" + env_.Get("STACK_KAFKA_SSL"),
            "KAFKA_SECURE_MODE=yes",
            "AGGREGATOR_THREADS=" + std::to_string(threads),
            "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=1000"};
  }

  // A scan of volumes no earlier run used; its events are added to `expect`.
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
      events.push_back({std::string(e.key), std::move(e.value)});
      return true;
    });
    const ExpectedIndices scanned = expect.Result();
    scanned_volumes_.insert(scanned.volumes.begin(), scanned.volumes.end());
    return events;
  }

  void Produce(const std::vector<Event>& events) {
    for (const Event& e : events) ASSERT_TRUE(producer_->Send(e.key, e.value));
    ASSERT_TRUE(producer_->Flush(60s));
  }

  // Waits until the indices hold exactly `want` for its volumes and the group's committed
  // position is the end of the topic: every event consumed and marked done.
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
      if (why.empty()) why = FirstDifference(want, reader_->ReadAll(want.volumes));
      if (why.empty()) return ::testing::AssertionSuccess();
      if (Clock::now() >= deadline) return ::testing::AssertionFailure() << why;
      std::this_thread::sleep_for(1s);
    }
  }

  // Lines naming the bare URL of one of the indices: only index management (HEAD, PUT) sends
  // requests there.
  int IndexManagementRequests(Aggregator& agg) const {
    int n = 0;
    for (const char* index :
         {"insights_volume_summary", "insights_file_info", "insights_status_summary"}) {
      n += agg.Count("Elastic search request to handle : https://localhost:" +
                     std::to_string(forwarder_->port()) + "/" + index + "\"");
    }
    return n;
  }

  static void StopInOrder(Aggregator& agg) {
    agg.Signal(SIGTERM);
    ASSERT_EQ(agg.WaitExit(60s), 0);
    const std::vector<std::string> lines = agg.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(blackbox::kGraceful, 0), 0u) << lines.back();
    EXPECT_EQ(agg.Count(kExiting), 1);
  }

  static inline testing::LogCapture* test_log_ = nullptr;

  testing::StackEnv env_;
  std::string workdir_;
  std::string password_file_;
  std::string old_cwd_;
  std::unique_ptr<blackbox::StoreAccess> store_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::unique_ptr<TcpForwarder> forwarder_;
  std::unique_ptr<mq::testing::KafkaAdmin> admin_;
  std::unique_ptr<scansim::Producer> producer_;
  std::unique_ptr<IndexReader> reader_;
  // Every volume the test published, prefixed.
  std::set<std::string> scanned_volumes_;
};

TEST_F(EndToEnd, AScanOfSeveralVolumesEndsUpInTheThreeIndices) {
  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(5)));
  // Consumption starts at the first tick, not before.
  ASSERT_TRUE(agg.WaitForLine(kUp, 60s));
  EXPECT_GE(agg.Find("Watchdog period is 1s instead of 30s"), 0);

  ScanExpectation expect;
  Produce(NewScan(4, 150, 25, expect));
  const ExpectedIndices want = expect.Result();
  ASSERT_EQ(want.volumes.size(), 4u);
  ASSERT_EQ(want.file_info.size(), 600u);
  EXPECT_TRUE(WaitUntilReflected(want, 120s));

  StopInOrder(agg);
  EXPECT_EQ(agg.Count(kUp), 1);
  EXPECT_EQ(agg.Count(kOff), 1);
  EXPECT_EQ(agg.Count(kDown), 0);
  EXPECT_LT(agg.Find(kOff), agg.Find(kExiting));
}

TEST_F(EndToEnd, MalformedEventsAreLoggedAndSkippedAndThePositionPassesThem) {
  ScanExpectation expect;
  std::vector<Event> events = NewScan(2, 100, 20, expect);
  // Between good events: a file chunk that is no JSON, one with a size given as text, a summary
  // that is no object, a status whose volume is a number.
  const std::vector<Event> poison = {
      {"fileInfo", "{\"volumeID\":\"x\",\"files\":[{\"fileid\":"},
      {"fileInfo", "{\"volumeID\":\"x\",\"files\":[{\"fileid\":\"p1\",\"size\":\"12\"}]}"},
      {"volumeSummary", "[]"},
      {"status", "{\"volumeID\":5,\"status\":\"running\"}"},
  };
  events.insert(events.begin() + 3, poison.begin(), poison.end());
  Produce(events);

  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(5)));
  EXPECT_TRUE(WaitUntilReflected(expect.Result(), 120s));
  StopInOrder(agg);

  EXPECT_GE(ErrorLines(agg, "Error unmarshalling file info JSON"), 2);
  EXPECT_GE(ErrorLines(agg, "Error unmarshalling volume summary JSON"), 1);
  EXPECT_GE(ErrorLines(agg, "Error unmarshalling status summary JSON"), 1);
  // Nothing of the malformed events was written.
  const std::optional<Documents> stray = reader_->Read("insights_file_info", "fileid", {"p1"});
  ASSERT_TRUE(stray);
  EXPECT_TRUE(stray->empty());
}

TEST_F(EndToEnd, DuringAnElasticsearchOutageConsumptionStopsAndAfterItEveryEventArrives) {
  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(2)));
  ASSERT_TRUE(agg.WaitForLine(kUp, 60s));
  const int index_requests = IndexManagementRequests(agg);
  EXPECT_GE(index_requests, 3);

  ScanExpectation expect;
  Produce(NewScan(3, 300, 20, expect));
  // Elasticsearch goes away while the events are being written.
  ASSERT_TRUE(agg.WaitForCount(kFileChunk, 3, 60s));
  forwarder_->Stop();

  // The client trusts a host for a minute after its last success, so the watchdog notices
  // within about a minute and a tick.
  ASSERT_TRUE(agg.WaitForLine(kDown, 120s));
  ASSERT_TRUE(agg.WaitForLine(kOff, 10s));
  Produce(NewScan(2, 200, 20, expect));
  // Logged at every tick while it lasts; consumption is switched off only once.
  ASSERT_TRUE(agg.WaitForCount(kDown, 3, 30s));
  EXPECT_EQ(agg.Count(kOff), 1);

  ASSERT_TRUE(forwarder_->Resume());
  ASSERT_TRUE(agg.WaitForCount(kUp, 2, 60s));
  const ExpectedIndices want = expect.Result();
  ASSERT_EQ(want.volumes.size(), 5u);
  EXPECT_TRUE(WaitUntilReflected(want, 180s));

  // The indices were not created a second time.
  EXPECT_EQ(IndexManagementRequests(agg), index_requests);
  StopInOrder(agg);
  EXPECT_EQ(agg.Count(kOff), 2);
}

TEST_F(EndToEnd, AShortOutageIsRiddenOutByRetriesWithoutASwitchOrARestart) {
  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(3)));
  ASSERT_TRUE(agg.WaitForLine(kUp, 60s));

  ScanExpectation expect;
  Produce(NewScan(3, 400, 20, expect));
  ASSERT_TRUE(agg.WaitForCount(kFileChunk, 3, 60s));
  // Connections refused for a few seconds: shorter than the minute the client trusts a host, so
  // the watchdog never sees it and only the writers' own retries can carry the events through.
  forwarder_->Stop();
  ASSERT_TRUE(agg.WaitForLine("Retrying fileInfo request at offset", 30s));
  ASSERT_TRUE(agg.WaitForLine("Consumption of topic InsightsEvents paused", 30s));
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(forwarder_->Resume());

  EXPECT_TRUE(WaitUntilReflected(expect.Result(), 180s));
  EXPECT_EQ(agg.Count(kOff), 0) << "the consumer was never switched off";
  EXPECT_EQ(agg.Count(kUp), 1);
  EXPECT_GE(agg.Find("Consumption of topic InsightsEvents resumed"), 0);
  StopInOrder(agg);
}

// Pairs of events that write one document, published back to back: whatever the workers do,
// each document ends as the later event of its pair leaves it.
TEST_F(EndToEnd, EventsOfOneDocumentAreAppliedInTopicOrder) {
  const std::string tag = "ord" + std::to_string(std::random_device{}() % 1000000000);
  const std::uint32_t run = 4242;
  auto status = [&](const std::string& volume, const char* state, int end_time) {
    return "{\"agentName\":\"agent-" + tag + "\",\"volumeID\":\"" + volume +
           "\",\"volumeName\":\"n\",\"runid\":1,\"scannerrunid\":" + std::to_string(run) +
           ",\"startTime\":100,\"endTime\":" + std::to_string(end_time) + ",\"status\":\"" + state +
           "\",\"description\":\"" + state + "\"}";
  };
  auto summary = [&](const std::string& volume, const char* name) {
    return "{\"volumeID\":\"" + volume + "\",\"volumeName\":\"" + name +
           "\",\"serverName\":\"s\",\"poolName\":\"p\",\"scannerrunid\":" + std::to_string(run) +
           ",\"runid\":1,\"is_incremental\":true}";
  };
  std::vector<Event> events;
  std::set<std::string> paired, updated, summarised;
  for (int i = 0; i < 300; ++i) {
    const std::string volume = tag + "-s" + std::to_string(i);
    paired.insert("vol_" + volume);
    events.push_back({"status", status(volume, "running", 0)});
    events.push_back({"status", status(volume, "completed", 200)});
  }
  for (int i = 0; i < 100; ++i) {
    const std::string volume = tag + "-v" + std::to_string(i);
    summarised.insert("vol_" + volume);
    events.push_back({"volumeSummary", summary(volume, "first")});
    events.push_back({"volumeSummary", summary(volume, "second")});
  }
  // File chunks of a volume one after the other, as a scanner publishes them: chunk k rewrites
  // the volume's shared file k % 3 with its own size, beside files of its own, so neighbouring
  // chunks run side by side and each waits for the one that wrote its shared file before it.
  // Every other chunk is large, so a small one that did not wait would finish first.
  std::set<std::string> chunked;
  std::map<std::string, std::string> want_size;  // file ID -> its size member as written last
  for (int v = 0; v < 10; ++v) {
    const std::string volume = tag + "-c" + std::to_string(v);
    chunked.insert("vol_" + volume);
    for (int k = 0; k < 9; ++k) {
      std::string files;
      const auto record = [&](const std::string& id) {
        if (!files.empty()) files += ',';
        files += "{\"fileid\":\"" + id + "\",\"volid\":\"" + volume +
                 "\",\"action\":\"Modify\",\"size\":" + std::to_string(k + 1) +
                 ",\"scannerrunid\":" + std::to_string(run) + ",\"runid\":1}";
        want_size[id] = "\"size\":" + std::to_string(k + 1) + ",";
      };
      record(volume + "-shared" + std::to_string(k % 3));
      for (int j = 0; j < (k % 2 == 0 ? 150 : 3); ++j) {
        record(volume + "-own" + std::to_string(k) + "-" + std::to_string(j));
      }
      events.push_back({"fileInfo", "{\"volumeID\":\"" + volume + "\",\"chunkNo\":" +
                                        std::to_string(k + 1) + ",\"files\":[" + files + "]}"});
    }
  }
  // A status update closes the running documents of its run only once they have been written.
  const std::uint32_t closing_run = run + 1;
  for (int i = 0; i < 50; ++i) {
    const std::string volume = tag + "-u" + std::to_string(i);
    updated.insert("vol_" + volume);
    std::string running = status(volume, "running", 0);
    running.replace(running.find(std::to_string(run)), std::to_string(run).size(),
                    std::to_string(closing_run));
    events.push_back({"status", running});
  }
  events.push_back({"statusUpdate", "{\"agentName\":\"agent-" + tag +
                                        "\",\"scannerrunid\":" + std::to_string(closing_run) +
                                        ",\"endTime\":300,\"status\":\"completed\","
                                        "\"description\":\"closed\"}"});
  scanned_volumes_.insert(paired.begin(), paired.end());
  scanned_volumes_.insert(summarised.begin(), summarised.end());
  scanned_volumes_.insert(updated.begin(), updated.end());
  scanned_volumes_.insert(chunked.begin(), chunked.end());
  Produce(events);

  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(5)));

  // Every event consumed and marked done, then the documents as the topic's order leaves them.
  const auto deadline = Clock::now() + 180s;
  std::string why;
  for (;;) {
    why.clear();
    auto marks = admin_->Watermarks(std::string(kTopic));
    auto committed = admin_->Committed(std::string(kGroup), std::string(kTopic));
    if (!marks || !committed || committed->offset != marks->second) {
      why = "not every event is done yet";
    }
    std::optional<Documents> statuses, closed, summaries, files;
    if (why.empty()) {
      statuses = reader_->Read("insights_status_summary", "volumeID", paired);
      closed = reader_->Read("insights_status_summary", "volumeID", updated);
      summaries = reader_->Read("insights_volume_summary", "volumeID", summarised);
      files = reader_->Read("insights_file_info", "volid", chunked);
      if (!statuses || !closed || !summaries || !files) why = "cannot read the indices";
    }
    if (why.empty()) {
      int wrong = 0;
      std::string first_wrong;
      auto check = [&](const Documents& docs, std::size_t want_count, const char* want) {
        if (docs.size() != want_count) {
          ++wrong;
          first_wrong = std::to_string(docs.size()) + " of " + std::to_string(want_count);
          return;
        }
        for (const auto& [id, doc] : docs) {
          if (doc.find(want) == std::string::npos) {
            if (wrong++ == 0) first_wrong = id + ": " + doc;
          }
        }
      };
      check(*statuses, paired.size(), "\"status\":\"completed\"");
      check(*closed, updated.size(), "\"status\":\"completed\"");
      check(*summaries, summarised.size(), "\"volumeName\":\"second\"");
      if (files->size() != want_size.size()) {
        if (wrong++ == 0) {
          first_wrong = std::to_string(files->size()) + " of " + std::to_string(want_size.size()) +
                        " file documents";
        }
      }
      for (const auto& [id, doc] : *files) {
        const auto want = want_size.find(id);
        if (want == want_size.end() || doc.find(want->second) == std::string::npos) {
          if (wrong++ == 0) first_wrong = id + ": " + doc;
        }
      }
      if (wrong > 0) why = std::to_string(wrong) + " documents out of order, first " + first_wrong;
    }
    if (why.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(why, "");
  StopInOrder(agg);
}

// The sum of the samples of `name` in a Prometheus text exposition: with any labels, or with
// exactly the labels `name` gives (in the exposition's order, sorted by label name).
double MetricSum(const std::string& text, std::string_view name) {
  double sum = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.substr(0, name.size()) != name) continue;
    if (line.size() > name.size() && line[name.size()] != '{' && line[name.size()] != ' ') {
      continue;
    }
    const std::size_t space = line.rfind(' ');
    sum += std::strtod(std::string(line.substr(space + 1)).c_str(), nullptr);
  }
  return sum;
}

// File records with a file ID in the "fileInfo" events of `events`: what bulk requests carry.
long FileRecords(const std::vector<Event>& events) {
  long n = 0;
  for (const Event& e : events) {
    if (e.key != "fileInfo") continue;
    for (std::size_t at = e.value.find("\"fileid\""); at != std::string::npos;
         at = e.value.find("\"fileid\"", at + 1)) {
      ++n;
    }
  }
  return n;
}

TEST_F(EndToEnd, MetricsAgreeWithTheIndicesAndReadinessFollowsTheStore) {
  const std::string base = "http://127.0.0.1:8087";
  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(3)));
  ASSERT_TRUE(agg.WaitForLine(kUp, 60s));
  auto wait_ready = [&](int want_status, std::chrono::seconds limit) {
    HttpAnswer got;
    const auto deadline = Clock::now() + limit;
    do {
      got = HttpCall("GET", base + "/api/v1/aggregator/ready");
      if (got.status == want_status) break;
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < deadline);
    return got;
  };
  EXPECT_EQ(wait_ready(200, 30s).status, 200);

  ScanExpectation expect;
  const std::vector<Event> scan = NewScan(3, 200, 20, expect);
  Produce(scan);
  ASSERT_TRUE(WaitUntilReflected(expect.Result(), 120s));

  // The figures agree with what was produced and written, and the lag comes back to 0.
  std::string text;
  const auto deadline = Clock::now() + 30s;
  do {
    text = HttpCall("GET", base + "/metrics").body;
    if (MetricSum(text, "aggregator_consumer_lag") == 0 &&
        MetricSum(text, "aggregator_events_finished_total") >= static_cast<double>(scan.size())) {
      break;
    }
    std::this_thread::sleep_for(500ms);
  } while (Clock::now() < deadline);
  EXPECT_EQ(MetricSum(text, "aggregator_events_consumed_total"), static_cast<double>(scan.size()))
      << text;
  EXPECT_EQ(MetricSum(text, "aggregator_events_finished_total"), static_cast<double>(scan.size()));
  EXPECT_EQ(
      MetricSum(text, "aggregator_events_finished_total{outcome=\"written\",type=\"fileInfo\"}"),
      MetricSum(text, "aggregator_events_consumed_total{type=\"fileInfo\"}"));
  EXPECT_EQ(MetricSum(text, "aggregator_bulk_documents_written_total"),
            static_cast<double>(FileRecords(scan)));
  EXPECT_EQ(MetricSum(text, "aggregator_consumer_lag"), 0);
  EXPECT_EQ(MetricSum(text, "aggregator_watchdog_consuming"), 1);
  EXPECT_EQ(MetricSum(text, "aggregator_log_level{level=\"debug\"}"), 1);
  EXPECT_EQ(MetricSum(text, "aggregator_zookeeper_connected"), 1);
  EXPECT_GE(
      MetricSum(text,
                "aggregator_search_store_requests_total{operation=\"bulk\",status_class=\"2xx\"}"),
      1);
  EXPECT_GE(MetricSum(text, "aggregator_recounts_total{event=\"run\"}"), 3);
  EXPECT_EQ(MetricSum(text, "aggregator_build_info"), 1);

  // The exposition is valid: promtool reads it without a complaint.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    const std::string file = ::testing::TempDir() + "/aggregator-metrics.txt";
    {
      std::ofstream out(file);
      out << text;
    }
    EXPECT_EQ(std::system(("promtool check metrics < " + file + " >&2").c_str()), 0) << text;
  } else {
    ADD_FAILURE() << "promtool is missing: the test command installs it";
  }

  // Writes fail while the store refuses connections: not ready, with the reason; ready again
  // once it is back.
  forwarder_->Stop();
  ScanExpectation more;
  Produce(NewScan(1, 40, 20, more));
  const HttpAnswer down = wait_ready(503, 60s);
  EXPECT_EQ(down.status, 503);
  EXPECT_FALSE(down.body.empty());
  EXPECT_EQ(down.body.find('\n'), down.body.size() - 1) << "one line: " << down.body;
  ASSERT_TRUE(forwarder_->Resume());
  EXPECT_EQ(wait_ready(200, 120s).status, 200);
  EXPECT_TRUE(WaitUntilReflected(more.Result(), 120s));
  text = HttpCall("GET", base + "/metrics").body;
  EXPECT_GE(MetricSum(text, "aggregator_retries_total"), 1);
  StopInOrder(agg);
}

TEST_F(EndToEnd, AfterAStopMidStreamARestartReflectsEveryEvent) {
  struct Case {
    const char* name;
    int signal;
    int want_status;
  };
  const Case cases[] = {
      {"SIGTERM with a backlog: orderly shutdown, waiting tasks dropped", SIGTERM, 0},
      {"SIGKILL", SIGKILL, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Published before the service starts, and taken by one worker: a backlog at once.
    ScanExpectation expect;
    Produce(NewScan(3, 1500, 10, expect));
    {
      Aggregator agg;
      const KeptOnFailure kept(agg, "stopped-by-" + std::to_string(c.signal));
      ASSERT_TRUE(agg.Start(ServiceEnv(1)));
      ASSERT_TRUE(agg.WaitForCount(kFileChunk, 3, 60s));
      agg.Signal(c.signal);
      ASSERT_EQ(agg.WaitExit(60s), c.want_status);
      if (c.signal == SIGTERM) {
        // The watchdog closes the consumer first. Tasks of a closed consumer leave the worker at
        // once (the next consumer delivers their events again), so the worker may empty the
        // queue before the pool stops: the line then has nothing to count. When the pool still
        // held tasks, the line counts them, between those two steps, and never calls them lost.
        EXPECT_EQ(agg.Count("DATALOSS"), 0);
        if (LeftForRedeliveryCount(agg) != -1) {
          EXPECT_GT(LeftForRedeliveryCount(agg), 0);
          EXPECT_LT(agg.Find(kExiting), agg.Find(kLeftForRedelivery));
          EXPECT_LT(agg.Find(kLeftForRedelivery), agg.Find("Aggregator Brokers Pool stopped"));
        }
        const std::vector<std::string> lines = agg.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(blackbox::kGraceful, 0), 0u) << lines.back();
      }
    }
    Aggregator again;
    const KeptOnFailure kept_again(again, "restarted-after-" + std::to_string(c.signal));
    ASSERT_TRUE(again.Start(ServiceEnv(5)));
    EXPECT_TRUE(WaitUntilReflected(expect.Result(), 180s));
    StopInOrder(again);
  }
}

// A full run and an incremental run of one volume published close together, with another
// volume's chunk between them: each run's summary is recounted, although the volume's newer
// recount (of the other run) is already waiting when the first one counts.
TEST_F(EndToEnd, TwoScannerRunsOfOneVolumeCloseTogetherAreBothRecounted) {
  const std::string tag = "runs" + std::to_string(std::random_device{}() % 1000000000);
  const std::string v = tag + "-v", w = tag + "-w";
  auto summary = [](const std::string& volume, int scanner_run, int run, bool incremental) {
    return "{\"volumeID\":\"" + volume +
           "\",\"volumeName\":\"n\",\"serverName\":\"s\",\"poolName\":\"p\",\"files\":999,"
           "\"usedSize\":999,\"scannerrunid\":" +
           std::to_string(scanner_run) + ",\"runid\":" + std::to_string(run) +
           ",\"is_incremental\":" + (incremental ? "true" : "false") + "}";
  };
  auto chunk = [](const std::string& volume, const std::string& file, int size, int scanner_run,
                  int run) {
    return "{\"volumeID\":\"" + volume + "\",\"chunkNo\":1,\"files\":[{\"fileid\":\"" + file +
           "\",\"volid\":\"" + volume +
           "\",\"action\":\"Create\",\"size\":" + std::to_string(size) +
           ",\"scannerrunid\":" + std::to_string(scanner_run) +
           ",\"runid\":" + std::to_string(run) + "}]}";
  };
  scanned_volumes_.insert({"vol_" + v, "vol_" + w});
  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(5)));
  ASSERT_TRUE(agg.WaitForLine(kUp, 60s));
  Produce({{"volumeSummary", summary(v, 101, 1, false)},
           {"fileInfo", chunk(v, v + "-f1", 7, 101, 1)},
           {"volumeSummary", summary(w, 101, 1, false)},
           {"fileInfo", chunk(w, w + "-g1", 5, 101, 1)},
           {"volumeSummary", summary(v, 102, 2, true)},
           {"fileInfo", chunk(v, v + "-f1", 7, 102, 2)}});

  const std::map<std::string, std::string> want = {{"vol_" + v + "_101", "\"files\":1,"},
                                                   {"vol_" + v + "_102", "\"files\":1,"},
                                                   {"vol_" + w + "_101", "\"files\":1,"}};
  const auto deadline = Clock::now() + 60s;
  std::string why;
  for (;;) {
    why.clear();
    auto marks = admin_->Watermarks(std::string(kTopic));
    auto committed = admin_->Committed(std::string(kGroup), std::string(kTopic));
    if (!marks || !committed || committed->offset != marks->second) why = "not every event is done";
    const std::optional<Documents> summaries =
        reader_->Read("insights_volume_summary", "volumeID", scanned_volumes_);
    if (why.empty() && !summaries) why = "cannot read the summaries";
    for (const auto& [id, files] : want) {
      if (!why.empty()) break;
      const auto doc = summaries->find(id);
      if (doc == summaries->end()) {
        why = id + " is missing";
      } else if (doc->second.find(files) == std::string::npos ||
                 doc->second.find("\"usedSize\":999") != std::string::npos) {
        why = id + " keeps the scanner's own figures: " + doc->second;
      }
    }
    if (why.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(why, "");
  EXPECT_EQ(agg.Count("Could not find any full run for vol_" + v), 0);
  StopInOrder(agg);
}

// Events that can never be written, among a normal scan: the good records around them land,
// they reach the dead-letter topic with their reasons, and the group's position passes them.
TEST_F(EndToEnd, PoisonEventsGoToTheDeadLettersAndTheRestLands) {
  const std::string tag = "poison" + std::to_string(std::random_device{}() % 1000000000);
  const std::string p = tag + "-p";
  const std::string dead_topic = env_.Get("STACK_DEADLETTER_TOPIC");
  ASSERT_FALSE(dead_topic.empty());
  auto dead_marks = admin_->Watermarks(dead_topic);
  ASSERT_TRUE(dead_marks) << dead_marks.error().String();

  ScanExpectation expect;
  std::vector<Event> events = NewScan(2, 100, 20, expect);
  scanned_volumes_.insert("vol_" + p);
  auto record = [&](const std::string& id, const std::string& extra) {
    return "{\"fileid\":\"" + id + "\",\"volid\":\"" + p +
           "\",\"action\":\"Create\",\"size\":1,\"scannerrunid\":5,\"runid\":1" + extra + "}";
  };
  std::string files;
  std::set<std::string> want_files;
  for (int i = 0; i < 10; ++i) {
    const std::string id = i == 6 ? std::string(600, 'x') : p + "-f" + std::to_string(i);
    if (i != 6) want_files.insert(id);
    files += (i ? "," : "") + record(id, "");
  }
  const std::string long_id_chunk =
      "{\"volumeID\":\"" + p + "\",\"chunkNo\":1,\"files\":[" + files + "]}";
  const std::string gid_chunk = "{\"volumeID\":\"" + p + "\",\"chunkNo\":2,\"files\":[" +
                                record(p + "-nobody", ",\"gid\":4294967294") + "]}";
  want_files.insert(p + "-nobody");
  const std::string long_volume_status =
      "{\"volumeID\":\"" + std::string(9000, 'v') +
      "\",\"scannerrunid\":5,\"runid\":1,\"status\":\"running\",\"agentName\":\"a\"}";
  events.insert(
      events.begin() + 2,
      {{"fileInfo", long_id_chunk}, {"fileInfo", gid_chunk}, {"status", long_volume_status}});
  Produce(events);

  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(5)));
  EXPECT_TRUE(WaitUntilReflected(expect.Result(), 120s));

  const std::optional<Documents> landed =
      reader_->Read("insights_file_info", "volid", {"vol_" + p});
  ASSERT_TRUE(landed);
  std::set<std::string> landed_ids;
  for (const auto& [id, doc] : *landed) landed_ids.insert(id);
  EXPECT_EQ(landed_ids, want_files);
  const auto nobody = landed->find(p + "-nobody");
  ASSERT_NE(nobody, landed->end());
  EXPECT_NE(nobody->second.find("\"gid\":-2"), std::string::npos) << nobody->second;

  const std::vector<mq::testing::TopicRecord> letters =
      mq::testing::ReadTopic({"plaintext", env_.Get("STACK_KAFKA_PLAIN"), std::nullopt}, dead_topic,
                             dead_marks->second, 2, 30s);
  ASSERT_EQ(letters.size(), 2u);
  std::map<std::string, const mq::testing::TopicRecord*> by_key;
  for (const auto& letter : letters) by_key[letter.key] = &letter;
  ASSERT_EQ(by_key.count("fileInfo"), 1u);
  ASSERT_EQ(by_key.count("status"), 1u);
  EXPECT_EQ(by_key["fileInfo"]->value, long_id_chunk);
  EXPECT_EQ(by_key["fileInfo"]->headers.at("deadletter.status"), "400");
  EXPECT_NE(by_key["fileInfo"]->headers.at("deadletter.reason").find("1 file records of chunk 1"),
            std::string::npos);
  EXPECT_EQ(by_key["status"]->value, long_volume_status);
  EXPECT_FALSE(by_key["status"]->headers.at("deadletter.reason").empty());
  for (const auto& letter : letters) {
    EXPECT_EQ(letter.headers.count("deadletter.offset"), 1u);
    EXPECT_EQ(letter.headers.count("deadletter.time"), 1u);
  }
  StopInOrder(agg);
}

// The store goes away while the service is idle, and a small scan arrives meanwhile. The
// watchdog switches consumption off before anything could be written; once the store is back,
// the scan lands without a restart.
TEST_F(EndToEnd, EventsArrivingDuringAnIdleOutageLandOnceTheStoreIsBack) {
  Aggregator agg;
  const KeptOnFailure kept(agg, "service");
  ASSERT_TRUE(agg.Start(ServiceEnv(3)));
  ASSERT_TRUE(agg.WaitForLine(kUp, 60s));
  forwarder_->Stop();
  std::this_thread::sleep_for(3s);

  ScanExpectation expect;
  Produce(NewScan(1, 300, 100, expect));
  // The volume's summary comes first, and its chunks wait behind it in its lane.
  ASSERT_TRUE(agg.WaitForLine("Retrying volumeSummary request at offset", 60s));
  // The client trusts the host for a minute after its last success.
  ASSERT_TRUE(agg.WaitForLine(kDown, 120s));
  ASSERT_TRUE(agg.WaitForLine(kOff, 10s));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(forwarder_->Resume());

  ASSERT_TRUE(agg.WaitForCount(kUp, 2, 60s));
  EXPECT_TRUE(WaitUntilReflected(expect.Result(), 120s));
  StopInOrder(agg);
}

}  // namespace
}  // namespace agg::e2e
