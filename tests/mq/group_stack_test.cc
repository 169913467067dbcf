// The consumer as a member of a consumer group, against the local stack's broker (plaintext):
// partitions spread over the members and moved between them, every offset handed and committed,
// revocation with work still held, and the default mode on a topic of several partitions. Every
// test works on a topic and a group of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "kit/kafka_admin.h"
#include "kit/stack_env.h"
#include "metrics/metrics.h"
#include "mq/consumer.h"
#include "mq/internal/config.h"
#include "support/log_capture.h"

namespace agg::mq {
namespace {

using namespace std::chrono_literals;
using agg::testing::LogCapture;
using testing::KafkaAdmin;
using testing::KafkaTarget;
using testing::UniqueName;

constexpr auto kWait = 30s;  // bound of every wait for Kafka (a rebalance takes a few seconds)
constexpr int kTimeoutMs = 10000;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Messages a consumer's handler received, in order.
class Collector {
 public:
  Handler AsHandler() {
    return [this](Message m) -> Result<void> {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(m));
      return Ok();
    };
  }
  std::vector<Message> All() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The offsets received of `partition`, in order.
  std::vector<std::int64_t> Offsets(std::int32_t partition) const {
    std::vector<std::int64_t> out;
    for (const Message& m : All()) {
      if (m.Partition == partition) out.push_back(m.Offset);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

class GroupStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env_.ok()) << env_.error();
    target_ = testing::StackTarget(env_, "plaintext");
    auto admin = KafkaAdmin::Connect(target_);
    ASSERT_TRUE(admin) << admin.error().String();
    admin_ = std::move(admin).value();
    topic_ = UniqueName("mq-group-test");
    group_ = UniqueName("mq-group");
    char errstr[512];
    internal::ConfPtr conf(rd_kafka_conf_new());
    ASSERT_TRUE(internal::SetConf(*conf, "bootstrap.servers", target_.brokers));
    ASSERT_TRUE(internal::SetConf(*conf, "acks", "all"));
    producer_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
    ASSERT_TRUE(producer_) << errstr;
    (void)conf.release();
  }
  void TearDown() override {
    // What the consumers said, to tell a failure's story.
    if (HasFailure()) {
      for (const std::string& line : logs_.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    for (auto& c : consumers_) (void)c->Close();
    if (admin_ && created_) (void)admin_->DeleteTopic(topic_);
  }

  // The test's topic with `partitions` partitions, each with a leader.
  void CreateTopic(int partitions) {
    char errstr[256];
    rd_kafka_NewTopic_t* nt =
        rd_kafka_NewTopic_new(topic_.c_str(), partitions, 1, errstr, sizeof errstr);
    ASSERT_NE(nt, nullptr) << errstr;
    internal::QueuePtr results(rd_kafka_queue_new(producer_.get()));
    rd_kafka_CreateTopics(producer_.get(), &nt, 1, nullptr, results.get());
    rd_kafka_NewTopic_destroy(nt);
    internal::EventPtr ev(rd_kafka_queue_poll(results.get(), kTimeoutMs));
    ASSERT_TRUE(ev);
    ASSERT_EQ(rd_kafka_event_error(ev.get()), RD_KAFKA_RESP_ERR_NO_ERROR);
    size_t n = 0;
    const rd_kafka_topic_result_t** res =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev.get()), &n);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(rd_kafka_topic_result_error(res[0]), RD_KAFKA_RESP_ERR_NO_ERROR)
        << rd_kafka_topic_result_error_string(res[0]);
    created_ = true;
    internal::TopicPtr t(rd_kafka_topic_new(producer_.get(), topic_.c_str(), nullptr));
    ASSERT_TRUE(WaitFor([&] {
      const rd_kafka_metadata_t* md = nullptr;
      rd_kafka_resp_err_t err = rd_kafka_metadata(producer_.get(), 0, t.get(), &md, kTimeoutMs);
      internal::MetadataPtr owned(md);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR || md->topic_cnt != 1 ||
          md->topics[0].partition_cnt != partitions) {
        return false;
      }
      for (int i = 0; i < partitions; ++i) {
        if (md->topics[0].partitions[i].leader < 0) return false;
      }
      return true;
    })) << "the topic's partitions have no leader";
    partitions_ = partitions;
  }

