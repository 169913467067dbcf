/*
 * Tests the pieces that keep the service in touch with systemd. A Heartbeat holds a time limit
 * that the loop renews. A WatchdogPinger thread pings only while that limit holds. PingInterval
 * derives the ping pace from the watchdog timeout. A SystemdNotifier is built from the environment
 * variables systemd sets. The notifier tests bind a real Unix datagram socket under the temp
 * directory and read back what is sent, clearing the variables around every case so that no case
 * or test sees another's environment.
 */
#include "service/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ctserr/error.h"
#include "support/log_capture.h"

namespace agg::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Heartbeat, HoldsUntilTheEndOfItsPromiseAndForGoodOnceReleased) {
  Heartbeat heartbeat;
  const Clock::time_point t0 = Clock::now();
  // A heartbeat that has never beaten counts as alive however far ahead the time is.
  EXPECT_TRUE(heartbeat.Alive(t0 + 24h)) << "no promise yet";

  heartbeat.Beat(10s, t0);
  EXPECT_TRUE(heartbeat.Alive(t0 + 10s));
  // The limit is inclusive: alive at exactly t0+10s, hung 1ms later.
  EXPECT_FALSE(heartbeat.Alive(t0 + 10s + 1ms));
  // A new beat replaces the promise, also a shorter one.
  heartbeat.Beat(1s, t0 + 5s);
  // A 1s beat at t0+5s ends at t0+6s, so t0+7s is past even though the older 10s promise would
  // still hold.
  EXPECT_FALSE(heartbeat.Alive(t0 + 7s));

  heartbeat.Release();
  // After Release no limit applies any more, at any time.
  EXPECT_TRUE(heartbeat.Alive(t0 + 24h));
}

TEST(WatchdogPinger, PingsWhileTheHeartbeatHoldsAndStopsWhenItsPromisePasses) {
  testing::LogCapture logs("info");
  Heartbeat heartbeat;
  std::atomic<int> pings = 0;
  // A 1ms interval lets three pings arrive quickly; the loop below bounds the wait at about 5s.
  auto pinger = WatchdogPinger::Start(heartbeat, 1ms, [&]() -> Result<void> {
    ++pings;
    return Ok();
  });
  ASSERT_TRUE(pinger) << pinger.error().String();
  for (int i = 0; i < 5000 && pings.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(pings.load(), 3);

  // A promise already past: the loop is taken as hung.
  heartbeat.Beat(0ms, Clock::now() - 1s);
  ASSERT_EQ(logs.WaitFor({"level=\"error\"", "overrun its step's time limit"}, 1, 5s), 1);
  const int after_hang = pings.load();
  std::this_thread::sleep_for(50ms);
  // Pings stay frozen while the promise is past; at a 1ms pace, 50ms would otherwise give dozens.
  EXPECT_EQ(pings.load(), after_hang);

  // The loop beats again: pings resume, and the log says so.
  heartbeat.Beat(1h);
  ASSERT_EQ(logs.WaitFor({"level=\"info\"", "The watchdog loop is back"}, 1, 5s), 1);
  for (int i = 0; i < 5000 && pings.load() <= after_hang; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GT(pings.load(), after_hang);
  // The hang is reported once, not on every tick while it lasts.
  EXPECT_EQ(logs.Count("overrun"), 1);
}

TEST(WatchdogPinger, ReportsAFailingPingOnce) {
  testing::LogCapture logs("info");
  Heartbeat heartbeat;
  std::atomic<int> pings = 0;
  auto pinger = WatchdogPinger::Start(heartbeat, 1ms, [&]() -> Result<void> {
    ++pings;
    return Err::Plain("sd_notify WATCHDOG=1: Connection refused");
  });
  ASSERT_TRUE(pinger);
  for (int i = 0; i < 5000 && pings.load() < 5; ++i) std::this_thread::sleep_for(1ms);
  // Resetting the pinger before counting keeps any later ping from adding a line after the count.
  pinger->reset();
  // At least five failing pings, yet one warning: a repeated failure is reported once.
  EXPECT_EQ(logs.CountAt("warning",
                         "Unable to ping the systemd watchdog: sd_notify WATCHDOG=1: "
                         "Connection refused"),
            1);
}

TEST(PingInterval, IsAQuarterOfTheWatchdogTimeOut) {
  // 60s/4 = 15s and 2s/4 = 500ms; a quarter of 1us would be below a millisecond, so the interval
  // is raised to 1ms.
  EXPECT_EQ(PingInterval(60s), 15s);
  EXPECT_EQ(PingInterval(2s), 500ms);
  EXPECT_EQ(PingInterval(1us), 1ms);
}

// The notifier reads the environment as systemd sets it, and writes to the socket it names.
class SystemdNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent test processes from sharing a socket; any stale file is
    // removed so bind can succeed.
    path_ = std::filesystem::temp_directory_path() /
            ("notify-test-" + std::to_string(::getpid()) + ".sock");
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its NUL, hence the strict bound before strcpy.
    ASSERT_LT(path_.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval timeout{5, 0};
    // A 5s receive timeout makes Receive return nullopt instead of blocking forever when nothing
    // is sent.
    ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
  }
  void TearDown() override {
    TearDownEnv();
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove(path_);
  }
  // Static and called at the start of each case as well as in TearDown, so no variable carries
  // over.
  static void TearDownEnv() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  }
  std::optional<std::string> Receive() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  std::filesystem::path path_;
  int fd_ = -1;
};

