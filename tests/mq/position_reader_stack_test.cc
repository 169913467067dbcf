// The group's position read from the stack's Kafka broker while no consumer runs, over
// plaintext and TLS: what the reader reads, and what a scrape then shows as the lag. Every test
// works on a topic and a group of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/channel.h"
#include "kit/kafka_admin.h"
#include "kit/stack_env.h"
#include "metrics/metrics.h"
#include "mq/consumer.h"
#include "mq/position_reader.h"
#include "service/health.h"

namespace agg::mq {
namespace {

using namespace std::chrono_literals;
using testing::KafkaAdmin;
using testing::KafkaTarget;
using testing::UniqueName;

// Every polling loop and channel wait gives up after 20 s, so a broken broker fails a test instead
// of hanging it.
constexpr auto kWait = 20s;  // bound of every wait for Kafka

// Takes the first scrape line that begins with `name` plus a space and parses the number after it.
// The leading newline keeps longer names that end in `name` from matching. Returns nullopt when no
// such line exists.
std::optional<double> Sample(const std::string& scrape, const std::string& name) {
  const std::string line = "\n" + name + " ";
  const std::size_t at = scrape.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(scrape.c_str() + at + line.size(), nullptr);
}

class PositionReaderStackTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs per test. It connects to the broker chosen by the parameter ("plaintext" or "tls") and
  // creates a fresh topic. Any failed ASSERT here ends the test before its body. The group name is
  // only generated, and the group exists once something commits for it.
  void SetUp() override {
    const auto env = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env.ok()) << env.error();
    target_ = testing::StackTarget(env, GetParam());
    auto admin = KafkaAdmin::Connect(target_);
    ASSERT_TRUE(admin) << admin.error().String();
    admin_ = std::move(admin).value();
    topic_ = UniqueName("position-test");
    group_ = UniqueName("position-group");
    ASSERT_TRUE(admin_->CreateTopic(topic_)) << topic_;
  }
  // admin_ stays null if SetUp stopped before connecting. A failed delete is ignored.
  void TearDown() override {
    if (admin_) (void)admin_->DeleteTopic(topic_);
  }

  Deps MakeDeps() const {
    Deps d = DefaultDeps();
    // The reader and consumer look up their broker list and secure mode through this lookup. Any
    // other parameter name yields an error.
    d.get_config_param = [t = target_](std::string_view name) -> Result<std::string> {
      if (name == "kafkauri") return t.brokers;
      if (name == "kafkasecuremode") return std::string(t.tls ? "yes" : "no");
      return Err::Plain("unknown parameter");
    };
    d.init_tls = [t = target_](TlsStep&) -> Result<TlsPem> { return *t.tls; };
    return d;
  }

  KafkaTarget target_;
  std::unique_ptr<KafkaAdmin> admin_;
  std::string topic_;
  std::string group_;
};

// Trace of the test. After 5 messages and no commit, the high watermark is 5 and the committed
// offset reads as 0, the oldest. After committing 2 and producing 3 more, they read 8 and 2. The
// second reading's time is not earlier than the first.
TEST_P(PositionReaderStackTest, ReadsTheWatermarkAndTheGroupsCommittedOffset) {
  PositionReader reader(MakeDeps(), topic_, group_);
  ASSERT_TRUE(admin_->ProduceN(topic_, 5));
  // The group has committed nothing: a consumer of it would start at the oldest offset.
  Result<PositionReader::Position> fresh = reader.ReadNow();
  ASSERT_TRUE(fresh) << fresh.error().String();
  EXPECT_EQ(fresh->high_watermark, 5);
  EXPECT_EQ(fresh->committed, 0);

  ASSERT_TRUE(admin_->SetCommitted(group_, topic_, 2));
  ASSERT_TRUE(admin_->ProduceN(topic_, 3));
  Result<PositionReader::Position> later = reader.ReadNow();
  ASSERT_TRUE(later) << later.error().String();
  EXPECT_EQ(later->high_watermark, 8);
  EXPECT_EQ(later->committed, 2);
  EXPECT_GE(later->read_at, fresh->read_at);
}

