// The dead-letter writer against the local stack's Kafka broker, over plaintext and over TLS with
// the test client certificate. Every test writes to a topic of its own and reads it back with a
// plain consumer.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/kafka_admin.h"
#include "kit/stack_env.h"
#include "metrics/metrics.h"
#include "mq/dead_letters.h"
#include "mq/internal/config.h"

namespace agg::mq {
namespace {

using namespace std::chrono_literals;
using testing::KafkaAdmin;
using testing::KafkaTarget;
using testing::ReadTopic;
using testing::TopicRecord;
using testing::UniqueName;

constexpr auto kWait = 20s;  // bound of every wait for Kafka

// Settings that the test may change between Writes: the brokers and whether the certificate
// files can be read.
struct Settings {
  std::mutex mu;
  std::string brokers;
  bool secure = false;
  std::optional<TlsPem> tls;
  bool tls_readable = true;
  int tls_reads = 0;
};

Deps DepsOf(std::shared_ptr<Settings> s) {
  Deps d = DefaultDeps();
  d.get_config_param = [s](std::string_view name) -> Result<std::string> {
    std::lock_guard lock(s->mu);
    if (name == internal::kParamKafkaURI) return s->brokers;
    if (name == internal::kParamKafkaSecureMode) return std::string(s->secure ? "yes" : "no");
    return Err::Plain("unknown parameter");
  };
  d.init_tls = [s](TlsStep& step) -> Result<TlsPem> {
    std::lock_guard lock(s->mu);
    ++s->tls_reads;
    if (!s->tls_readable || !s->tls) {
      step = TlsStep::kReadCA;
      return Err::Plain("cannot read the CA file");
    }
    return *s->tls;
  };
  return d;
}

// Reads up to `n` records of partition 0 of `topic` from the start, waiting up to kWait.
std::vector<TopicRecord> ReadBack(const KafkaTarget& target, const std::string& topic,
                                  std::size_t n) {
  return ReadTopic(target, topic, RD_KAFKA_OFFSET_BEGINNING, n, kWait);
}

// The value of one series in the metrics' text, 0 when absent.
double Series(const std::string& series) {
  const std::string text = metrics::Scrape();
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + series.size() + 2));
}

// Milliseconds since the epoch of an RFC 3339 UTC time with milliseconds, or -1.
std::int64_t ParseUtcMillis(const std::string& t) {
  static const std::regex kForm(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z$)");
  std::smatch m;
  if (!std::regex_match(t, m, kForm)) return -1;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + std::stoi(m[7]);
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DeadLettersStackTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    env_ = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env_.ok()) << env_.error();
    target_ = testing::StackTarget(env_, GetParam());
    auto admin = KafkaAdmin::Connect(target_);
    ASSERT_TRUE(admin) << admin.error().String();
    admin_ = std::move(admin).value();
    topic_ = UniqueName("deadletter-test");
    ASSERT_TRUE(admin_->CreateTopic(topic_)) << topic_;
    settings_ = std::make_shared<Settings>();
    settings_->brokers = target_.brokers;
    settings_->secure = target_.tls.has_value();
    settings_->tls = target_.tls;
  }
  void TearDown() override {
    if (admin_) (void)admin_->DeleteTopic(topic_);
  }

  std::unique_ptr<DeadLetters> Writer(std::chrono::milliseconds ack_timeout = 30s) {
    DeadLetterOptions o;
    o.topic = topic_;
    o.ack_timeout = ack_timeout;
    return std::make_unique<DeadLetters>(DepsOf(settings_), o);
  }

  agg::testing::StackEnv env_;
  KafkaTarget target_;
  std::unique_ptr<KafkaAdmin> admin_;
  std::string topic_;
  std::shared_ptr<Settings> settings_;
};

