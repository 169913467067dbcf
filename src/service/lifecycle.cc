#include "service/lifecycle.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aggregation/cal.h"
#include "clog/clog.h"
#include "common/stop.h"
#include "czk/log_level.h"
#include "czk/store.h"
#include "es/init.h"
#include "metrics/metrics.h"
#include "mq/consumer.h"
#include "service/build_info.h"
#include "service/health.h"
#include "service/http_server.h"
#include "service/notify.h"
#include "service/process.h"
#include "service/profiling.h"
#include "service/settings.h"
#include "service/signals.h"
#include "service/watchdog.h"

namespace agg::service {
namespace {

// Liveness bodies are empty; a small cap keeps a stray client from filling memory.
constexpr std::size_t kHealthMaxBody = 64 * 1024;
// Open connections the health server serves at once, each on a thread of its own; beyond
// them a new connection replaces the one waiting longest for its headers (http_server.h), so
// idle or slow clients cannot starve the probes.
constexpr std::size_t kHealthMaxConnections = 64;
constexpr std::size_t kHealthMaxPending = 64;
// Symbol lookups post one address per sampled frame; this leaves ample room.
constexpr std::size_t kProfilingMaxBody = 16 * 1024 * 1024;
// The profiling port serves a person with the pprof tools, and one CPU profile at a time.
constexpr std::size_t kProfilingMaxConnections = 8;
constexpr std::size_t kProfilingMaxPending = 16;

// File descriptors: both HTTP servers at their caps, plus the clients (librdkafka's broker
// sockets and wake-up pipes, libcurl's connections to the store, the ZooKeeper session) and
// the process's own (standard streams, signal pipe, profile and certificate files), with ample
// room. It must stay well under the process's limit: packaging/aggregator.service sets
// LimitNOFILE=4096 (systemd's default soft limit elsewhere is 1024).
constexpr std::size_t kClientDescriptors = 256;
constexpr std::size_t kOwnDescriptors = 64;
constexpr std::size_t kDescriptorBudget =
    MaxDescriptors(kHealthMaxConnections, kHealthMaxPending) +
    MaxDescriptors(kProfilingMaxConnections, kProfilingMaxPending) + kClientDescriptors +
    kOwnDescriptors;
static_assert(kDescriptorBudget <= 1024 / 2, "the servers' caps outgrow the descriptor budget");

// How long the start-up waits for the health server to listen. Binding takes a moment; only a
// machine that starves the serving thread comes near this.
constexpr std::chrono::seconds kHealthListenWait{10};

// The health server's errors: one that comes before it listens is kept for the start-up's fatal
// entry, later ones (serving ended) are logged.
struct HealthErrors {
  Mutex mu;
  bool listening GUARDED_BY(mu) = false;
  std::optional<Err> before_listening GUARDED_BY(mu);
};

// A server whose start and serving failures go to `report`; null when its thread could not
// even be started (reported the same way). The service runs on without it.
std::unique_ptr<HttpServer> startServer(std::vector<HttpRoute> routes, HttpServerOptions options,
                                        const std::function<void(const Err&)>& report) {
  auto server = HttpServer::Start(std::move(routes), std::move(options), report);
  if (!server) {
    report(server.error());
    return nullptr;
  }
  return std::move(server).value();
}

}  // namespace

int RunService(const ServiceOptions& options) {
  // The logger's level follows the store's log-level node. Given before the first entry, which
  // asks for it; a logger already set up (by a test) keeps its level.
  clog::SetLevelSource(czk::LogLevelSource());
  SignalQueue signals(kSignalQueueCapacity);
  // Before the first entry, which may wait for the store: a stop must be seen meanwhile.
  Result<std::unique_ptr<SignalReader>> reader = SignalReader::Start(signals);
  // The first entry of the process also sets the logger up (its level comes from the store).
  clog::Info("Starting QUELTA aggregator");
  const clog::LogFields log{"AGGREGATOR", "INIT"};
  // Names the exact build in the log, so that a report can be matched to its source.
  log.Infof("QUELTA aggregator version %s, commit %s", BuildVersion(), BuildCommit());
  metrics::SetBuildInfo(BuildVersion(), BuildCommit());
  // What the service runs with and where each value comes from, secrets redacted: the same
  // listing as --check-config's. Store nodes are read only if the store is already connected.
  log.Infof("Settings: %s", DescribeAll(ResolveAtStartup()));

  std::unique_ptr<SignalReader> signal_reader;
  if (reader) {
    signal_reader = std::move(reader).value();
  } else {
    // Without a reader the blocked signals would never be seen: let them end the process.
    log.Errorf("Unable to watch SIGINT and SIGTERM, they will end the process at once: %v",
               reader.error());
    (void)UnblockTerminationSignals();
  }

  // Settings that are set but malformed end the service before anything starts, with one line
  // that names them: running on would quietly do something else than the operator asked for.
  // Fatalf ends the process with status 1, whatever the log level.
  if (auto zk = czk::CheckZKURI(); !zk) {
    log.Fatalf("Invalid ZK_URI, exiting, err: %v\n", zk.error());
  }
  ProfilingAddress profiling_address{options.profiling, options.profiling_host,
                                     options.profiling_port};
  if (!options.profiling_address.empty()) {
    if (auto parsed = ParseProfilingAddress(options.profiling_address); parsed) {
      profiling_address = *parsed;
    } else {
      log.Fatalf("Invalid %s, exiting, err: %v\n", kEnvProfilingAddress, parsed.error());
    }
  }

  if (auto mode = mq::ParseConsumerMode(std::getenv(std::string(mq::kEnvConsumerMode).c_str()));
      !mode) {
    log.Fatalf("Invalid %s, exiting, err: %v\n", mq::kEnvConsumerMode, mode.error());
  }

  ListenAddress health_address{"0.0.0.0", options.health_port};
  if (!options.health_address.empty()) {
    if (auto parsed = ParseListenAddress(kEnvHealthAddress, options.health_address); parsed) {
      health_address = *parsed;
    } else {
      log.Fatalf("Invalid %s, exiting, err: %v\n", kEnvHealthAddress, parsed.error());
    }
  }

  // Under systemd (Type=notify) the service reports its start, its stop and, through the
  // heartbeat, its watchdog loop's progress; elsewhere this does nothing.
  const SystemdNotifier notifier = SystemdNotifier::FromEnvironment();

  std::unique_ptr<HttpServer> profiling_server;
  if (profiling_address.on) {
    HttpServerOptions profiling_options;
    profiling_options.host = profiling_address.host;
    profiling_options.port = profiling_address.port;
    profiling_options.max_body_bytes = kProfilingMaxBody;
    profiling_options.max_connections = kProfilingMaxConnections;
    profiling_options.max_pending = kProfilingMaxPending;
    profiling_options.request_deadline = std::chrono::seconds(30);
    profiling_server =
        startServer(ProfilingRoutes(), std::move(profiling_options), [](const Err& err) {
          clog::LogFields{"AGGREGATOR", "INIT"}.Infof(
              "Unable to Start Debug HTTP server on PORT 6060: %s", err);
        });
  }

  auto live = std::make_shared<LiveState>();
  const int collector = metrics::AddCollector([live] { CollectLive(*live); });
  // The liveness and readiness probes and the metrics are how the service is watched: one that
  // runs without them cannot be told from one that hangs. So a health port that cannot be opened
  // ends the start-up with status 1 and one fatal entry naming the address and the reason, and
  // the supervisor restarts the service (after a port conflict has cleared, say).
  std::unique_ptr<HttpServer> health_server;
  {
    HttpServerOptions health_options;
    health_options.host = health_address.host;
    health_options.port = health_address.port;
    health_options.read_timeout = std::chrono::seconds(30);
    health_options.write_timeout = std::chrono::seconds(60);
    health_options.max_body_bytes = kHealthMaxBody;
    health_options.request_deadline = std::chrono::seconds(30);
    health_options.max_connections = kHealthMaxConnections;
    health_options.max_pending = kHealthMaxPending;
    const std::string health_where =
        health_options.host + ":" + std::to_string(health_options.port);
    auto errors = std::make_shared<HealthErrors>();
    health_server =
        startServer(HealthRoutes(live), std::move(health_options), [errors](const Err& err) {
          {
            MutexLock lock(errors->mu);
            if (!errors->listening) {
              errors->before_listening = err;
              return;
            }
          }
          clog::LogFields{"AGGREGATOR", "INIT"}.Errorf(
              "Unable to Start Health server on PORT 8087 : %v", err);
        });
    if (!health_server) {
      log.Fatalf("Unable to Start Health server on %s, exiting: the server cannot be started",
                 health_where);
    }
    const bool listening = health_server->WaitListening(kHealthListenWait).has_value();
    std::optional<Err> failure;
    {
      MutexLock lock(errors->mu);
      errors->listening = listening;
      failure = errors->before_listening;
    }
    if (!listening && failure) {
      log.Fatalf("Unable to Start Health server on %s, exiting, err: %v", health_where, *failure);
    } else if (!listening) {
      log.Fatalf("Unable to Start Health server on %s, exiting, err: not listening after %v",
                 health_where, kHealthListenWait);
    }
  }

  const std::function<Result<void>()> es_init =
      options.es_init ? options.es_init : [] { return es::Init(); };
  int exit_status = 0;
  Result<void> es_ready = Ok();
  for (int attempt = 0; attempt < std::max(1, options.es_init_attempts); ++attempt) {
    es_ready = es_init();
    if (es_ready || StopRequested()) break;
    // A malformed host list stays malformed: report it now rather than after the pauses.
    if (es::IsInvalidSetting(es_ready.error())) break;
    // Pauses after the last failed attempt too, before giving up; a stop cuts the pause short.
    if (!StopAwareSleep(options.es_init_pause)) break;
  }

  Heartbeat heartbeat;
  std::unique_ptr<WatchdogPinger> pinger;
  if (!es_ready && StopRequested()) {
    // A supervisor's stop during the start-up is served now, not after the retries.
    log.Infof("Stop requested while configuring Elasticsearch, shutting down");
    if (auto sent = notifier.Send("STOPPING=1"); !sent) {
      log.Warnf("Unable to notify systemd: %v", sent.error());
    }
  } else if (!es_ready) {
    // Ends the process with status 1.
    log.Fatalf("Error initializing ES, exiting, err: %v\n", es_ready.error());
  } else {
    // NewCAL also publishes the context (and with it the pool) as the process's aggregator
    // context, before any consumer exists.
    std::unique_ptr<aggregation::CAL> context = aggregation::NewCAL();
    {
      MutexLock lock(live->mu);
      live->context = context.get();
    }
    if (options.watchdog_period != kWatchdogPeriod) {
      log.Warnf("Watchdog period is %v instead of %v: a setting for tests only",
                options.watchdog_period, kWatchdogPeriod);
    }
    // Ready: the health server listens, the search store is configured and the context runs;
    // all that is left is the watchdog, which switches consumption on once the store answers
    // (the readiness probe tells when it consumes).
    if (auto sent = notifier.Send("READY=1"); !sent) {
      log.Warnf("Unable to notify systemd: %v", sent.error());
    }
    if (const auto timeout = notifier.watchdog()) {
      heartbeat.Beat(StepLimit(WatchdogStep::kWait, options.watchdog_period, {}, 1));
      auto started = WatchdogPinger::Start(heartbeat, PingInterval(*timeout),
                                           [&notifier] { return notifier.Send("WATCHDOG=1"); });
      if (started) {
        pinger = std::move(started).value();
      } else {
        // Without pings systemd would kill a healthy service: better to fail now, visibly.
        log.Fatalf("Unable to start the systemd watchdog pinger, exiting, err: %v",
                   started.error());
      }
    }
    // Returns on a signal, or on a failure it has logged itself; either way, shut down.
    const Result<void> watched =
        options.watchdog ? options.watchdog(*context, signals)
                         : startOrStopKafka(*context, signals, options.watchdog_period, &heartbeat);
    // A watchdog that gave up is a failure of the service, even though it stops in order.
    if (!watched) exit_status = 1;
    // The orderly stop is bounded by the supervisor's stop time-out, not by the heartbeat.
    heartbeat.Release();
    if (auto sent = notifier.Send("STOPPING=1"); !sent) {
      log.Warnf("Unable to notify systemd: %v", sent.error());
    }
    context->Stop();
    MutexLock lock(live->mu);
    live->context = nullptr;
  }
  metrics::RemoveCollector(collector);

  // From here on nobody reads the signal queue: further signals neither cut the shutdown
  // short nor end the process (they stay blocked).
  if (health_server) {
    if (auto r = health_server->Shutdown(); !r) {
      log.Errorf("Unable to Shutdown Health server on PORT 8087 : %v", r.error());
    }
  }
  if (profiling_server) {
    if (auto r = profiling_server->Shutdown(); !r) {
      log.Infof("Unable to Shutdown Debug server on port 6060: %s", r.error());
    }
  }
  clog::Info("QUELTA aggregator stopped gracefully.");
  return exit_status;
}

}  // namespace agg::service
