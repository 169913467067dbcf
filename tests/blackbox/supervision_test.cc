// Black-box tests of what a supervisor (systemd) sees of the aggregator binary: exit statuses
// of the failures, SIGHUP, and the notifications of a Type=notify unit with a watchdog. They
// use a private configuration store (a ZooKeeper with the local stack's PKI), so that the
// start-up gets as far as it should; skipped when the stack's env file is missing.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "kit/stack_env.h"
#include "kit/store_access.h"
#include "service/raw_http.h"
#include "support/zk_server.h"

namespace agg::blackbox {
namespace {

constexpr std::string_view kDigestUser = "aggregator";
constexpr std::string_view kLogLevelNode = "/halvane/quelta/config/loglevel";
constexpr std::string_view kESURINode = "/halvane/quelta/config/esuri";
constexpr std::string_view kESSecureModeNode = "/halvane/quelta/config/essecuremode";
// The private store's password: it guards nothing but this test's own server.
constexpr const char* kPassword = "supervision-test";

// A listener on the health port, as another process would hold it.
class PortHolder {
 public:
  // Retries for a while: another test run may hold the port for a moment.
  bool Hold(int port) {
    for (int attempt = 0; attempt < 120; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return false;
      // Connections of earlier tests may linger in TIME_WAIT; a listener still refuses the bind.
      int yes = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::listen(fd_, 1) == 0) {
        return true;
      }
      Release();
      std::this_thread::sleep_for(1s);
    }
    return false;
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~PortHolder() { Release(); }

 private:
  int fd_ = -1;
};

// The service's configuration store is a private ZooKeeper (one for the whole test binary),
// so that the tests own its nodes: the log level among them.
testsupport::PrivateZooKeeper*& SharedStore() {
  static testsupport::PrivateZooKeeper* server = nullptr;
  return server;
}

class SharedStoreEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete SharedStore();
    SharedStore() = nullptr;
  }
};
[[maybe_unused]] auto* const kStoreEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedStoreEnvironment);

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto env = agg::testing::StackEnv::Load();
    if (!env.ok()) GTEST_SKIP() << "needs the local stack's PKI: " << env.error();
    const std::string pki = env.Get("STACK_PKI_DIR");
    const std::string workdir = env.Get("STACK_CERTS_WORKDIR");
    ASSERT_FALSE(pki.empty());
    ASSERT_FALSE(workdir.empty());
    if (SharedStore() == nullptr) {
      std::string why;
      SharedStore() = testsupport::PrivateZooKeeper::Start({pki}, why).release();
      ASSERT_NE(SharedStore(), nullptr) << why;
    }

    // The service reads the TLS client material from the working directory.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(workdir.c_str()), 0) << workdir;

    auto store =
        StoreAccess::Open(SharedStore()->tls_address(), std::string(kDigestUser), kPassword);
    ASSERT_TRUE(store) << store.error().String();
    store_ = std::move(store).value();
    ASSERT_TRUE(Put(kLogLevelNode, "debug"));
    ASSERT_TRUE(Put(kESURINode, ""));
    ASSERT_TRUE(Put(kESSecureModeNode, "no"));
    // The service ends with status 1 when the health port is taken: wait for other runs.
    PortHolder probe;
    ASSERT_TRUE(probe.Hold(kHealthPort)) << "port 8087 stays taken";
  }

  void TearDown() override {
    if (!old_cwd_.empty()) {
      EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
  }

  bool Put(std::string_view node, const std::string& value) {
    auto put = store_->Put(node, value);
    if (!put) ADD_FAILURE() << node << ": " << put.error().String();
    return put.has_value();
  }

  // The store, and Elasticsearch on a port where nothing answers: the start-up completes and
  // the watchdog finds the search store down at every tick.
  static std::vector<std::string> Settings() {
    return {"ZK_URI=" + SharedStore()->tls_address(),
            "ZK_DIGEST_USER=" + std::string(kDigestUser),
            "ZK_DIGEST_PASSWORD=" + std::string(kPassword),
            "ES_URI=127.0.0.1:9",
            "ES_SECURE_MODE=no",
            "AGGREGATOR_PPROF_ADDR=off",
            "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=200"};
  }

  std::string old_cwd_;
  std::unique_ptr<StoreAccess> store_;
};