// Every letter comes back with its key and value byte for byte and all five headers; each
// written letter is counted under its key's event type.
TEST_P(DeadLettersStackTest, WrittenLettersAreReadBackWithKeyValueAndHeaders) {
  const std::vector<DeadLetter> letters = {
      {"fileInfo", std::string("{\"a\":\0\xff}", 9), "mapper_parsing_exception: failed to parse",
       400, 0, 17},
      {"volumeSummary", "{}", "document too large", 413, 3, 9000000000},
      {"", "", "no status at all", 0, 0, 0},
  };
  const double file_info_before = Series("aggregator_dead_letters_total{type=\"fileInfo\"}");
  const std::int64_t before = NowMillis();
  {
    auto writer = Writer();
    for (const DeadLetter& l : letters) ASSERT_TRUE(writer->Write(l)) << l.reason;
  }
  const std::int64_t after = NowMillis();
  EXPECT_EQ(Series("aggregator_dead_letters_total{type=\"fileInfo\"}"), file_info_before + 1);

  std::vector<TopicRecord> got = ReadBack(target_, topic_, letters.size());
  ASSERT_EQ(got.size(), letters.size());
  for (std::size_t i = 0; i < letters.size(); ++i) {
    SCOPED_TRACE(letters[i].reason);
    EXPECT_EQ(got[i].key, letters[i].key);
    EXPECT_EQ(got[i].value, letters[i].value);
    const auto& h = got[i].headers;
    EXPECT_EQ(h.size(), 5u);
    EXPECT_EQ(h.at("deadletter.reason"), letters[i].reason);
    EXPECT_EQ(h.at("deadletter.status"), std::to_string(letters[i].status));
    EXPECT_EQ(h.at("deadletter.partition"), std::to_string(letters[i].partition));
    EXPECT_EQ(h.at("deadletter.offset"), std::to_string(letters[i].offset));
    const std::int64_t at = ParseUtcMillis(h.at("deadletter.time"));
    EXPECT_GE(at, before) << h.at("deadletter.time");
    EXPECT_LE(at, after) << h.at("deadletter.time");
  }
}

// Writes from several threads at once all end acknowledged, each one's report served by
// whichever thread polls.
TEST_P(DeadLettersStackTest, ConcurrentWritesAreAllAcknowledged) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  auto writer = Writer();
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!writer->Write({"status", "v", "refused", 400, 0, t * kEach + i})) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  std::set<std::string> offsets;
  for (const TopicRecord& r : ReadBack(target_, topic_, kThreads * kEach)) {
    offsets.insert(r.headers.at("deadletter.offset"));
  }
  EXPECT_EQ(offsets.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The producer is made on the first Write and again after a failure, with settings and
// certificate files read anew: a broker that was unreachable or TLS material that could not be
// read holds nothing up once fixed.
TEST_P(DeadLettersStackTest, FailedWriteIsRetriedWithANewProducer) {
  auto writer = Writer(2s);
  const double failures_before = Series("aggregator_dead_letter_failures_total");
  const DeadLetter letter{"fileInfo", "v", "refused", 400, 0, 5};

  // A closed port: the record times out after the acknowledgement time-out, Write reports it.
  {
    std::lock_guard lock(settings_->mu);
    settings_->brokers = "127.0.0.1:1";
  }
  auto pending = std::async(std::launch::async, [&] { return writer->Write(letter); });
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "Write did not return";
  EXPECT_FALSE(pending.get());
  if (target_.tls) {
    std::lock_guard lock(settings_->mu);
    settings_->tls_readable = false;
  }
  {
    std::lock_guard lock(settings_->mu);
    settings_->brokers = target_.brokers;
  }
  if (target_.tls) {
    EXPECT_FALSE(writer->Write(letter)) << "the certificate files cannot be read";
    std::lock_guard lock(settings_->mu);
    settings_->tls_readable = true;
  }
  EXPECT_EQ(Series("aggregator_dead_letter_failures_total"),
            failures_before + (target_.tls ? 2 : 1));

  ASSERT_TRUE(writer->Write(letter));
  std::vector<TopicRecord> got = ReadBack(target_, topic_, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers.at("deadletter.offset"), "5");
  if (target_.tls) {
    std::lock_guard lock(settings_->mu);
    EXPECT_EQ(settings_->tls_reads, 3) << "read for each producer made";
  }
}

INSTANTIATE_TEST_SUITE_P(Brokers, DeadLettersStackTest, ::testing::Values("plaintext", "tls"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// The topic comes from AGGREGATOR_DEADLETTER_TOPIC, else the default; the stack makes the
// default topic as it makes "InsightsEvents".
TEST(DeadLettersStack, TopicSettingAndTheStacksDefaultTopic) {
  Deps d = DefaultDeps();
  std::string set_to;
  d.getenv = [&set_to](std::string_view name) {
    return name == kEnvDeadLetterTopic ? set_to : std::string();
  };
  EXPECT_EQ(DeadLetterTopic(d), kDefaultDeadLetterTopic);
  set_to = "Poison";
  EXPECT_EQ(DeadLetterTopic(d), "Poison");

  auto env = agg::testing::StackEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error();
  auto admin = KafkaAdmin::Connect(testing::StackTarget(env, "plaintext"));
  ASSERT_TRUE(admin) << admin.error().String();
  auto marks = (*admin)->Watermarks(std::string(kDefaultDeadLetterTopic));
  EXPECT_TRUE(marks) << "the stack has no topic " << kDefaultDeadLetterTopic;
}

}  // namespace
}  // namespace agg::mq
