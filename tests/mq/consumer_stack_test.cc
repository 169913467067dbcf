// The consumer against the local stack's Kafka broker, over plaintext and over TLS with the
// test client certificate. Every test works on a topic and a group of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "kit/kafka_admin.h"
#include "kit/stack_env.h"
#include "mq/consumer.h"
#include "mq/internal/config.h"
#include "support/log_capture.h"
#include "support/tls_refusal_server.h"

namespace agg::mq {
namespace {

using namespace std::chrono_literals;
using agg::testing::LogCapture;
using testing::GroupOffset;
using testing::KafkaAdmin;
using testing::KafkaTarget;
using testing::Record;
using testing::UniqueName;

constexpr auto kWait = 20s;  // bound of every wait for Kafka

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Messages the handler received, in order.
class Collector {
 public:
  Handler AsHandler() {
    return [this](Message m) -> Result<void> {
      messages_.Send(std::move(m));
      return Ok();
    };
  }
  // The next message, or nullopt after kWait.
  std::optional<Message> Next() { return messages_.ReceiveFor(kWait); }
  std::vector<Message> Take(int n) {
    std::vector<Message> out;
    for (int i = 0; i < n; ++i) {
      std::optional<Message> m = Next();
      if (!m) break;
      out.push_back(std::move(*m));
    }
    return out;
  }
  std::size_t pending() const { return messages_.size(); }

 private:
  Channel<Message> messages_;
};

class ConsumerStackTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    env_ = agg::testing::StackEnv::Load();
    ASSERT_TRUE(env_.ok()) << env_.error();
    target_ = testing::StackTarget(env_, GetParam());
    auto admin = KafkaAdmin::Connect(target_);
    ASSERT_TRUE(admin) << admin.error().String();
    admin_ = std::move(admin).value();
    topic_ = UniqueName("mq-test");
    group_ = UniqueName("mq-group");
    ASSERT_TRUE(admin_->CreateTopic(topic_)) << topic_;
  }
  void TearDown() override {
    if (admin_) (void)admin_->DeleteTopic(topic_);
  }

  // The service's dependencies pointed at the stack, with short commit periods.
  Deps MakeDeps() const {
    Deps d = DefaultDeps();
    d.get_config_param = [t = target_](std::string_view name) -> Result<std::string> {
      if (name == "kafkauri") return t.brokers;
      if (name == "kafkasecuremode") return std::string(t.tls ? "yes" : "no");
      return Err::Plain("unknown parameter");
    };
    d.init_tls = [t = target_](TlsStep&) -> Result<TlsPem> { return *t.tls; };
    d.commit_interval = 100ms;
    return d;
  }

  std::shared_ptr<Consumer> MustConsumer(std::vector<consopt> options) {
    auto c = NewConsumerWith(MakeDeps(), topic_, std::move(options));
    EXPECT_TRUE(c) << c.error().String();
    return c ? *c : nullptr;
  }
  std::shared_ptr<Consumer> ServiceConsumer() {
    return MustConsumer({ManageOffset(group_), Manual, Oldest});
  }

  GroupOffset Committed() {
    auto g = admin_->Committed(group_, topic_);
    EXPECT_TRUE(g) << g.error().String();
    return g ? *g : GroupOffset{-100, ""};
  }
  // Waits (bounded) until the group's committed offset is `want`.
  bool WaitCommitted(std::int64_t want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Committed().offset == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Produce(int n, std::size_t size = 0) { ASSERT_TRUE(admin_->ProduceN(topic_, n, size)); }

  agg::testing::StackEnv env_;
  KafkaTarget target_;
  std::unique_ptr<KafkaAdmin> admin_;
  std::string topic_;
  std::string group_;
  LogCapture logs_;
};

TEST_P(ConsumerStackTest, NewGroupStartsAtOldestAndLaterConsumersResumeWhereItCommitted) {
  Produce(5);
  std::shared_ptr<Consumer> c = ServiceConsumer();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset(), -1);
  EXPECT_EQ(logs_.Count("Next offset to consume : -1"), 1);
  EXPECT_EQ(c->Handle(nullptr).error().String(), "Empty Message Handler");

