// The configuration store against real ZooKeeper 3.8 servers over TLS, with the local stack's
// certificates. The stack's own server serves a smoke test that touches nothing shared; tests
// that need an empty tree, or stop and restart a server, run on private servers started from
// the stack's PKI (tests/support/zk_server.h).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "czk/internal/store_internal.h"
#include "czk/log_level.h"
#include "czk/params.h"
#include "czk/store.h"
#include "czk/tls_material.h"
#include "kit/stack_env.h"
#include "support/tls_refusal_server.h"
#include "support/zk_server.h"

namespace agg::czk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PrivateZooKeeper;
using testsupport::RefusalServer;

constexpr const char* kUser = "czk-test";
constexpr const char* kEnvNames[] = {"ZK_URI", "ZK_DIGEST_USER", "ZK_DIGEST_PASSWORD_FILE",
                                     "ZK_DIGEST_PASSWORD"};

std::string Password() { return "pw-" + std::to_string(::getpid()); }

// One private server per test process, shared by the tests that only need a clean tree.
PrivateZooKeeper*& SharedServer() {
  static PrivateZooKeeper* server = nullptr;
  return server;
}

class SharedServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete SharedServer();
    SharedServer() = nullptr;
  }
};
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);

class StoreStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = agg::testing::StackEnv::Load();
    ASSERT_TRUE(stack_.ok()) << stack_.error();
    pki_ = stack_.Get("STACK_PKI_DIR");
    ASSERT_FALSE(pki_.empty()) << "STACK_PKI_DIR missing from " << stack_.path();
    ASSERT_TRUE(fs::exists(stack_.Get("STACK_CERTS_WORKDIR") + "/" + std::string(kRootCAFile)))
        << "STACK_CERTS_WORKDIR has no certificates (" << stack_.path() << ")";

    net::BlockSigpipeInThisThread();  // the test's own clients may dial from this thread
    for (const char* n : kEnvNames) {
      const char* v = std::getenv(n);
      saved_env_[n] = v == nullptr ? std::optional<std::string>() : std::string(v);
    }
    old_cwd_ = fs::current_path();
    // The certificate files are looked up relative to the working directory; the installed
    // place must not be consulted.
    fs::current_path(stack_.Get("STACK_CERTS_WORKDIR"));
    testing::SetInstalledCertDir("/nonexistent/czk-test-installed");

    if (SharedServer() == nullptr) {
      std::string why;
      SharedServer() = PrivateZooKeeper::Start({pki_}, why).release();
      ASSERT_NE(SharedServer(), nullptr) << why;
    }
    UseServer(SharedServer()->tls_address());
    admin_ = NewClient(SharedServer()->tls_address(), true);
    ASSERT_TRUE(admin_);
    WipeTree();
  }

  void TearDown() override {
    testing::Reset();
    clog::testing::ResetSink();
    clog::testing::Reset();
    if (admin_) admin_->Close();
    fs::current_path(old_cwd_);
    czk::testing::SetInstalledCertDir("");
    for (const auto& [n, v] : saved_env_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // Points the store at `address` with the test's credentials and short pauses.
  void UseServer(const std::string& address, zk::Dialer dialer = {}) {
    testing::Reset();
    ::setenv("ZK_URI", address.c_str(), 1);
    ::setenv("ZK_DIGEST_USER", kUser, 1);
    ::setenv("ZK_DIGEST_PASSWORD", Password().c_str(), 1);
    ::unsetenv("ZK_DIGEST_PASSWORD_FILE");
    StoreOptions o;
    o.connect_pause = 100ms;
    o.client.retry_pause = 200ms;
    o.dialer = std::move(dialer);
    testing::SetOptions(o);
  }

  // A client of its own over TLS, authenticated as the store's user when `auth`.
  std::unique_ptr<zk::Client> NewClient(const std::string& address, bool auth,
                                        const std::string& password = Password()) {
    auto c = zk::Client::Connect({address}, 10s, TLSDialer);
    EXPECT_TRUE(c) << c.error().String();
    if (!c) return nullptr;
    if (auth) {
      auto a = (*c)->AddAuth("digest", std::string(kUser) + ":" + password);
      EXPECT_TRUE(a) << a.error().String();
    }
    return std::move(*c);
  }

  // Removes every node the store makes, children first.
  void WipeTree() {
    for (const ConfParamT& p : kConfParams) {
      (void)admin_->Delete(std::string(kConfigNode) + "/" + std::string(p.name), -1);
    }
    for (auto it = kNodeTree.rbegin(); it != kNodeTree.rend(); ++it) {
      auto d = admin_->Delete(it->path, -1);
      ASSERT_TRUE(d || zk::Is(d.error(), zk::Code::kNoNode))
          << it->path << ": " << d.error().String();
    }
  }

  std::vector<zk::ACL> DigestACL() const {
    return {{zk::kPermAll, "digest", DigestID(kUser, Password())}};
  }

  std::string Param(std::string_view name) {
    return std::string(kConfigNode) + "/" + std::string(name);
  }

  fs::path TempDir() {
    if (tmp_.empty()) {
      char tmpl[] = "/tmp/czk-stack-XXXXXX";
      EXPECT_NE(::mkdtemp(tmpl), nullptr);
      tmp_ = tmpl;
    }
    return tmp_;
  }

  agg::testing::StackEnv stack_;
  std::string pki_;
  std::unique_ptr<zk::Client> admin_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  fs::path old_cwd_;
  std::string tmp_;
};

// Waits (bounded) for the next value of a level queue.
std::optional<std::string> NextValue(const clog::LevelWatch& w, std::chrono::seconds limit = 20s) {
  return w.changes->ReceiveFor(limit);
}

TEST_F(StoreStackTest, CreatesTheTreeOnAnEmptyEnsemble) {
  ASSERT_TRUE(InitCZK());
  std::int64_t previous = 0;
  for (const TreeNode& node : kNodeTree) {
    SCOPED_TRACE(node.path);
    auto got = admin_->Get(node.path);
    ASSERT_TRUE(got) << got.error().String();
    EXPECT_EQ(got->data, node.content);
    EXPECT_GT(got->stat.czxid, previous) << "created out of order";
    previous = got->stat.czxid;
    EXPECT_EQ(got->stat.ephemeral_owner, 0);
    auto acl = admin_->GetACL(node.path);
    ASSERT_TRUE(acl) << acl.error().String();
    EXPECT_EQ(*acl, DigestACL());
  }
  // Without the credentials, or with a wrong password, nothing can be read.
  auto anonymous = NewClient(SharedServer()->tls_address(), false);
  auto wrong = NewClient(SharedServer()->tls_address(), true, "not-the-password");
  for (zk::Client* c : {anonymous.get(), wrong.get()}) {
    auto got = c->Get(kLogLevelNode);
    ASSERT_FALSE(got);
    EXPECT_TRUE(zk::Is(got.error(), zk::Code::kNoAuth)) << got.error().String();
  }
}

TEST_F(StoreStackTest, LeavesAnExistingTreeUntouched) {
  const std::vector<zk::ACL> open = {{zk::kPermAll, "world", "anyone"}};
  std::map<std::string, zk::Stat> before;
  for (const TreeNode& node : kNodeTree) {
    std::string content = node.path == kLogLevelNode ? "debug" : "mine";
    ASSERT_TRUE(admin_->Create(node.path, content, zk::kFlagPersistent, open));
    before[std::string(node.path)] = admin_->Get(node.path)->stat;
  }
  ASSERT_TRUE(InitCZK());
  for (const TreeNode& node : kNodeTree) {
    SCOPED_TRACE(node.path);
    auto got = admin_->Get(node.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, node.path == kLogLevelNode ? "debug" : "mine");
    EXPECT_EQ(got->stat.mzxid, before[std::string(node.path)].mzxid);
    EXPECT_EQ(*admin_->GetACL(node.path), open);
  }
}

TEST_F(StoreStackTest, ParametersAreCreatedOnFirstReadAndReturnedAsStored) {
  auto secure = GetConfigParam("kafkasecuremode");
  ASSERT_TRUE(secure) << secure.error().String();
  EXPECT_EQ(*secure, "yes");
  EXPECT_EQ(*admin_->GetACL(Param("kafkasecuremode")), DigestACL());
  auto uri = GetConfigParam("kafkauri");
  ASSERT_TRUE(uri) << uri.error().String();
  EXPECT_EQ(*uri, "");
  EXPECT_TRUE(admin_->Exists(Param("kafkauri"))->has_value());

  // Any letter case names the same node.
  ASSERT_TRUE(GetConfigParam("esuri"));
  ASSERT_TRUE(admin_->Set(Param("esuri"), "https://es1:9200,https://es2:9200", -1));
  EXPECT_EQ(*GetConfigParam("ESURI"), "https://es1:9200,https://es2:9200");

  // Values come back byte for byte: spaces, and bytes that are not UTF-8.
  ASSERT_TRUE(GetConfigParam("essecuremode"));
  ASSERT_TRUE(admin_->Set(Param("essecuremode"), " no ", -1));
  EXPECT_EQ(*GetConfigParam("EsSecureMode"), " no ");
  const std::string raw("\xff\xfe\x00\xc3(", 5);
  ASSERT_TRUE(admin_->Set(Param("esuri"), raw, -1));
  EXPECT_EQ(*GetConfigParam("esuri"), raw);

  // A deleted parameter comes back with its default.
  ASSERT_TRUE(admin_->Delete(Param("esuri"), -1));
  auto again = GetConfigParam("esuri");
  ASSERT_TRUE(again) << again.error().String();
  EXPECT_EQ(*again, "");
  EXPECT_TRUE(admin_->Exists(Param("esuri"))->has_value());

  // Names outside the catalogue touch nothing.
  auto unknown = GetConfigParam("nosuchparam");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().String(), "Invalid config parameter");
  EXPECT_FALSE(admin_->Exists(Param("nosuchparam"))->has_value());
}

