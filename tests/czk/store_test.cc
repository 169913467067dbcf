// InitCZK, parameters and their settings against a scripted server, without a real ZooKeeper.

#include "czk/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "common/stop.h"
#include "czk/log_level.h"
#include "czk/params.h"
#include "czk/zk/jute.h"
#include "net/dial.h"
#include "support/zk_fake_server.h"

namespace agg::czk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace wire = testsupport::zkwire;

// Used instead of TLS for the scripted server. It splits the address, opens a plain TCP connection
// within the timeout and wraps it as a stream. A split or dial error is returned as it is, so the
// store reports the dial failure itself.
Result<std::unique_ptr<net::Stream>> PlainDial(std::string_view, std::string_view address,
                                               std::chrono::milliseconds timeout) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  auto fd = net::DialTCP(hp->host, hp->port, timeout);
  if (!fd) return fd.error();
  return std::unique_ptr<net::Stream>(new net::TcpStream(std::move(*fd)));
}

// A scripted ZooKeeper holding nodes in a map; it records what it was asked.
class FakeStore {
 public:
  // One create request as the fake decoded it, kept so tests can compare its path, data, ACL list
  // and flags with the node tree.
  struct Created {
    std::string path;
    std::string data;
    std::vector<zk::ACL> acl;
    std::int32_t flags;
  };

  // The server runs Serve for each accepted connection. server_ is declared after the fields that
  // Serve touches, so they are built before it starts and destroyed after it stops.
  FakeStore() : server_([this](testsupport::FakeConn& c) { Serve(c); }) {}

  std::string address() const { return server_.address(); }
  // Counts the connections accepted, which tests use to show that later calls reuse one session
  // instead of dialing again.
  int connections() const { return server_.connections(); }

  std::mutex mu;
  std::vector<std::string> auths;            // guarded by mu
  std::vector<std::string> exists_asked;     // guarded by mu
  std::vector<Created> created;              // guarded by mu
  std::map<std::string, std::string> nodes;  // guarded by mu
  // When this is non-zero, each create is answered with this code, and the node is neither stored
  // nor recorded.
  std::int32_t create_error = 0;             // guarded by mu: sent instead of creating

 private:
  // Answers the first frame with a connect response without decoding it. After that it handles one
  // request per frame: it reads xid and op, builds the reply under mu and writes it framed. The
  // loop ends when a read or write fails, or after the reply to op -11.
  void Serve(testsupport::FakeConn& conn) {
    std::string payload;
    if (!conn.ReadFrame(payload)) return;
    conn.Write(wire::ConnectResponse(30000, 9));
    // Each reply that carries a zxid increments this first, so on one connection the zxids start
    // at 2 and only grow.
    std::int64_t zxid = 1;
    while (conn.ReadFrame(payload)) {
      zk::Decoder d(payload);
      std::int32_t xid = d.Int();
      std::int32_t op = d.Int();
      std::string reply;
      // Held until the reply is written, so a test that reads the recorded vectors sees each
      // request either wholly applied or not at all.
      std::lock_guard lock(mu);
      // An auth request. The first int is skipped, then scheme and credentials are stored as one
      // string, for example "digest svc:from-file".
      if (op == 100) {
        d.Int();
        std::string scheme = d.Bytes();
        auths.push_back(scheme + " " + d.Bytes());
        reply = wire::ReplyHeader(xid, 0, 0);
      } else if (op == 3) {
        std::string path = d.Bytes();
        exists_asked.push_back(path);
        bool found = nodes.count(path) != 0;
        reply =
            wire::ReplyHeader(xid, ++zxid, found ? 0 : -101) + (found ? std::string(68, '\0') : "");
      } else if (op == 1) {
        Created c;
        c.path = d.Bytes();
        c.data = d.Bytes();
        std::int32_t n = d.Int();
        for (std::int32_t i = 0; i < n; ++i) {
          zk::ACL a;
          a.perms = d.Int();
          a.scheme = d.Bytes();
          a.id = d.Bytes();
          c.acl.push_back(a);
        }
        c.flags = d.Int();
        if (create_error != 0) {
          reply = wire::ReplyHeader(xid, ++zxid, create_error);
        } else {
          // Only a successful create stores the node and is recorded. The reply carries the
          // created path back.
          nodes[c.path] = c.data;
          zk::Encoder e;
          e.Bytes(c.path);
          reply = wire::ReplyHeader(xid, ++zxid, 0) + e.bytes();
          created.push_back(std::move(c));
        }
      } else if (op == 4) {
        std::string path = d.Bytes();
        auto it = nodes.find(path);
        zk::Encoder e;
        if (it != nodes.end()) e.Bytes(it->second);
        reply = wire::ReplyHeader(xid, ++zxid, it == nodes.end() ? -101 : 0) +
                (it == nodes.end() ? "" : e.bytes() + std::string(68, '\0'));
      } else {
        // Any other op succeeds with an empty body. A non-positive xid gets zxid 0 and leaves the
        // counter unchanged.
        reply = wire::ReplyHeader(xid, xid > 0 ? ++zxid : 0, 0);
      }
      if (!conn.Write(wire::Frame(reply)) || op == -11) return;
    }
  }