TEST_F(Supervision, AHealthPortThatCannotBeOpenedEndsTheStartUpWithStatus1) {
  PortHolder taken;
  ASSERT_TRUE(taken.Hold(kHealthPort));
  Aggregator agg;
  ASSERT_TRUE(agg.Start(Settings()));
  ASSERT_EQ(agg.WaitExit(30s), 1);

  const std::vector<std::string> lines = agg.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(
                "level=\"fatal\" msg=\"Unable to Start Health server on 0.0.0.0:8087, exiting, "
                "err: listen tcp 0.0.0.0:8087: Address already in use\"",
                0),
            0u)
      << lines.back();
  EXPECT_EQ(agg.Count("level=\"fatal\""), 1);
  EXPECT_EQ(agg.Count("Aggregator Pool Inited"), 0);
}

// The level decides whether the fatal line is written, never the status.
TEST_F(Supervision, AFatalFailureExitsWithStatus1AlsoAtLevelPanic) {
  ASSERT_TRUE(Put(kLogLevelNode, "panic"));
  Aggregator agg;
  std::vector<std::string> env = Settings();
  // No Elasticsearch hosts anywhere: "Error initializing ES" after three attempts.
  std::erase(env, std::string("ES_URI=127.0.0.1:9"));
  ASSERT_TRUE(agg.Start(env));
  ASSERT_EQ(agg.WaitExit(60s), 1);
  EXPECT_EQ(agg.Count("level=\"fatal\""), 0);
  EXPECT_EQ(agg.Count("stopped gracefully"), 0);
}

TEST_F(Supervision, SighupIsLoggedAndIgnoredAndSigtermStillStopsInOrder) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start(Settings()));
  ASSERT_TRUE(agg.WaitForLine("Elastic search is down!", 30s));

  agg.Signal(SIGHUP);
  ASSERT_TRUE(agg.WaitForLine("level=\"info\" msg=\"Received SIGHUP from pid", 10s));
  auto alive = FirstAnswer(kHealthPort, "POST", kLiveness);
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  EXPECT_FALSE(agg.WaitExit(0ms)) << "SIGHUP ended the service";

  agg.Signal(SIGTERM);
  ASSERT_EQ(agg.WaitExit(30s), 0);
  const std::vector<std::string> lines = agg.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(kGraceful, 0), 0u) << lines.back();
}

// A unix datagram socket in the role of systemd's notification socket.
class NotifySocket {
 public:
  bool Open() {
    path_ = std::filesystem::temp_directory_path() /
            ("aggregator-notify-" + std::to_string(::getpid()) + ".sock");
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.string().size() >= sizeof(addr.sun_path)) return false;
    std::strcpy(addr.sun_path, path_.c_str());
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  const std::filesystem::path& path() const { return path_; }

  // The next message, waiting at most `timeout`.
  std::optional<std::string> Receive(std::chrono::seconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Reads until `message` comes; counts what came before it by text.
  bool ReceiveUntil(std::string_view message, std::map<std::string, int>& before) {
    for (int i = 0; i < 1000; ++i) {
      std::optional<std::string> got = Receive(30s);
      if (!got) return false;
      if (*got == message) return true;
      ++before[*got];
    }
    return false;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// As systemd runs a Type=notify unit with WatchdogSec: NOTIFY_SOCKET, WATCHDOG_USEC and
// WATCHDOG_PID, the last naming the service's own process (set by a shell that then execs it).
TEST_F(Supervision, NotifiesReadyPingsTheWatchdogAndNotifiesStopping) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Open());
  std::vector<std::string> env = Settings();
  env.push_back("NOTIFY_SOCKET=" + notify.path().string());
  env.push_back("WATCHDOG_USEC=400000");  // a ping every 100 ms
  Aggregator agg;
  ASSERT_TRUE(
      agg.Start(env, {"/bin/sh", "-c", "WATCHDOG_PID=$$; export WATCHDOG_PID; exec \"$0\""}));

  std::map<std::string, int> before_ready;
  ASSERT_TRUE(notify.ReceiveUntil("READY=1", before_ready)) << "no READY=1";
  EXPECT_TRUE(before_ready.empty());
  // Ready means the health port already listens: no retry needed.
  auto alive = testing::HttpRequestTo(kHealthPort, "POST", kLiveness, "");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);

  // Pings go on across several ticks of the watchdog loop (its period is 200 ms here).
  ASSERT_TRUE(agg.WaitForCount("Elastic search is down!", 3, 30s));
  agg.Signal(SIGTERM);
  std::map<std::string, int> before_stopping;
  ASSERT_TRUE(notify.ReceiveUntil("STOPPING=1", before_stopping)) << "no STOPPING=1";
  EXPECT_GE(before_stopping["WATCHDOG=1"], 2);
  EXPECT_EQ(before_stopping.size(), 1u) << "only pings between READY=1 and STOPPING=1";
  ASSERT_EQ(agg.WaitExit(30s), 0);
  EXPECT_EQ(agg.Count("overrun"), 0);
}

}  // namespace
}  // namespace agg::blackbox