  // `n` records to every partition, acknowledged before it returns.
  void Produce(int n) {
    internal::TopicPtr t(rd_kafka_topic_new(producer_.get(), topic_.c_str(), nullptr));
    for (int p = 0; p < partitions_; ++p) {
      for (int i = 0; i < n; ++i) {
        std::string value = "p" + std::to_string(p) + "-" + std::to_string(i);
        ASSERT_EQ(rd_kafka_produce(t.get(), p, RD_KAFKA_MSG_F_COPY, value.data(), value.size(), "k",
                                   1, nullptr),
                  0);
      }
    }
    ASSERT_EQ(rd_kafka_flush(producer_.get(), kTimeoutMs), RD_KAFKA_RESP_ERR_NO_ERROR);
    for (int p = 0; p < partitions_; ++p) produced_[p] += n;
  }

  // The group's committed position of every partition (-1 for none), as an outsider reads it.
  std::map<std::int32_t, std::int64_t> Committed() {
    char errstr[512];
    internal::ConfPtr conf(rd_kafka_conf_new());
    EXPECT_TRUE(internal::SetConf(*conf, "bootstrap.servers", target_.brokers));
    EXPECT_TRUE(internal::SetConf(*conf, "group.id", group_));
    internal::KafkaPtr reader(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
    EXPECT_TRUE(reader) << errstr;
    if (!reader) return {};
    (void)conf.release();
    std::map<std::int32_t, std::int64_t> out;
    internal::PartitionListPtr list(rd_kafka_topic_partition_list_new(partitions_));
    for (int p = 0; p < partitions_; ++p) {
      rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), p);
    }
    // The coordinator may still be loading the group just after it formed.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (rd_kafka_committed(reader.get(), list.get(), kTimeoutMs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
        for (int i = 0; i < list->cnt; ++i) {
          out[list->elems[i].partition] = list->elems[i].offset >= 0 ? list->elems[i].offset : -1;
        }
        return out;
      }
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "the group's committed offsets could not be read";
    return out;
  }

  Deps MakeDeps() const {
    Deps d = DefaultDeps();
    d.get_config_param = [t = target_](std::string_view name) -> Result<std::string> {
      if (name == "kafkauri") return t.brokers;
      if (name == "kafkasecuremode") return std::string("no");
      return Err::Plain("unknown parameter");
    };
    d.commit_interval = 100ms;
    return d;
  }

  // A member of the test's group, consuming into `into`. Without `manual`, every message is
  // marked done once handed.
  std::shared_ptr<Consumer> Member(Collector& into, bool manual,
                                   std::chrono::milliseconds revoke_wait = 5s) {
    std::vector<consopt> options = {JoinGroup(group_, revoke_wait), Oldest};
    if (manual) options.push_back(Manual);
    auto c = NewConsumerWith(MakeDeps(), topic_, std::move(options));
    EXPECT_TRUE(c) << c.error().String();
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->Handle(into.AsHandler()));
    consumers_.push_back(*c);
    return *c;
  }

  static std::set<std::int32_t> Held(Consumer& c) {
    std::set<std::int32_t> out;
    for (const Consumer::PartitionProgress& p : c.Partitions()) out.insert(p.partition);
    return out;
  }

  agg::testing::StackEnv env_;
  KafkaTarget target_;
  std::unique_ptr<KafkaAdmin> admin_;
  internal::KafkaPtr producer_;
  std::string topic_;
  std::string group_;
  bool created_ = false;
  int partitions_ = 0;
  std::map<std::int32_t, std::int64_t> produced_;
  std::vector<std::shared_ptr<Consumer>> consumers_;
  LogCapture logs_{"info"};
};