  testsupport::FakeServer server_;
};

// The variables the store reads for its settings. SetUp saves and clears each one and TearDown
// puts it back, so no test sees another test's settings.
constexpr const char* kEnvNames[] = {"ZK_URI", "ZK_DIGEST_USER", "ZK_DIGEST_PASSWORD_FILE",
                                     "ZK_DIGEST_PASSWORD"};

// Saves and restores the store's settings and state around each test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnvNames) {
      const char* v = std::getenv(n);
      saved_[n] = v == nullptr ? std::optional<std::string>() : std::string(v);
      ::unsetenv(n);
    }
    // Starts every test from the store's reset state, after the variables are cleared.
    testing::Reset();
  }
  void TearDown() override {
    testing::Reset();
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }

  // Starts the scripted server; it outlives TearDown, which closes the connection to it.
  FakeStore& StartFakeStore() { return fake_.emplace(); }

  // Fast options, connecting in plain TCP to the scripted server.
  void UseFakeStore(const FakeStore& store) {
    ::setenv("ZK_URI", store.address().c_str(), 1);
    ::setenv("ZK_DIGEST_USER", "svc", 1);
    ::setenv("ZK_DIGEST_PASSWORD", "s3cret", 1);
    // Pauses are cut to milliseconds so the retry paths finish quickly. PlainDial replaces the
    // default dialer because the fake speaks plain TCP.
    StoreOptions o;
    o.connect_pause = 10ms;
    o.param_retry_pause = 10ms;
    o.client.retry_pause = 20ms;
    o.client.close_timeout = 200ms;
    o.dialer = PlainDial;
    testing::SetOptions(o);
  }

  std::string TempFile(const std::string& content) {
    if (tmp_.empty()) {
      char tmpl[] = "/tmp/czk-store-XXXXXX";
      EXPECT_NE(::mkdtemp(tmpl), nullptr);
      tmp_ = tmpl;
    }
    // Each call gets a new name, f0, f1 and so on, inside one directory that is made on first use
    // and removed in TearDown.
    std::string path = tmp_ + "/f" + std::to_string(files_++);
    std::ofstream(path) << content;
    return path;
  }

  // Optional so that only tests needing the scripted server start one. It is declared first, so it
  // is destroyed after the other members.
  std::optional<FakeStore> fake_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::string tmp_;
  int files_ = 0;
};

TEST_F(StoreTest, UnsetZKURIFailsAtOnce) {
  // Runs twice: first with ZK_URI unset, as SetUp left it, then set to the empty string. Both must
  // fail with the same coded error.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    if (value != nullptr) ::setenv("ZK_URI", value, 1);
    auto start = Clock::now();
    auto r = InitCZK();  // default options: a pause here would take 3 s
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsCoded());
    EXPECT_EQ(r.error().Code(), ctserr::ErrConfigReadFailed);
    EXPECT_EQ(r.error().Message(), "Invalid ZK details");
    // The readers fail with InitCZK's error, before the name is even looked at.
    auto p = GetConfigParam("no-such-parameter");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "Invalid ZK details");
    auto w = GetLogLevelW();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "Invalid ZK details");
    // Staying under one second shows that neither InitCZK nor the two readers waited out the
    // default 3 s connect pause.
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