TEST_P(PositionReaderStackTest, WithConsumptionOffTheScrapedLagFollowsWhatIsPublished) {
  metrics::WatchdogSwitched(false);
  auto live = std::make_shared<service::LiveState>(
      std::make_shared<PositionReader>(MakeDeps(), topic_, group_, PositionReader::Options{0ms}));
  // Each scrape now runs CollectLive on the shared state. It stays registered until the
  // RemoveCollector call at the end.
  const int collector = metrics::AddCollector([live] { service::CollectLive(*live); });
  ASSERT_TRUE(admin_->SetCommitted(group_, topic_, 0));

  // Each scrape shows the last reading and asks for the next: bounded polling until it shows.
  const auto lag_reaches = [](double want) {
    std::optional<double> lag;
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      lag = Sample(metrics::Scrape(), "aggregator_consumer_lag");
      if (lag == want) return true;
    }
    // -1 in the message means no lag sample was ever found.
    ADD_FAILURE() << "lag " << lag.value_or(-1) << ", want " << want;
    return false;
  };
  ASSERT_TRUE(admin_->ProduceN(topic_, 6));
  // Committed offset is 0, so the expected lag is the count published: 6, then 6 + 4 = 10.
  EXPECT_TRUE(lag_reaches(6));
  ASSERT_TRUE(admin_->ProduceN(topic_, 4));
  EXPECT_TRUE(lag_reaches(10));
  EXPECT_EQ(Sample(metrics::Scrape(), "aggregator_committed_offset"), 0);
  // An age under 20 s shows the reading behind the scrape was taken during this test.
  EXPECT_LT(Sample(metrics::Scrape(), "aggregator_consumer_position_age_seconds").value_or(-1),
            kWait.count())
      << "read from the broker, not left from before";
  metrics::RemoveCollector(collector);
}

TEST_P(PositionReaderStackTest, MessagesCarryTheirKafkaTimestamp) {
  // One second of slack on each side covers clock differences and the millisecond rounding of the
  // timestamp.
  const auto before = std::chrono::system_clock::now() - 1s;
  ASSERT_TRUE(admin_->ProduceN(topic_, 1));
  const auto after = std::chrono::system_clock::now() + 1s;
  // Starts from the oldest offset so the message produced before subscribing is delivered.
  auto consumer = NewConsumerWith(MakeDeps(), topic_, {Oldest});
  ASSERT_TRUE(consumer) << consumer.error().String();
  Channel<Message> got;
  ASSERT_TRUE((*consumer)->Handle([&got](Message m) -> Result<void> {
    got.Send(std::move(m));
    return Ok();
  }));
  // The consumer is closed before the assertion, so it is closed even when no message arrived
  // within the bound.
  std::optional<Message> m = got.ReceiveFor(kWait);
  (void)(*consumer)->Close();
  ASSERT_TRUE(m);
  // Converts to milliseconds since the epoch, the unit the Timestamp field is compared in.
  const auto ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(m->Timestamp, ms(before));
  EXPECT_LE(m->Timestamp, ms(after));
}

// Names the instances after the parameter, so test names end in /plaintext or /tls.
INSTANTIATE_TEST_SUITE_P(Brokers, PositionReaderStackTest, ::testing::Values("plaintext", "tls"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// No broker answers: the reading fails within its time-out, and Latest, which never waits for
// it, has nothing to show.
TEST(PositionReader, AnUnreachableBrokerFailsTheReadingAndLatestShowsNothing) {
  // Nothing is expected to listen on loopback port 1. Every other parameter answers "no", which
  // keeps the connection plaintext.
  Deps d = DefaultDeps();
  d.get_config_param = [](std::string_view name) -> Result<std::string> {
    if (name == "kafkauri") return std::string("127.0.0.1:1");
    return std::string("no");
  };
  PositionReader reader(d, "InsightsEvents", "aggregator", PositionReader::Options{0ms, 1s});
  EXPECT_FALSE(reader.ReadNow());
  // Latest never waits for a reading, and none has succeeded, so it has nothing to show.
  EXPECT_FALSE(reader.Latest());
}

}  // namespace
}  // namespace agg::mq