TEST_F(SystemdNotifierTest, ReadsTheEnvironmentAsSystemdSetsIt) {
  struct Case {
    const char* name;
    const char* notify_socket;  // nullptr: unset; "": the test's socket
    const char* usec;
    std::optional<pid_t> pid;
    std::optional<std::chrono::microseconds> want_watchdog;
  };
  const pid_t self = ::getpid();
  // 2000000 microseconds is 2s; the watchdog applies when WATCHDOG_PID is absent or names this
  // process, and not when it names another.
  const Case cases[] = {
      {"not under systemd", nullptr, nullptr, std::nullopt, std::nullopt},
      {"no watchdog", "", nullptr, std::nullopt, std::nullopt},
      {"watchdog for this process", "", "2000000", self, 2s},
      {"watchdog without a pid", "", "2000000", std::nullopt, 2s},
      {"watchdog for another process", "", "2000000", self + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDownEnv();
    // Any non-null notify_socket, "" included, points the variable at the test's socket.
    if (c.notify_socket != nullptr) ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    if (c.usec != nullptr) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid) ::setenv("WATCHDOG_PID", std::to_string(*c.pid).c_str(), 1);
    const SystemdNotifier notifier = SystemdNotifier::FromEnvironment();
    EXPECT_EQ(notifier.watchdog(), c.want_watchdog);
  }
}

TEST_F(SystemdNotifierTest, SendsToTheSocketAndDoesNothingWithoutOne) {
  ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  const SystemdNotifier notifier = SystemdNotifier::FromEnvironment();
  ASSERT_TRUE(notifier.Send("READY=1"));
  EXPECT_EQ(Receive(), "READY=1");

  ::unsetenv("NOTIFY_SOCKET");
  const SystemdNotifier outside = SystemdNotifier::FromEnvironment();
  // Without NOTIFY_SOCKET, Send succeeds and sends nothing.
  EXPECT_TRUE(outside.Send("READY=1"));

  // A socket nobody listens on any more: the failure is returned, not hidden.
  ::setenv("NOTIFY_SOCKET", (path_.string() + ".gone").c_str(), 1);
  const SystemdNotifier gone = SystemdNotifier::FromEnvironment();
  const Result<void> sent = gone.Send("STOPPING=1");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().String().find("sd_notify STOPPING=1: "), std::string::npos)
      << sent.error().String();
}

}  // namespace
}  // namespace agg::service