// The logger given the store as its level source, with no ZK_URI: the first entry reports the
// store's error once and is written at debug.
TEST_F(StoreTest, TheLoggerWithoutZKURIFailsAsTheStoreDoes) {
  std::mutex mu;
  std::vector<std::string> lines;
  clog::testing::Reset();
  clog::testing::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  clog::SetLevelSource(LogLevelSource());
  clog::Info("Starting QUELTA aggregator");
  clog::LogFields("M", "O").Debugf("again");
  clog::testing::ResetSink();
  clog::testing::Reset();
  // The store's error line comes first and appears only once, although two entries were logged.
  // The debug entry is written, so the level did not stay at an error-only default.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Error is  ErrConfigReadFailed: Invalid ZK details\n");
  // rfind at position 0 is a prefix test, because the value of the source= field varies.
  EXPECT_EQ(lines[1].rfind("level=\"info\" msg=\"[Starting QUELTA aggregator]\" source=", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind("level=\"debug\" msg=\"again\" source=", 0), 0u) << lines[2];
}

TEST_F(StoreTest, MissingCredentialsNameTheSettingAndNeverTheSecret) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    bool password_file;  // a missing file named by ZK_DIGEST_PASSWORD_FILE
    const char* want;
  };
  const Case cases[] = {
      {"no user", nullptr, "pw-one", false, "ZK_DIGEST_USER is not set"},
      {"no password", "svc", nullptr, false,
       "neither ZK_DIGEST_PASSWORD_FILE nor ZK_DIGEST_PASSWORD is set"},
      {"password file missing", "svc", "pw-one", true,
       "cannot read the file named by ZK_DIGEST_PASSWORD_FILE"},
      {"user with a colon", "svc:pw-one", "pw-one", false, "ZK_DIGEST_USER must not contain"},
  };
  // Each case uses a well-formed ZK_URI, so the failure has to come from the credentials check,
  // before any dial or pause.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("ZK_URI", "127.0.0.1:1", 1);
    c.user ? ::setenv("ZK_DIGEST_USER", c.user, 1) : ::unsetenv("ZK_DIGEST_USER");
    c.password ? ::setenv("ZK_DIGEST_PASSWORD", c.password, 1) : ::unsetenv("ZK_DIGEST_PASSWORD");
    c.password_file ? ::setenv("ZK_DIGEST_PASSWORD_FILE", "/nonexistent/pw", 1)
                    : ::unsetenv("ZK_DIGEST_PASSWORD_FILE");
    auto start = Clock::now();
    auto r = InitCZK();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), ctserr::ErrConfigReadFailed);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().String();
    // The password must not appear anywhere in the error text. That includes the case where the
    // user "svc:pw-one" itself contains it.
    EXPECT_EQ(r.error().String().find("pw-one"), std::string::npos) << r.error().String();
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

// Fixes the production defaults, which the other tests override through SetOptions.
TEST_F(StoreTest, DefaultPausesAndLimits) {
  StoreOptions defaults;
  EXPECT_EQ(defaults.connect_attempts, 3);
  EXPECT_EQ(defaults.connect_pause, 3s);
  EXPECT_EQ(defaults.session_timeout, 1s);
  EXPECT_EQ(defaults.client.connect_timeout, 1s);
  EXPECT_EQ(defaults.param_attempts, 3);
  EXPECT_EQ(defaults.param_retry_pause, 60s);
}