  Collector got;
  ASSERT_TRUE(c->Handle(got.AsHandler()));
  EXPECT_EQ(logs_.Count("oldest setting enabled: setting offset to -2"), 1);
  std::vector<Message> first = got.Take(5);
  ASSERT_EQ(first.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(first[i].Offset, i);
    EXPECT_EQ(first[i].Value, "v" + std::to_string(i));
    EXPECT_EQ(first[i].Key, "k");
    EXPECT_EQ(first[i].Topic, topic_);
  }
  for (int i = 0; i < 5; ++i) c->CommitOffset(i);
  ASSERT_TRUE(WaitCommitted(5)) << "committed by the periodic commit";
  EXPECT_EQ(Committed().metadata, "Next Offset to consume");

  // 5 done, 6 still in flight when the consumer closes.
  Produce(2);
  ASSERT_EQ(got.Take(2).size(), 2u);
  c->CommitOffset(5);
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(Committed().offset, 6) << "the last commit happens in Close";
  EXPECT_EQ(logs_.Count("channel closed"), 1);

  logs_.Clear();
  std::shared_ptr<Consumer> next = ServiceConsumer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->offset(), 6);
  EXPECT_EQ(logs_.Count("Next offset to consume Next Offset to consume: 6"), 1);
  Collector again;
  ASSERT_TRUE(next->Handle(again.AsHandler()));
  EXPECT_EQ(logs_.Count("oldest setting enabled"), 0);
  std::optional<Message> m = again.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Offset, 6) << "the message in flight at Close comes again";
  ASSERT_TRUE(next->Close());
}

TEST_P(ConsumerStackTest, PositionWaitsForTheLowestMessageInFlight) {
  Produce(10);
  std::shared_ptr<Consumer> c = ServiceConsumer();
  ASSERT_TRUE(c);
  Collector got;
  ASSERT_TRUE(c->Handle(got.AsHandler()));
  ASSERT_EQ(got.Take(10).size(), 10u);

  for (int i = 5; i <= 9; ++i) c->CommitOffset(i);
  ASSERT_TRUE(WaitCommitted(0));
  std::this_thread::sleep_for(300ms);  // three commit periods
  EXPECT_EQ(Committed().offset, 0) << "5-9 done, 0-4 not";

  for (int i = 0; i <= 2; ++i) c->CommitOffset(i);
  ASSERT_TRUE(WaitCommitted(3));

  c->CommitOffset(1);
  EXPECT_EQ(c->offset(), 1);
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(Committed().offset, 3) << "a smaller offset never moves the position back";

  // 3 and 4 were never done: the next consumer gets them again.
  std::shared_ptr<Consumer> next = ServiceConsumer();
  ASSERT_TRUE(next);
  Collector again;
  ASSERT_TRUE(next->Handle(again.AsHandler()));
  std::optional<Message> m = again.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Offset, 3);
  ASSERT_TRUE(next->Close());
}