TEST_F(StoreStackTest, ConcurrentFirstReadsOfAParameterAllSucceed) {
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 6; ++i) {
      readers.emplace_back([&] {
        auto v = GetConfigParam("throttleduration");
        if (!v || *v != "60") ++failed;
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(StoreStackTest, WatchHandsOverEveryValueAndEndsWhenTheNodeGoes) {
  auto w = GetLogLevelW();
  ASSERT_TRUE(w) << w.error().String();
  EXPECT_EQ(w->level, "error");
  for (const char* value : {"info", "info", "debug"}) {  // a repeated value comes again
    ASSERT_TRUE(admin_->Set(kLogLevelNode, value, -1));
    EXPECT_EQ(NextValue(*w), value);
  }
  ASSERT_TRUE(admin_->Delete(kLogLevelNode, -1));
  EXPECT_EQ(NextValue(*w), std::nullopt);
  EXPECT_TRUE(w->changes->closed());

  // Without the node there is nothing to watch (it is not created here).
  auto missing = GetLogLevelW();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(zk::Is(missing.error(), zk::Code::kNoNode)) << missing.error().String();
}

// Waits (bounded) until the logger's level is `want`.
bool WaitForLevel(clog::Level want, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (clog::CurrentLevel() == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return clog::CurrentLevel() == want;
}

TEST_F(StoreStackTest, LoggerFollowsTheLogLevelNode) {
  std::mutex mu;
  std::vector<std::string> lines;
  clog::testing::Reset();
  clog::testing::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  clog::SetLevelSource(LogLevelSource());
  ASSERT_TRUE(clog::ClogInit());
  EXPECT_EQ(clog::CurrentLevel(), clog::Level::kError);
  struct Step {
    const char* value;
    clog::Level want;
  };
  const Step steps[] = {
      {"info", clog::Level::kInfo},   {"WARN", clog::Level::kWarning},
      {"trace", clog::Level::kTrace}, {"verbose", clog::Level::kError},
      {"debug", clog::Level::kDebug}, {"\xff\xfe", clog::Level::kError},
      {"Info", clog::Level::kInfo},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    ASSERT_TRUE(admin_->Set(kLogLevelNode, s.value, -1));
    EXPECT_TRUE(WaitForLevel(s.want));
  }
  {
    std::lock_guard lock(mu);
    int defaults = 0;
    for (const auto& l : lines) {
      if (l.find("[Set to default log level Error]") != std::string::npos) ++defaults;
    }
    EXPECT_EQ(defaults, 2);  // "verbose" and the bytes that are no level name
  }

  // Once the node is deleted the logger keeps its level, even when the node comes back.
  ASSERT_TRUE(admin_->Delete(kLogLevelNode, -1));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(admin_->Create(kLogLevelNode, "trace", zk::kFlagPersistent, DigestACL()));
  ASSERT_TRUE(admin_->Set(kLogLevelNode, "debug", -1));
  EXPECT_FALSE(WaitForLevel(clog::Level::kDebug, 2s));
  EXPECT_EQ(clog::CurrentLevel(), clog::Level::kInfo);
}

TEST_F(StoreStackTest, ReconnectsAfterAServerRestartWithAuthAndWatch) {
  std::string why;
  auto server = PrivateZooKeeper::Start({pki_}, why);
  ASSERT_TRUE(server) << why;
  UseServer(server->tls_address());
  auto w = GetLogLevelW();
  ASSERT_TRUE(w) << w.error().String();
  auto conn = internal::Connection();
  ASSERT_TRUE(conn);
  const std::int64_t session = conn->client->SessionID();
  ASSERT_NE(session, 0);

  ASSERT_TRUE(server->Restart(why)) << why;
  auto admin = NewClient(server->tls_address(), true);
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Set(kLogLevelNode, "info", -1));
  EXPECT_EQ(NextValue(*w), "info") << "the watch did not survive the restart";
  // Reading a parameter needs the digest identity on the new connection.
  auto p = GetConfigParam("kafkasecuremode");
  ASSERT_TRUE(p) << p.error().String();
  EXPECT_EQ(*p, "yes");
  EXPECT_EQ(conn->client->SessionID(), session);
  ASSERT_TRUE(admin->Set(kLogLevelNode, "warn", -1));
  EXPECT_EQ(NextValue(*w), "warn");
  admin->Close();
  testing::Reset();  // before the server goes
}

TEST_F(StoreStackTest, SessionExpiredWhileAwayGetsANewSessionAndWatch) {
  std::string why;
  // Ticks of 1 s: the requested 1 s session is granted as 2 s.
  auto server = PrivateZooKeeper::Start({pki_, 1000}, why);
  ASSERT_TRUE(server) << why;
  // The dialer can be held shut, so the client stays away while the server lives on.
  auto away = std::make_shared<std::atomic<bool>>(false);
  UseServer(server->tls_address(),
            [away](std::string_view network, std::string_view address,
                   std::chrono::milliseconds timeout) -> Result<std::unique_ptr<net::Stream>> {
              if (away->load()) return ctserr::ErrorT::Plain("held away by the test");
              return TLSDialer(network, address, timeout);
            });
  auto w = GetLogLevelW();
  ASSERT_TRUE(w) << w.error().String();
  auto conn = internal::Connection();
  ASSERT_TRUE(conn);
  const std::int64_t session = conn->client->SessionID();
  EXPECT_EQ(conn->client->NegotiatedTimeout(), 2000ms);

  away->store(true);
  ASSERT_TRUE(server->Restart(why)) << why;
  // The restarted server gives the session its full time-out again, then expires it.
  std::this_thread::sleep_for(6s);
  away->store(false);

  // The ended watch makes the task read the node again, with a watch on the new session.
  EXPECT_EQ(NextValue(*w), "error");
  EXPECT_NE(conn->client->SessionID(), session);
  EXPECT_NE(conn->client->SessionID(), 0);
  auto admin = NewClient(server->tls_address(), true);
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Set(kLogLevelNode, "warn", -1));
  EXPECT_EQ(NextValue(*w), "warn");
  admin->Close();
  testing::Reset();
}

TEST_F(StoreStackTest, BadCertificatesMakeInitCZKFail) {
  struct Case {
    const char* name;
    const char* ca;  // from the stack's PKI; nullptr: no root CA file at all
    const char* cert;
    const char* key;
    const char* want;  // in the error text
    bool no_server;    // failed at the servers (kNoServer), not before any connection
  };
  const Case cases[] = {
      // Reported as the file's own error, before any server is tried.
      {"root CA in neither place", nullptr, "client.crt", "client.key",
       "open certs/rootCAs/SSCert.pem: No such file or directory", false},
      {"server of an unknown CA", "rogue-ca.crt", "client.crt", "client.key",
       "certificate verify failed", true},
      {"client certificate of an unknown CA", "ca.crt", "rogue.crt", "rogue.key",
       "could not connect to a server", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = TempDir() / c.name;
    fs::create_directories(dir / "certs/rootCAs");
    if (c.ca != nullptr) fs::copy_file(fs::path(pki_) / c.ca, dir / kRootCAFile);
    fs::copy_file(fs::path(pki_) / c.cert, dir / kClientCertFile);
    fs::copy_file(fs::path(pki_) / c.key, dir / kClientKeyFile);
    fs::current_path(dir);
    UseServer(SharedServer()->tls_address());
    for (int call = 0; call < 2; ++call) {  // nothing is kept: the second call tries again
      auto r = InitCZK();
      ASSERT_FALSE(r);
      EXPECT_EQ(zk::Is(r.error(), zk::Code::kNoServer), c.no_server) << r.error().String();
      EXPECT_NE(r.error().String().find(c.want), std::string::npos) << r.error().String();
    }
  }
}

// Each way a server can fail verification, or refuse the client, ends the connection with one
// error that names the server and the reason. The client material is the stack's good one.
TEST_F(StoreStackTest, RefusedServersAreNamedWithTheReason) {
  struct Case {
    const char* name;
    RefusalServer::Options server;
    const char* want;  // the reason, in the error text
  };
  const std::string pki = pki_ + "/";
  const Case cases[] = {
      {"certificate for another host name",
       {pki + "wrong-host.crt", pki + "wrong-host.key", ""},
       "certificate verify failed: hostname mismatch"},
      {"certificate from a foreign CA",
       {pki + "rogue-server.crt", pki + "rogue-server.key", ""},
       "certificate verify failed: unable to get local issuer certificate"},
      {"expired certificate",
       {pki + "expired.crt", pki + "expired.key", ""},
       "certificate verify failed: certificate has expired"},
      {"client certificate asked for that the service does not have",
       {pki + "server.crt", pki + "server.key", pki + "rogue-ca.crt"},
       "alert unknown ca"},
      {"server offering nothing newer than TLS 1.1",
       {pki + "server.crt", pki + "server.key", "", true},
       "protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = RefusalServer::Start(c.server, why);
    ASSERT_TRUE(server) << why;
    UseServer(server->address());
    auto r = InitCZK();
    ASSERT_FALSE(r);
    const std::string text = r.error().String();
    EXPECT_NE(text.find("zk server " + server->address() + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "not one line: " << text;
  }
}

// The stack's own server, without touching anything another test may rely on.
TEST_F(StoreStackTest, StackServerSpeaksTLSAndDigest) {
  const std::string address = stack_.Get("STACK_ZK_TLS");
  ASSERT_FALSE(address.empty()) << "STACK_ZK_TLS missing from " << stack_.path();
  auto client = NewClient(address, true);
  ASSERT_TRUE(client);
  const std::string path = "/czk-smoke-" + std::to_string(::getpid());
  auto made = client->Create(path, "hello", zk::kFlagEphemeral, DigestACL());
  ASSERT_TRUE(made) << made.error().String();
  auto watched = client->GetW(path);
  ASSERT_TRUE(watched) << watched.error().String();
  EXPECT_EQ(watched->data, "hello");
  ASSERT_TRUE(client->Set(path, "changed", -1));
  auto ev = watched->watch->ReceiveFor(10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, zk::EventType::kNodeDataChanged);
  auto anonymous = NewClient(address, false);
  auto denied = anonymous->Get(path);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(zk::Is(denied.error(), zk::Code::kNoAuth));
  EXPECT_TRUE(client->Delete(path, -1));
}

}  // namespace
}  // namespace agg::czk