// Missing or malformed settings cannot get better by retrying: the error comes at once, names
// what is wrong, and counts as "no store" for the callers.
TEST_F(StoreTest, MissingOrMalformedServerListFailsAtOnceNamingTheEntry) {
  ::setenv("ZK_DIGEST_USER", "svc", 1);
  ::setenv("ZK_DIGEST_PASSWORD", "pw", 1);
  StoreOptions o;
  o.connect_pause = 2s;  // would show in the time taken
  testing::SetOptions(o);
  struct Case {
    const char* uri;  // nullptr: unset
    const char* want;
  };
  // Entries are counted from 1. In "zk1,,zk2:3000" the empty second entry is reported, and in
  // "zk1," the trailing comma makes an empty entry 2.
  const Case cases[] = {
      {nullptr, "ErrConfigReadFailed: Invalid ZK details"},
      {"", "ErrConfigReadFailed: Invalid ZK details"},
      {"zk1,,zk2:3000", "Invalid ZK details: ZK_URI entry 2 is empty"},
      {"zk1,", "Invalid ZK details: ZK_URI entry 2 is empty"},
      {"zk1:99999",
       "Invalid ZK details: ZK_URI entry 1 \"zk1:99999\": address \"zk1:99999\": "
       "invalid port"},
      {"zk1:2181,:2181", "ZK_URI entry 2 \":2181\": address \":2181\": missing host"},
      {"zk1:x", "ZK_URI entry 1 \"zk1:x\": address \"zk1:x\": invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri == nullptr ? "unset" : c.uri);
    if (c.uri == nullptr) {
      ::unsetenv("ZK_URI");
    } else {
      ::setenv("ZK_URI", c.uri, 1);
    }
    auto start = Clock::now();
    auto r = InitCZK();
    ASSERT_FALSE(r);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_NE(r.error().String().find(c.want), std::string::npos) << r.error().String();
    EXPECT_TRUE(StoreNotConfigured(r.error()));
    // CheckZKURI passes "no store" and refuses only a list that is set but malformed.
    const bool malformed = c.uri != nullptr && *c.uri != '\0';
    auto checked = CheckZKURI();
    EXPECT_EQ(checked.has_value(), !malformed);
    if (!checked) {
      EXPECT_EQ(checked.error().String(), r.error().String());
    }
  }
  ::setenv("ZK_URI", "zk1,zk2:3000,[::1]", 1);
  // A host without a port and a bracketed IPv6 address both pass the check.
  EXPECT_TRUE(CheckZKURI());
}

TEST_F(StoreTest, BuildsTheTreeWithTheDigestACL) {
  FakeStore& store = StartFakeStore();
  UseFakeStore(store);
  // The file wins over the variable; its line feed is not part of the password.
  ::setenv("ZK_DIGEST_PASSWORD_FILE", TempFile("from-file\n").c_str(), 1);
  {
    std::lock_guard lock(store.mu);
    store.nodes["/halvane"] = "";  // one node already there: not created again
  }
  ASSERT_TRUE(InitCZK());
  ASSERT_TRUE(InitCZK());  // present: returns at once
  // The second InitCZK neither dials again nor asks again: there is one connection, and
  // exists_asked below lists each tree node exactly once.
  EXPECT_EQ(store.connections(), 1);

  std::lock_guard lock(store.mu);
  // Only one auth was sent, and it uses the file's password without its trailing line feed.
  EXPECT_EQ(store.auths, std::vector<std::string>{"digest svc:from-file"});
  std::vector<std::string> asked;
  for (const TreeNode& n : kNodeTree) asked.emplace_back(n.path);
  EXPECT_EQ(store.exists_asked, asked);
  // The preset node is the first entry of kNodeTree and was not created, so created entry i
  // matches kNodeTree[i + 1].
  ASSERT_EQ(store.created.size(), kNodeTree.size() - 1);
  const std::vector<zk::ACL> acl = {{zk::kPermAll, "digest", DigestID("svc", "from-file")}};
  for (std::size_t i = 0; i < store.created.size(); ++i) {
    SCOPED_TRACE(store.created[i].path);
    EXPECT_EQ(store.created[i].path, kNodeTree[i + 1].path);
    EXPECT_EQ(store.created[i].data, kNodeTree[i + 1].content);
    EXPECT_EQ(store.created[i].acl, acl);
    EXPECT_EQ(store.created[i].flags, zk::kFlagPersistent);
  }
  // The loglevel node gets its tree content "error" through the create.
  EXPECT_EQ(store.nodes["/halvane/quelta/config/loglevel"], "error");
}

TEST_F(StoreTest, FailedTreeClosesTheConnectionAndTheNextCallStartsAgain) {
  FakeStore& store = StartFakeStore();
  UseFakeStore(store);
  {
    std::lock_guard lock(store.mu);
    // With -102 every create fails, and the test expects InitCZK to report this as kNoAuth.
    store.create_error = -102;
  }
  auto r = InitCZK();
  ASSERT_FALSE(r);
  EXPECT_TRUE(zk::Is(r.error(), zk::Code::kNoAuth)) << r.error().String();
  {
    std::lock_guard lock(store.mu);
    store.create_error = 0;
  }
  ASSERT_TRUE(InitCZK());
  // The failed InitCZK kept no connection, so the second call dialed again. That gives two
  // connections and two auths.
  EXPECT_EQ(store.connections(), 2);
  std::lock_guard lock(store.mu);
  EXPECT_EQ(store.auths.size(), 2u);  // a new connection authenticates again
}

TEST_F(StoreTest, NodeMadeByAnotherClientMeanwhileCountsAsExisting) {
  FakeStore& store = StartFakeStore();
  UseFakeStore(store);
  {
    std::lock_guard lock(store.mu);
    store.create_error = -110;  // every create loses the race
  }
  // InitCZK succeeds even though no create went through, because each create's "already exists"
  // answer counts as success.
  EXPECT_TRUE(InitCZK());
  {
    std::lock_guard lock(store.mu);
    // The parameter node is placed directly, as if another client had made it, so the read finds
    // data even though its own create loses.
    store.nodes["/halvane/quelta/config/esuri"] = "";
  }
  auto v = GetConfigParam("esuri");
  EXPECT_TRUE(v) << v.error().String();
}

TEST_F(StoreTest, ConcurrentCallersShareOneConnection) {
  FakeStore& store = StartFakeStore();
  UseFakeStore(store);
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    // Four threads race InitCZK and a mixed-case parameter read. The jthreads join at the end of
    // the block, before the counts are checked.
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (!InitCZK()) ++failed;
        auto v = GetConfigParam("KafkaSecureMode");
        if (!v || *v != "yes") ++failed;
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  // One connection in total shows that concurrent first calls share the connection instead of each
  // dialing its own.
  EXPECT_EQ(store.connections(), 1);
}

TEST_F(StoreTest, ParameterRetryReportsEveryFailureAndPauses) {
  // A store that is configured but unreachable: every read is retried after its pause.
  ::setenv("ZK_URI", "127.0.0.1:1", 1);
  ::setenv("ZK_DIGEST_USER", "svc", 1);
  ::setenv("ZK_DIGEST_PASSWORD", "pw", 1);
  StoreOptions o;
  o.param_retry_pause = 100ms;
  o.client.retry_pause = 10ms;
  // Every dial fails at once, so each parameter attempt fails fast and only the retry pause takes
  // time.
  o.dialer = [](std::string_view, std::string_view,
                std::chrono::milliseconds) -> Result<std::unique_ptr<net::Stream>> {
    return ctserr::ErrorT::Plain("dial tcp 127.0.0.1:1: connection refused");
  };
  testing::SetOptions(o);
  std::vector<int> attempts;
  auto start = Clock::now();
  auto v = GetConfigParamWithRetry(
      "esuri", [&](const Err& err, std::chrono::milliseconds pause, int attempt) {
        EXPECT_NE(err.String().find("connection refused"), std::string::npos) << err.String();
        EXPECT_EQ(pause, 100ms);
        attempts.push_back(attempt);
      });
  ASSERT_FALSE(v);
  // The callback sees attempts 1, 2 and 3 in order, each with the configured 100 ms pause.
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  // At least 300 ms means a 100 ms pause was spent after each of the three reported failures, the
  // last one included.
  EXPECT_GE(Clock::now() - start, 300ms);

  // Without a store no retry can succeed: the error comes back at once, unreported.
  ::unsetenv("ZK_URI");
  attempts.clear();
  start = Clock::now();
  v = GetConfigParamWithRetry("esuri", [&](const Err&, auto, int a) { attempts.push_back(a); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "Invalid ZK details");
  EXPECT_TRUE(attempts.empty());
  EXPECT_LT(Clock::now() - start, 100ms);

  // With a working fake the first attempt succeeds and the callback is never called. The missing
  // parameter node is created and its default "yes" is returned.
  FakeStore& store = StartFakeStore();
  UseFakeStore(store);
  int reports = 0;
  v = GetConfigParamWithRetry("essecuremode", [&](const Err&, auto, int) { ++reports; });
  ASSERT_TRUE(v) << v.error().String();
  EXPECT_EQ(*v, "yes");
  EXPECT_EQ(reports, 0);
}

// A stop of the service cuts the retries' pause short.
TEST_F(StoreTest, AStopEndsTheParameterRetries) {
  ::setenv("ZK_URI", "127.0.0.1:1", 1);
  ::setenv("ZK_DIGEST_USER", "svc", 1);
  ::setenv("ZK_DIGEST_PASSWORD", "pw", 1);
  StoreOptions o;
  // A 60 s pause would far outlast the 5 s bound below unless RequestStop cuts it short.
  o.param_retry_pause = 60s;
  o.client.retry_pause = 10ms;
  o.dialer = [](std::string_view, std::string_view,
                std::chrono::milliseconds) -> Result<std::unique_ptr<net::Stream>> {
    return ctserr::ErrorT::Plain("dial tcp 127.0.0.1:1: connection refused");
  };
  testing::SetOptions(o);
  // Stops the service after 200 ms, while the first retry pause is still running.
  std::thread stopper([] {
    std::this_thread::sleep_for(200ms);
    RequestStop();
  });
  int reports = 0;
  auto start = Clock::now();
  auto v = GetConfigParamWithRetry("esuri", [&](const Err&, auto, int) { ++reports; });
  stopper.join();
  // Clears the stop, so later tests can run their retries.
  agg::testing::ResetStop();
  ASSERT_FALSE(v);
  // Only the first failure is reported: the stop ends the loop during its pause, before a second
  // attempt.
  EXPECT_EQ(reports, 1);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Params, CatalogueLookupIgnoresCase) {
  // Fixes the catalogue at 26 entries, so adding or removing a parameter means updating this
  // count.
  EXPECT_EQ(kConfParams.size(), 26u);
  struct Case {
    const char* name;
    const char* canonical;  // nullptr: not found
    const char* def;
  };
  // Lookups fold letter case and nothing else: a trailing space, the empty name and a path-like
  // name all find nothing.
  const Case cases[] = {
      {"esuri", "esuri", ""},
      {"ESURI", "esuri", ""},
      {"KafkaSecureMode", "kafkasecuremode", "yes"},
      {"LOGLEVEL", "loglevel", "error"},
      {"cbvPrefix", "cbvprefix", "_CBV"},
      {"DB_CRED", "db_cred", ""},
      {"rsa", "rsa", ""},
      {"esuri ", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"../esuri", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParamLookup p = IsValidParamName(c.name);
    if (c.canonical == nullptr) {
      // A miss leaves both the name and the default empty.
      EXPECT_FALSE(p.found);
      EXPECT_EQ(p.name, "");
      EXPECT_EQ(p.defVal, "");
    } else {
      EXPECT_TRUE(p.found);
      EXPECT_EQ(p.name, c.canonical);
      EXPECT_EQ(p.defVal, c.def);
    }
  }
}

TEST(Params, DigestIdentity) {
  // Fixed outputs for two user and password pairs. The ACL the store writes and the ACL the tests
  // expect are both built with this function.
  EXPECT_EQ(DigestID("alice", "secret"), "alice:aYXlLOpEooaV1cRAvUL1fp9Qt7E=");
  EXPECT_EQ(DigestID("svc", "s3cret"), "svc:bw/30Jpl6p+hTBwuT87W+KiwPJ0=");
}

}  // namespace
}  // namespace agg::czk