TEST_P(ConsumerStackTest, StartOffsetOutsideTheHeldRangeStartsAtTheOldestHeld) {
  struct Case {
    const char* name;
    std::int64_t committed;
    std::int64_t delete_before;  // 0: delete nothing
    std::int64_t want_first;     // the first offset handed, and offset() once consuming
    const char* want_warning;
  };
  const Case cases[] = {
      {"above the newest (topic recreated)", 120, 0, 0,
       "Stored position 120 is outside the offsets Kafka holds [0, 10]: starting at the oldest "
       "held offset 0"},
      {"below the oldest (records deleted by retention)", 3, 8, 8,
       "Stored position 3 is outside the offsets Kafka holds [8, 10]: starting at the oldest "
       "held offset 8"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    topic_ = UniqueName("mq-test");
    group_ = UniqueName("mq-group");
    auto created = admin_->CreateTopic(topic_);
    ASSERT_TRUE(created) << created.error().String();
    Produce(10);
    if (tc.delete_before > 0) {
      ASSERT_TRUE(admin_->DeleteRecordsBefore(topic_, tc.delete_before));
    }
    const Result<void> set = admin_->SetCommitted(group_, topic_, tc.committed);
    ASSERT_TRUE(set) << set.error().String();

    std::shared_ptr<Consumer> c = ServiceConsumer();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->offset(), tc.committed);
    Collector got;
    ASSERT_TRUE(c->Handle(got.AsHandler()));
    EXPECT_EQ(c->offset(), tc.want_first);
    const std::vector<std::string> jumps = logs_.With(tc.want_warning);
    ASSERT_EQ(jumps.size(), 1u);
    EXPECT_NE(jumps[0].find("level=\"warning\""), std::string::npos) << jumps[0];
    // Every message Kafka still holds is handed, in order, none skipped.
    for (std::int64_t want = tc.want_first; want < 10; ++want) {
      std::optional<Message> m = got.Next();
      ASSERT_TRUE(m) << "offset " << want;
      EXPECT_EQ(m->Offset, want);
    }
    ASSERT_TRUE(c->Close());
    (void)admin_->DeleteTopic(topic_);
  }
}

TEST_P(ConsumerStackTest, CloseWhileTheLoopWaits) {
  const Result<void> set = admin_->SetCommitted(group_, topic_, 0);
  ASSERT_TRUE(set) << set.error().String();
  std::shared_ptr<Consumer> c = ServiceConsumer();
  ASSERT_TRUE(c);
  std::atomic<int> calls{0};
  ASSERT_TRUE(c->Handle([&](Message) -> Result<void> {
    ++calls;
    return Ok();
  }));
  EXPECT_FALSE(c->Handle([](Message) -> Result<void> { return Ok(); })) << "one loop per consumer";
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(logs_.Count("channel closed"), 1);
  EXPECT_EQ(logs_.Count("Partition consumer message channel closed.\\n"), 1);

  // After Close: nothing recorded, nothing committed, nothing started.
  c->CommitOffset(41);
  EXPECT_EQ(c->offset(), 41);
  EXPECT_TRUE(c->Close());
  EXPECT_FALSE(c->Handle([](Message) -> Result<void> { return Ok(); }));
  Produce(1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Committed().offset, 0);
  EXPECT_EQ(logs_.Count("channel closed"), 1);
}

// A topic the cluster does not have cannot be consumed: Handle fails and starts no loop.
TEST_P(ConsumerStackTest, HandleFailsForATopicTheClusterLacks) {
  auto made = NewConsumerWith(MakeDeps(), UniqueName("mq-missing"), {ManageOffset(group_), Oldest});
  ASSERT_TRUE(made) << made.error().String();
  Collector got;
  EXPECT_FALSE((*made)->Handle(got.AsHandler()));
  ASSERT_TRUE((*made)->Close());
  EXPECT_EQ(logs_.Count("channel closed"), 0) << "no loop was started";
}

// Close waits for the handler call in progress before it releases the client, and the message
// being handled stays uncommitted.
TEST_P(ConsumerStackTest, CloseWaitsForTheHandlerInProgress) {
  Produce(1);
  std::shared_ptr<Consumer> c = ServiceConsumer();
  ASSERT_TRUE(c);
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(c->Handle([&](Message) -> Result<void> {
    entered.count_down();
    released.wait();
    return Ok();
  }));
  entered.wait();
  auto closing = std::async(std::launch::async, [&] { return c->Close(); });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(closing.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(Committed().offset, 0);
}

// Without Manual the loop marks a message done when the handler succeeds; a failed one holds
// the position and the loop goes on.
TEST_P(ConsumerStackTest, HandlerFailureIsLoggedAndHoldsThePosition) {
  Produce(10);
  std::shared_ptr<Consumer> c = MustConsumer({ManageOffset(group_), Oldest});
  ASSERT_TRUE(c);
  Collector got;
  Handler collect = got.AsHandler();
  ASSERT_TRUE(c->Handle([&](Message m) -> Result<void> {
    const bool fail = m.Offset == 7;
    (void)collect(std::move(m));
    if (fail) return Err::Plain("cannot store it");
    return Ok();
  }));
  std::vector<Message> all = got.Take(10);
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.back().Offset, 9) << "the loop went on after the failure";
  ASSERT_TRUE(WaitCommitted(7));
  EXPECT_EQ(c->offset(), 9);
  EXPECT_EQ(logs_.Count("error in topic " + topic_ + " handler\\n"), 1);
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(Committed().offset, 7);
}

