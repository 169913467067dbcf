/*
 * Tests three process-level helpers. After PrepareProcess, a write to a closed peer reports EPIPE
 * instead of raising a fatal signal. TestWatchdogPeriod accepts only a plain decimal count of
 * milliseconds from 1 to 30000. ParseProfilingAddress takes host:port or "off" in any case, and
 * every error it returns quotes the variable's name and raw value.
 */
#include "service/process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace agg::service {
namespace {

using namespace std::chrono_literals;

// A write to a peer that has gone away fails with EPIPE instead of ending the process, in any
// thread, whatever its signal mask.
TEST(PrepareProcess, AWriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
  ASSERT_TRUE(PrepareProcess());
  int fds[2];
  // Closing one end of a connected pair gives a write with no reader, without any network.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  const char byte = 'x';
  EXPECT_EQ(::write(fds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[0]);
}

TEST(TestWatchdogPeriod, OnlyAWholeNumberOfMillisecondsUpTo30sIsTaken) {
  struct Case {
    const char* value;
    std::optional<std::chrono::milliseconds> want;
  };
  // Refused: unset, empty, zero, negative, a unit, a leading space, anything above 30000 and a
  // number past 64 bits; 30000 itself is still taken.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"500", 500ms},
      {"1", 1ms},
      {"30000", 30000ms},
      {"30001", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1s", std::nullopt},
      {" 5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(TestWatchdogPeriod(c.value), c.want);
  }
}

TEST(ParseProfilingAddress, HostPortOrOff) {
  struct Case {
    const char* value;
    bool ok;
    bool on;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:6060", true, true, "127.0.0.1", 6060},
      {"localhost:7000", true, true, "localhost", 7000},
      {"[::1]:6060", true, true, "::1", 6060},
      {":6061", true, true, "0.0.0.0", 6061},
      {"off", true, false, "", 0},
      {"OFF", true, false, "", 0},
      {"", false, false, "", 0},
      {"6060", false, false, "", 0},
      {"127.0.0.1", false, false, "", 0},
      {"127.0.0.1:0", false, false, "", 0},
      {"127.0.0.1:70000", false, false, "", 0},
      {"::1:6060", false, false, "", 0},
      {"no", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ParseProfilingAddress(c.value);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().String());
    if (!got) {
      // Each error quotes the variable and the value as given, so a misconfiguration can be found
      // from the log alone.
      EXPECT_NE(got.error().String().find("AGGREGATOR_PPROF_ADDR \"" + std::string(c.value) + "\""),
                std::string::npos)
          << got.error().String();
      continue;
    }
    EXPECT_EQ(got->on, c.on);
    if (c.on) {
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

}  // namespace
}  // namespace agg::service
