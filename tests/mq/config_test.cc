/*
 * Tests how the Kafka consumer gets its settings and how it fails before consuming anything.
 * FakeSettings turns maps into Deps whose configuration lookup and getenv read only those maps.
 * getConfig is then checked against a table of store and environment contents. The
 * NewConsumerFailure fixture shortens the metadata backoff and records each requested pause
 * instead of sleeping, so retry counts can be checked quickly. LogCapture counts the lines each
 * path logs. The last test checks the parsing of the consumer mode and revoke-wait values.
 */
#include "mq/internal/config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ctserr/error.h"
#include "mq/consumer.h"
#include "support/log_capture.h"

namespace agg::mq {
namespace {

using namespace std::chrono_literals;

// A configuration store and an environment the test fills; a parameter missing from `store`
// reads as the store's failure `store_error`.
struct FakeSettings {
  // A parameter found here is returned as it stands, even when its value is empty.
  std::map<std::string, std::string> store;
  // Only used for parameters missing from `store`: set, they read as this error; unset, they read
  // as an empty string.
  std::optional<std::string> store_error;
  std::map<std::string, std::string> env;

  // Starts from DefaultDeps so every dependency not replaced here stays the service's own. The
  // lambdas capture copies (`s = *this`, `e = env`), so the Deps stays valid after a temporary
  // FakeSettings is gone, as with `Quick({...})`.
  Deps MakeDeps() const {
    Deps d = DefaultDeps();
    d.get_config_param = [s = *this](std::string_view name) -> Result<std::string> {
      auto it = s.store.find(std::string(name));
      if (it != s.store.end()) return it->second;
      // The order matters: the case with `kafkauri` stored but `kafkasecuremode` missing and error
      // "read failed" gets the broker list from the store and the error for the secure mode.
      if (s.store_error) return Err::Plain(*s.store_error);
      return std::string();
    };
    // An unset variable and one set to empty both read as an empty string.
    d.getenv = [e = env](std::string_view name) {
      auto it = e.find(std::string(name));
      return it == e.end() ? std::string() : it->second;
    };
    return d;
  }
};

TEST(GetConfig, StoreFirstThenEnvironment) {
  struct Case {
    const char* name;
    FakeSettings settings;
    // Expected outcome: brokers and secure mode, or the error text.
    std::string want_brokers;
    bool want_secure;
    std::string want_error;
    // Empty means no log line is checked for the case.
    std::string want_log;  // a line that must be logged
  };
  // Broker list entries are counted from 1: in "k1:9092,,k2:9092" the empty one is entry 2.
  const std::vector<Case> cases = {
      {"store values, No turns TLS off",
       {{{"kafkauri", "k1:9092,k2:9092"}, {"kafkasecuremode", "No"}}, {}, {{"KAFKA_URI", "env:1"}}},
       "k1:9092,k2:9092",
       false,
       "",
       "Configured Kafka URI: k1:9092,k2:9092, Secure mode: No"},
      {"NO in capitals turns TLS off",
       {{{"kafkauri", "k:1"}, {"kafkasecuremode", "NO"}}, {}, {}},
       "k:1",
       false,
       "",
       ""},
      {"false keeps TLS on",
       {{{"kafkauri", "k:1"}, {"kafkasecuremode", "false"}}, {}, {}},
       "k:1",
       true,
       "",
       ""},
      {"a no with blanks keeps TLS on",
       {{{"kafkauri", "k:1"}, {"kafkasecuremode", " no "}}, {}, {}},
       "k:1",
       true,
       "",
       ""},
      {"empty store: the environment",
       {{{"kafkauri", ""}, {"kafkasecuremode", "yes"}},
        {},
        {{"KAFKA_URI", "e1:9092"}, {"KAFKA_SECURE_MODE", "no"}}},
       "e1:9092",
       false,
       "",
       ""},
      {"store unreachable: the environment, error not reported",
       {{}, "zk down", {{"KAFKA_URI", "e1:9092"}, {"KAFKA_SECURE_MODE", "yes"}}},
       "e1:9092",
       true,
       "",
       ""},
      {"environment broker list without secure mode: invalid, no cause",
       {{{"kafkauri", ""}}, {}, {{"KAFKA_URI", "e1:9092"}}},
       "",
       true,
       "ErrInvalidInput: Invalid Kafka details",
       "Invalid Kafka details: <nil>"},
      {"nothing anywhere: invalid, the store error as cause",
       {{}, "zk down", {}},
       "",
       true,
       "ErrInvalidInput: Invalid Kafka details, zk down",
       "Invalid Kafka details: zk down"},
      {"an empty entry is named",
       {{{"kafkauri", "k1:9092,,k2:9092"}, {"kafkasecuremode", "yes"}}, {}, {}},
       "",
       true,
       "ErrInvalidInput: Invalid Kafka details, ErrInvalidInput: broker list entry 2 is empty",
       "Invalid Kafka details: broker list entry 2 is empty"},
      {"an entry without a port is named",
       {{}, {}, {{"KAFKA_URI", "e1:9092,e2"}, {"KAFKA_SECURE_MODE", "no"}}},
       "",
       true,
       "ErrInvalidInput: Invalid Kafka details, ErrInvalidInput: broker list entry 2: address "
       "\"e2\": missing port",
       "Invalid Kafka details: broker list entry 2: address"},
      {"store broker list, secure mode unreadable: the environment is not consulted",
       {{{"kafkauri", "k:1"}}, "read failed", {{"KAFKA_URI", "e:1"}, {"KAFKA_SECURE_MODE", "no"}}},
       "",
       true,
       "ErrInvalidInput: Invalid Kafka details, read failed",
       "Invalid Kafka details: read failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so counts from earlier cases do not carry over.
    agg::testing::LogCapture logs;
    Result<internal::KafkaDetails> got = internal::getConfig(c.settings.MakeDeps());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().String();
      EXPECT_EQ(got->brokers, c.want_brokers);
      EXPECT_EQ(got->secure, c.want_secure);
      // A successful resolution must not log the invalid-details line, whichever source it used.
      EXPECT_EQ(logs.Count("Invalid Kafka details"), 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().String(), c.want_error);
      // The error code is checked as well as the text, since the text alone could match a
      // different code.
      EXPECT_TRUE(got.error().Code() == ctserr::ErrInvalidInput);
    }
    if (!c.want_log.empty()) {
      EXPECT_EQ(logs.Count(c.want_log), 1) << c.want_log;
    }
  }
}

// A local port nothing listens on.
int ClosedPort() {
  // The address is zeroed, so port 0 lets the kernel choose a free port; getsockname reads it
  // back. No listen is ever called, and the socket is closed before the port is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

class NewConsumerFailure : public ::testing::Test {
 protected:
  // Takes the settings by value, so a braced temporary works. The pause lambda captures `this`, so
  // the returned Deps must not outlive the fixture.
  Deps Quick(FakeSettings s) {
    Deps d = s.MakeDeps();
    d.metadata_retry_backoff = 50ms;
    d.pause = [this](std::chrono::milliseconds p) { pauses_.push_back(p); };
    return d;
  }
  agg::testing::LogCapture logs_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(NewConsumerFailure, AllBrokersDownMeansThreeAttemptsWithPausesThenTheError) {
  const std::string brokers = "127.0.0.1:" + std::to_string(ClosedPort());
  Deps d = Quick({{{"kafkauri", brokers}, {"kafkasecuremode", "no"}}, {}, {}});
  int group_made = 0;
  // Counts how often the option runs; it must not run at all when no client could be made.
  auto c = NewConsumerWith(d, "mq-unit-down", {[&](Consumer&) -> Result<void> {
                             ++group_made;
                             return Ok();
                           }});
  ASSERT_FALSE(c);
  // The error names the unreachable broker address.
  EXPECT_NE(c.error().String().find(brokers), std::string::npos) << c.error().String();
  // Three attempts, each followed by the service's 3 s pause (here recorded, not slept).
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(3, 3000ms));
  EXPECT_EQ(logs_.Count("Error while initializing new Kafka client, "), 1);
  EXPECT_EQ(group_made, 0) << "options run only on a made client";
}

TEST_F(NewConsumerFailure, TlsMaterialFailuresAreLoggedByStep) {
  struct Case {
    const char* name;
    TlsStep step;
    std::string want_line;
  };
  const Case cases[] = {
      {"root CA unreadable", TlsStep::kReadCA, "Error while reading CA cert file, no such file"},
      {"key pair unloadable", TlsStep::kLoadKeyPair,
       "Error while loading certificate and key pair, no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    Deps d = Quick({{{"kafkauri", "127.0.0.1:1"}, {"kafkasecuremode", "yes"}}, {}, {}});
    // The fake reports which TLS step failed through the out-parameter, and the step-specific log
    // line depends on it.
    d.init_tls = [&](TlsStep& step) -> Result<TlsPem> {
      step = c.step;
      return Err::Plain("no such file");
    };
    auto got = NewConsumerWith(d, "mq-unit-tls", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().String(), "no such file");
    EXPECT_EQ(logs_.Count(c.want_line), 1);
    EXPECT_EQ(logs_.Count("Error while initializing TLS, no such file"), 1);
    // A TLS failure stops the constructor before any client attempt, so no pause is requested.
    EXPECT_TRUE(pauses_.empty()) << "no client is tried without TLS material";
  }
}

TEST_F(NewConsumerFailure, MissingSettingsFailBeforeAnyClient) {
  // Empty store, no store error and an empty environment, so the cause logged is "<nil>".
  auto got = NewConsumerWith(Quick({}), "mq-unit-nothing", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().String(), "ErrInvalidInput: Invalid Kafka details");
  EXPECT_EQ(logs_.Count("Invalid Kafka details: <nil>"), 1);
  EXPECT_EQ(logs_.Count("Error while getting configured Kafka details, ErrInvalidInput: Invalid "
                        "Kafka details"),
            1);
  EXPECT_TRUE(pauses_.empty());
}

TEST(ConsumerSettings, ModeAndRevokeWaitValues) {
  struct ModeCase {
    const char* value;
    std::optional<ConsumerMode> want;  // nullopt: refused
  };
  // Unset and empty values default to kPartition0. Only the exact lowercase words are accepted, so
  // a different case, a suffix or a leading blank is refused.
  for (const ModeCase& c : std::vector<ModeCase>{{nullptr, ConsumerMode::kPartition0},
                                                 {"", ConsumerMode::kPartition0},
                                                 {"partition0", ConsumerMode::kPartition0},
                                                 {"group", ConsumerMode::kGroup},
                                                 {"Group", std::nullopt},
                                                 {"groups", std::nullopt},
                                                 {" group", std::nullopt}}) {
    Result<ConsumerMode> got = ParseConsumerMode(c.value);
    // Presence is compared first; the ASSERT ends the case before `*c.want` would be read on a
    // mismatch.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (c.value ? c.value : "<unset>");
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      // A refusal names the environment variable it came from.
      EXPECT_NE(got.error().String().find("AGGREGATOR_CONSUMER_MODE"), std::string::npos);
    }
  }

  struct WaitCase {
    const char* value;
    std::optional<std::chrono::seconds> want;  // nullopt: refused
  };
  // Unset or empty means 30 seconds, and zero is accepted. A negative number, a fraction or a unit
  // suffix is refused.
  for (const WaitCase& c : std::vector<WaitCase>{{nullptr, std::chrono::seconds(30)},
                                                 {"", std::chrono::seconds(30)},
                                                 {"0", std::chrono::seconds(0)},
                                                 {"45", std::chrono::seconds(45)},
                                                 {"-1", std::nullopt},
                                                 {"1.5", std::nullopt},
                                                 {"10s", std::nullopt}}) {
    EXPECT_EQ(ParseRevokeWait(c.value), c.want) << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
}  // namespace agg::mq