TEST_P(ConsumerStackTest, OddKeysAndValuesAreHandedOverAsTheyAre) {
  const std::string big(4 << 20, 'x');
  const std::string binary("a\0b\xff", 4);
  const std::vector<Record> records = {
      {std::nullopt, "null key"}, {"", ""}, {"k", std::nullopt}, {"k", big}, {binary, binary},
  };
  ASSERT_TRUE(admin_->Produce(topic_, records));
  std::shared_ptr<Consumer> c = ServiceConsumer();
  ASSERT_TRUE(c);
  Collector got;
  ASSERT_TRUE(c->Handle(got.AsHandler()));
  std::vector<Message> all = got.Take(5);
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].Key, records[i].key.value_or(""));
    EXPECT_EQ(all[i].Value, records[i].value.value_or(""));
    // Room after the value for a reader of wide blocks, kept through the moves to here.
    EXPECT_GE(all[i].Value.capacity() - all[i].Value.size(), kValuePadding);
  }
  ASSERT_TRUE(c->Close());
}

// Workers mark messages done in any order while the owner closes the consumer: the committed
// position never passes a message that was not marked done.
TEST_P(ConsumerStackTest, ConcurrentCommitsAndCloseNeverPassAnUnfinishedMessage) {
  constexpr int kMessages = 3000;
  Produce(kMessages);
  std::shared_ptr<Consumer> c = ServiceConsumer();
  ASSERT_TRUE(c);
  Channel<std::int64_t> work;
  ASSERT_TRUE(c->Handle([&](Message m) -> Result<void> {
    work.Send(m.Offset);
    return Ok();
  }));

  std::mutex done_mu;
  std::set<std::int64_t> done;
  std::atomic<int> taken{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(w);
      while (std::optional<std::int64_t> o = work.ReceiveFor(kWait)) {
        ++taken;
        if (rng() % 50 == 0) continue;  // this one "failed"
        {
          std::lock_guard lock(done_mu);
          done.insert(*o);
        }
        c->CommitOffset(*o);
      }
    });
  }
  for (int i = 0; i < 2000 && taken.load() < kMessages / 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(c->Close());
  work.Close();
  workers.clear();

  const std::int64_t committed = Committed().offset;
  EXPECT_GE(committed, 0);
  std::lock_guard lock(done_mu);
  for (std::int64_t o = 0; o < committed; ++o) {
    ASSERT_TRUE(done.count(o)) << "committed " << committed << " passes unfinished " << o;
  }
}

// The topic disappears while the loop waits: the client's errors are logged and consumption
// goes on; once the topic is back, its first message is handed over, not skipped.
TEST_P(ConsumerStackTest, KafkaErrorsAreLoggedAndConsumptionGoesOn) {
  Produce(2);
  std::shared_ptr<Consumer> c = ServiceConsumer();
  ASSERT_TRUE(c);
  Collector got;
  ASSERT_TRUE(c->Handle(got.AsHandler()));
  ASSERT_EQ(got.Take(2).size(), 2u);

  ASSERT_TRUE(admin_->DeleteTopic(topic_));
  const std::string line = "Partition consumer error in topic " + topic_ + ", ";
  for (int i = 0; i < 200 && logs_.Count(line) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(logs_.Count(line), 1);

  ASSERT_TRUE(admin_->CreateTopic(topic_));
  Produce(1);
  std::optional<Message> m = got.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Offset, 0);
  EXPECT_EQ(m->Value, "v0");
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(logs_.Count("channel closed"), 1);
}

