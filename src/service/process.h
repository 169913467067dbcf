#pragma once

// Process-wide set-up that main() does once, before any thread exists, and the one test-only
// setting the binary reads from its environment.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ctserr/result.h"

namespace agg::service {

// Ignores SIGPIPE for the whole process: a TLS write (OpenSSL) to a peer that has gone away
// raises it, and by default it would end the service. Initialises libcurl, whose global set-up
// is not thread-safe and must precede every thread. Fails only when libcurl cannot initialise.
// REQUIRES: called once, from main(), before any thread is started.
Result<void> PrepareProcess();

// Shortens the watchdog's 30-second period so that black-box tests of the binary do not wait
// half a minute per check. Operators never set it; the service logs a warning when it is set.
inline constexpr std::string_view kEnvTestWatchdogPeriod = "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS";

// Where the profiling server listens: "host:port" ("[v6-address]:port"; ":port" for all
// interfaces), or "off" (any letter case) for no profiling server. Unset: all interfaces,
// port 6060.
inline constexpr std::string_view kEnvProfilingAddress = "AGGREGATOR_PPROF_ADDR";

struct ProfilingAddress {
  bool on = true;
  std::string host = "0.0.0.0";
  int port = 6060;
};

// The profiling address given by a value of AGGREGATOR_PPROF_ADDR. Fails, naming the
// variable and the value, on anything but the forms above.
Result<ProfilingAddress> ParseProfilingAddress(std::string_view value);

// The period given by a value of AGGREGATOR_TEST_WATCHDOG_PERIOD_MS (nullptr when unset): a
// whole number of milliseconds from 1 to 30000. Anything else gives nullopt, and the service
// keeps its own period.
std::optional<std::chrono::milliseconds> TestWatchdogPeriod(const char* value);

}  // namespace agg::service