TEST_F(GroupStackTest, OneMemberConsumesEveryPartitionInOrderAndCommitsEach) {
  CreateTopic(3);
  Produce(10);
  Collector got;
  std::shared_ptr<Consumer> c = Member(got, /*manual=*/true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return got.All().size() == 30; })) << got.All().size();
  for (int p = 0; p < 3; ++p) {
    std::vector<std::int64_t> want(10);
    for (int i = 0; i < 10; ++i) want[i] = i;
    EXPECT_EQ(got.Offsets(p), want) << "partition " << p;
  }
  for (const Message& m : got.All()) {
    EXPECT_EQ(m.Value, "p" + std::to_string(m.Partition) + "-" + std::to_string(m.Offset));
  }
  EXPECT_EQ(Held(*c), (std::set<std::int32_t>{0, 1, 2}));
  EXPECT_FALSE(logs_.With("Partitions 0, 1, 2 of topic " + topic_ + " assigned").empty());

  // Marks done out of order: partition 1 stops below its gap, the others move to the end.
  for (const Message& m : got.All()) {
    if (m.Partition == 1 && m.Offset == 4) continue;
    c->CommitOffset(m.Partition, m.Offset);
  }
  const std::map<std::int32_t, std::int64_t> want = {{0, 10}, {1, 4}, {2, 10}};
  EXPECT_TRUE(WaitFor([&] { return Committed() == want; }));
  c->CommitOffset(1, 4);
  EXPECT_TRUE(WaitFor([&] { return Committed()[1] == 10; }));
}

TEST_F(GroupStackTest, PartitionsMoveBetweenMembersWithNoOffsetLostOrReordered) {
  CreateTopic(4);
  Collector a_got, b_got, c_got;
  std::shared_ptr<Consumer> a = Member(a_got, /*manual=*/false);
  std::shared_ptr<Consumer> b = Member(b_got, /*manual=*/false);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitFor([&] {
    const auto ha = Held(*a), hb = Held(*b);
    return ha.size() == 2 && hb.size() == 2;
  })) << "two members should hold two partitions each";
  Produce(20);

  // A third member joins: partitions move to it.
  std::shared_ptr<Consumer> c = Member(c_got, /*manual=*/false);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([&] { return !Held(*c).empty(); }));
  Produce(20);

  // The first member leaves: its partitions move to the others.
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(WaitFor([&] { return Held(*b).size() + Held(*c).size() == 4; }));
  Produce(20);

  // Every offset of every partition reached some member, each member saw each partition's
  // offsets in increasing order, and the group's positions reach the end.
  for (int p = 0; p < 4; ++p) {
    std::set<std::int64_t> seen;
    ASSERT_TRUE(WaitFor([&] {
      seen.clear();
      for (Collector* got : {&a_got, &b_got, &c_got}) {
        for (std::int64_t o : got->Offsets(p)) seen.insert(o);
      }
      return static_cast<std::int64_t>(seen.size()) == produced_[p];
    })) << "partition "
        << p << ": " << seen.size() << " of " << produced_[p];
    for (Collector* got : {&a_got, &b_got, &c_got}) {
      const std::vector<std::int64_t> offsets = got->Offsets(p);
      EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end())) << "partition " << p;
    }
  }
  const std::map<std::int32_t, std::int64_t> end = {{0, 60}, {1, 60}, {2, 60}, {3, 60}};
  EXPECT_TRUE(WaitFor([&] { return Committed() == end; }));
}

// A member holds messages of both partitions undone when a second member joins and takes one.
class RevocationTest : public GroupStackTest {
 protected:
  // Starts the first member (manual marks), lets it take offsets 0..4 of both partitions and
  // marks 0..2 done.
  void StartHolding(std::chrono::milliseconds revoke_wait) {
    CreateTopic(2);
    Produce(5);
    first_ = Member(first_got_, /*manual=*/true, revoke_wait);
    ASSERT_TRUE(first_);
    ASSERT_TRUE(WaitFor([&] { return first_got_.All().size() == 10; }));
    for (const Message& m : first_got_.All()) {
      if (m.Offset <= 2) first_->CommitOffset(m.Partition, m.Offset);
    }
    const std::map<std::int32_t, std::int64_t> want = {{0, 3}, {1, 3}};
    ASSERT_TRUE(WaitFor([&] { return Committed() == want; }));
  }

  // The second member joins; returns the partition the first one gives up, as it logs it.
  std::int32_t Join() {
    second_ = Member(second_got_, /*manual=*/true);
    EXPECT_TRUE(second_);
    if (!second_) return -1;
    const std::string said = " of topic " + topic_ + " revoked";
    EXPECT_TRUE(WaitFor([&] { return !logs_.With(said).empty(); }));
    EXPECT_TRUE(WaitFor([&] { return !Held(*second_).empty(); }));
    const std::vector<std::string> lines = logs_.With(said);
    if (lines.empty()) return -1;
    const std::size_t at = lines.front().find("Partitions ");
    return at == std::string::npos ? -1 : lines.front()[at + 11] - '0';
  }