// The service's own call, with its real dependencies: no configuration store (ZK_URI unset),
// so the settings come from KAFKA_URI and KAFKA_SECURE_MODE, and in secure mode the certificate
// files under the working directory.
TEST_P(ConsumerStackTest, ServiceCallWithItsRealDependencies) {
  Produce(3);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ::unsetenv("ZK_URI");
  ::setenv("KAFKA_URI", target_.brokers.c_str(), 1);
  ::setenv("KAFKA_SECURE_MODE", target_.tls ? "Yes" : "NO", 1);
  ASSERT_EQ(::chdir(env_.Get("STACK_CERTS_WORKDIR").c_str()), 0);
  auto made = NewConsumer(topic_, ManageOffset(group_), Manual, Oldest);
  ASSERT_EQ(::chdir(cwd), 0);
  ::unsetenv("KAFKA_URI");
  ::unsetenv("KAFKA_SECURE_MODE");
  ASSERT_TRUE(made) << made.error().String();
  std::shared_ptr<Consumer> c = *made;
  EXPECT_TRUE(c->manualCommit());
  EXPECT_TRUE(c->fromBegining());
  Collector got;
  ASSERT_TRUE(c->Handle(got.AsHandler()));
  std::vector<Message> all = got.Take(3);
  ASSERT_EQ(all.size(), 3u);
  for (const Message& m : all) c->CommitOffset(m.Offset);
  ASSERT_TRUE(c->Close());
  EXPECT_EQ(Committed().offset, 3);
}

// Kafka refuses commits without membership while the group has live members. Close still takes
// everything down and reports the failed commit; nothing is left running.
TEST_P(ConsumerStackTest, CloseTakesEverythingDownEvenWhenTheLastCommitFails) {
  Produce(2);
  // A member of the group, subscribed to the topic.
  Result<internal::ConfPtr> conf = internal::ClientConf(
      "member", {target_.brokers, target_.tls.has_value()}, target_.tls ? &*target_.tls : nullptr);
  ASSERT_TRUE(conf);
  ASSERT_TRUE(internal::SetConf(**conf, "group.id", group_));
  char errstr[512];
  internal::KafkaPtr member(rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr));
  ASSERT_TRUE(member) << errstr;
  (void)conf->release();
  rd_kafka_poll_set_consumer(member.get());
  internal::PartitionListPtr topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), topic_.c_str(), RD_KAFKA_PARTITION_UA);
  ASSERT_EQ(rd_kafka_subscribe(member.get(), topics.get()), RD_KAFKA_RESP_ERR_NO_ERROR);
  bool assigned = false;
  for (int i = 0; i < 200 && !assigned; ++i) {
    internal::MessagePtr m(rd_kafka_consumer_poll(member.get(), 100));
    rd_kafka_topic_partition_list_t* a = nullptr;
    if (rd_kafka_assignment(member.get(), &a) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      internal::PartitionListPtr owned(a);
      assigned = a->cnt > 0;
    }
  }
  ASSERT_TRUE(assigned) << "the member never joined";

  Deps d = MakeDeps();
  d.request_timeout = 3s;
  auto made = NewConsumerWith(d, topic_, {ManageOffset(group_), Manual, Oldest});
  ASSERT_TRUE(made) << made.error().String();
  std::shared_ptr<Consumer> c = *made;
  Collector got;
  ASSERT_TRUE(c->Handle(got.AsHandler()));
  ASSERT_EQ(got.Take(2).size(), 2u);
  c->CommitOffset(0);
  c->CommitOffset(1);

  Result<void> closed = c->Close();
  EXPECT_FALSE(closed);
  EXPECT_EQ(logs_.Count("Partition consumer message channel closed"), 1)
      << "the loop ended although the commit failed";
  EXPECT_GE(logs_.Count("Error while committing offset for topic " + topic_), 1);
  c->CommitOffset(2);
  EXPECT_TRUE(c->Close()) << "nothing is left to close";
  rd_kafka_consumer_close(member.get());
}

