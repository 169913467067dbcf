#pragma once

// The service's life from start to exit: start-up in a fixed order, the watchdog's working
// life, and the orderly shutdown.
//
// Start-up: the logger is given the store's log-level node as its level source, then the first
// log entry (which also sets the logger up and so connects to the store), an entry naming the
// build's version and git commit, an entry listing the effective settings and their sources
// (settings.h), the signal reader, the profiling server (":6060") and the health server (":8087",
// AGGREGATOR_HEALTH_ADDR moves it) on threads of their own, the Elasticsearch configuration (3
// attempts, 3 seconds apart), the aggregator context, then the watchdog until SIGINT or SIGTERM.
// Shutdown: the context, the health server, the profiling server, then
// "QUELTA aggregator stopped gracefully.".
//
// Start-up waits (up to 10 seconds) for the health port to listen: a health port that cannot
// be opened ends it with a fatal entry naming the address and the reason, status 1, since a
// service without its probes cannot be watched. A profiling port that cannot be opened is only
// logged, and the service runs on without that server.
//
// Under systemd (NOTIFY_SOCKET, service/notify.h) it sends READY=1 once the health port listens,
// Elasticsearch is configured and the context runs, STOPPING=1 when the orderly stop begins,
// and, with a watchdog, WATCHDOG=1 pings while the watchdog loop keeps to its steps' bounds.
// SIGHUP is logged and ignored (service/signals.h).
//
// A stop (SIGINT, SIGTERM) during the start-up cuts its retries short: the service shuts down in
// order within seconds and ends with status 0. A ZK_URI, AGGREGATOR_PPROF_ADDR or
// AGGREGATOR_HEALTH_ADDR that is set but malformed ends the start-up at once with a fatal entry
// naming it, status 1.
//
// Exit status: 0 after a shutdown on a signal; 1 when Elasticsearch cannot be configured, the
// health port cannot be opened or a setting is malformed (the fatal entry; the status is 1
// whatever the log level), and 1 after the orderly shutdown that follows a watchdog that gave
// up (the indices or a Kafka consumer could not be made), so that a supervisor sees the failure
// and restarts the service.

#include <chrono>
#include <functional>
#include <string>

#include "aggregation/cal.h"
#include "ctserr/result.h"
#include "service/signals.h"

namespace agg::service {

inline constexpr int kHealthPort = 8087;
inline constexpr int kProfilingPort = 6060;

struct ServiceOptions {
  // Port 0 picks a free port (for tests). All interfaces.
  int health_port = kHealthPort;
  // AGGREGATOR_HEALTH_ADDR as given ("host:port", "[v6-address]:port", ":port"); when not empty
  // it replaces health_port. A malformed value ends the start-up with status 1.
  std::string health_address;
  // The profiling switch: on, and nothing changes it at run time.
  bool profiling = true;
  std::string profiling_host = "0.0.0.0";
  int profiling_port = kProfilingPort;
  // AGGREGATOR_PPROF_ADDR as given ("host:port" or "off"); when not empty it replaces the
  // three settings above. A malformed value ends the start-up with status 1.
  std::string profiling_address;
  // Elasticsearch configuration at start-up: attempts, and the pause after each failed one
  // (the last one included).
  int es_init_attempts = 3;
  std::chrono::milliseconds es_init_pause = std::chrono::seconds(3);
  // Empty: the Elasticsearch client's own Init.
  std::function<Result<void>()> es_init;
  // The watchdog's period. The service always uses 30 seconds; only tests shorten it (a
  // shorter period is logged as a warning).
  std::chrono::milliseconds watchdog_period = std::chrono::seconds(30);
  // Empty: the real watchdog, startOrStopKafka with watchdog_period.
  std::function<Result<void>(aggregation::CAL&, SignalQueue&)> watchdog;
};

// Runs the service and returns the process's exit status (see the top of this file). On a fatal
// failure (Elasticsearch cannot be configured, the health port cannot be opened, a malformed
// setting) the process ends with status 1 and this never returns. Blocks the calling thread for
// the service's whole life.
// REQUIRES: SIGINT, SIGTERM and SIGHUP are blocked in every thread (BlockTerminationSignals
// first thing in main). Not re-entrant: one service per process at a time.
int RunService(const ServiceOptions& options);

}  // namespace agg::service