  // How often `offset` of `partition` was handed, by either member.
  int Handed(std::int32_t partition, std::int64_t offset) const {
    int n = 0;
    for (const Collector* got : {&first_got_, &second_got_}) {
      const std::vector<std::int64_t> offsets = got->Offsets(partition);
      n += static_cast<int>(std::count(offsets.begin(), offsets.end(), offset));
    }
    return n;
  }

  std::shared_ptr<Consumer> first_, second_;
  Collector first_got_, second_got_;
};

TEST_F(RevocationTest, WorkDoneDuringTheWaitIsCommittedBeforeThePartitionGoes) {
  ASSERT_NO_FATAL_FAILURE(StartHolding(kWait));
  std::thread finisher([&] {
    // Once the revocation waits, the held work finishes.
    if (!WaitFor([&] { return !logs_.With(topic_ + " revoked").empty(); })) return;
    for (const Message& m : first_got_.All()) {
      if (m.Offset > 2) first_->CommitOffset(m.Partition, m.Offset);
    }
  });
  const std::int32_t moved = Join();
  finisher.join();
  ASSERT_GE(moved, 0);
  // The next owner starts after everything done: nothing of the partition is handed again.
  EXPECT_EQ(Committed()[moved], 5);
  Produce(1);
  ASSERT_TRUE(WaitFor([&] { return Handed(moved, 5) == 1; }));
  for (std::int64_t o = 0; o < 5; ++o) EXPECT_EQ(Handed(moved, o), 1) << "offset " << o;
  EXPECT_TRUE(logs_.With("not finished within").empty());
}

TEST_F(RevocationTest, UnfinishedWorkGoesToTheNewOwnerAndALateMarkWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartHolding(1s));
  const std::int32_t moved = Join();
  ASSERT_GE(moved, 0);
  EXPECT_FALSE(logs_.With("2 events of partitions " + std::to_string(moved)).empty());
  // Offsets 3 and 4 were never done: they are handed again, to the partition's next owner.
  ASSERT_TRUE(WaitFor([&] { return Handed(moved, 3) == 2 && Handed(moved, 4) == 2; }));
  EXPECT_EQ(Committed()[moved], 3);

  // The first member's work finishes late: while it no longer holds the partition, nothing of
  // that may reach the partition's position, neither now nor at its last commit when it closes.
  if (!Held(*first_).contains(moved)) {
    EXPECT_TRUE(first_->Abandoned(moved));
    for (const Message& m : first_got_.All()) {
      if (m.Partition == moved && m.Offset > 2) first_->CommitOffset(m.Partition, m.Offset);
    }
    ASSERT_TRUE(first_->Close());
    EXPECT_EQ(Committed()[moved], 3);
  }
}

// The default mode reads partition 0 alone, and says what it leaves unread.
TEST_F(GroupStackTest, DefaultModeOnSeveralPartitionsWarnsAndCountsTheUnread) {
  CreateTopic(3);
  Produce(2);
  Collector got;
  auto made = NewConsumerWith(MakeDeps(), topic_, {ManageOffset(group_), Manual, Oldest});
  ASSERT_TRUE(made) << made.error().String();
  std::shared_ptr<Consumer> c = *made;
  consumers_.push_back(c);
  ASSERT_TRUE(c->Handle(got.AsHandler()));
  ASSERT_TRUE(WaitFor([&] { return got.All().size() == 2; }));
  for (const Message& m : got.All()) EXPECT_EQ(m.Partition, 0);
  EXPECT_EQ(c->unread_partitions(), 2);
  EXPECT_FALSE(logs_
                   .With("Topic " + topic_ +
                         " has 3 partitions; this instance reads only partition 0 and never "
                         "reads partitions 1, 2 (set AGGREGATOR_CONSUMER_MODE=group)")
                   .empty());
  EXPECT_NE(metrics::Scrape().find("\naggregator_unread_partitions 2\n"), std::string::npos);
  const std::vector<Consumer::PartitionProgress> held = c->Partitions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].partition, 0);
}

}  // namespace
}  // namespace agg::mq