INSTANTIATE_TEST_SUITE_P(Brokers, ConsumerStackTest, ::testing::Values("plaintext", "tls"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// The broker's certificate must lead to a trusted root: with a foreign CA, or none at all, no
// client is made.
TEST(ConsumerTls, BrokerCertificateMustBeTrusted) {
  LogCapture logs;
  const auto env = agg::testing::StackEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error();
  KafkaTarget tls = testing::StackTarget(env, "tls");
  struct Case {
    const char* name;
    std::string ca;
  };
  const Case cases[] = {
      {"a foreign CA", ReadFile(env.Pki("rogue-ca.crt"))},
      {"no CA certificate at all", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Deps d = DefaultDeps();
    d.get_config_param = [&](std::string_view name) -> Result<std::string> {
      return std::string(name == "kafkauri" ? tls.brokers : "yes");
    };
    TlsPem pem = *tls.tls;
    pem.ca = tc.ca;
    d.init_tls = [pem](TlsStep&) -> Result<TlsPem> { return pem; };
    d.create_attempts = 1;
    d.metadata_retry_backoff = 400ms;
    d.pause = [](std::chrono::milliseconds) {};
    auto c = NewConsumerWith(d, UniqueName("mq-test"), {});
    EXPECT_FALSE(c);
    EXPECT_EQ(logs.Count("Error while initializing new Kafka client"), 1);
    logs.Clear();
  }
}

// Each way a broker can fail verification, or refuse the client, is logged with a line that
// names the broker and the reason, and no client is made. The client material is the stack's
// good one.
TEST(ConsumerTls, RefusedBrokersAreNamedWithTheReason) {
  LogCapture logs;
  const auto env = agg::testing::StackEnv::Load();
  ASSERT_TRUE(env.ok()) << env.error();
  const TlsPem pem = *testing::StackTarget(env, "tls").tls;
  struct Case {
    const char* name;
    testsupport::RefusalServer::Options server;
    const char* want;  // the reason, in the client's log line
  };
  const Case cases[] = {
      {"certificate for another host name",
       {env.Pki("wrong-host.crt"), env.Pki("wrong-host.key"), ""},
       "hostname mismatch"},
      {"certificate from a foreign CA",
       {env.Pki("rogue-server.crt"), env.Pki("rogue-server.key"), ""},
       "unable to get local issuer certificate"},
      {"expired certificate",
       {env.Pki("expired.crt"), env.Pki("expired.key"), ""},
       "certificate has expired"},
      {"client certificate asked for that the service does not have",
       {env.Pki("server.crt"), env.Pki("server.key"), env.Pki("rogue-ca.crt")},
       "alert unknown ca"},
      // The client offers no cipher suite a TLS 1.1 server could choose (the TLS 1.2 floor),
      // so the server gives up on the suites before it gets to the version.
      {"server offering nothing newer than TLS 1.1",
       {env.Pki("server.crt"), env.Pki("server.key"), "", true},
       "alert handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = testsupport::RefusalServer::Start(c.server, why);
    ASSERT_TRUE(server) << why;
    Deps d = DefaultDeps();
    d.get_config_param = [&](std::string_view name) -> Result<std::string> {
      return std::string(name == "kafkauri" ? server->address() : "yes");
    };
    d.init_tls = [pem](TlsStep&) -> Result<TlsPem> { return pem; };
    d.create_attempts = 1;
    d.metadata_retry_backoff = 400ms;
    d.pause = [](std::chrono::milliseconds) {};
    auto consumer = NewConsumerWith(d, UniqueName("mq-test"), {});
    EXPECT_FALSE(consumer);
    const std::vector<std::string> named = logs.With(server->address());
    ASSERT_FALSE(named.empty()) << "no line names the broker";
    bool reason = false;
    for (const std::string& line : named) reason = reason || line.find(c.want) != std::string::npos;
    EXPECT_TRUE(reason) << ::testing::PrintToString(named);
    logs.Clear();
  }
}

}  // namespace
}  // namespace agg::mq
