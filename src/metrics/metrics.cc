/*
 * Keeps the service's Prometheus metrics in one process-wide State that is built on first use. Its
 * constructor registers every family and creates one series per label combination up front, so the
 * recording functions only index arrays and increment or set a value. The label tables below fix
 * both the label text and the index order, and the casts from enum to index rely on the enums
 * following that order. Scrape ties it together: it runs the registered collectors, works out the
 * age gauges from the stored timestamps, then serializes the registry's families together with the
 * process families.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "metrics/process.h"

namespace agg::metrics {
namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

// The last entry, "other", is the catch-all: EventTypeOf never matches a key against it and
// returns it for any key it does not know.
constexpr std::array<std::string_view, 5> kTypes = {"volumeSummary", "fileInfo", "status",
                                                    "statusUpdate", "other"};
constexpr std::array<std::string_view, 4> kOutcomes = {"written", "undecodable", "refused",
                                                       "unknown_key"};
// Indexed by RetryReason, which RetryReasonOf derives from an HTTP status.
constexpr std::array<std::string_view, 7> kReasons = {
    "unreachable", "throttled", "server_error", "auth", "not_found", "bulk_items", "other"};
// The last entry, "other", is where SearchStoreRequest counts any operation name that is not
// listed.
constexpr std::array<std::string_view, 9> kOperations = {
    "bulk",        "search", "update", "update_by_query", "create", "refresh",
    "index_admin", "probe",  "other"};
// Indexed by StatusClass; "none" takes every status outside 200 to 599, such as 0.
constexpr std::array<std::string_view, 5> kStatusClasses = {"2xx", "3xx", "4xx", "5xx", "none"};
constexpr std::array<std::string_view, 3> kRecounts = {"scheduled", "superseded", "run"};
// SetLogLevel compares level text against these exactly, so a name that is not listed leaves every
// level gauge at 0.
constexpr std::array<std::string_view, 7> kLevels = {"panic", "fatal", "error", "warning",
                                                     "info",  "debug", "trace"};

// Fractional seconds, so times below one second still reach the gauges.
double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Returns an index into kStatusClasses: 404 gives 2, while 0 or 600 gives 4.
std::size_t StatusClass(int status) {
  if (status >= 200 && status < 300) return 0;
  if (status >= 300 && status < 400) return 1;
  if (status >= 400 && status < 500) return 2;
  if (status >= 500 && status < 600) return 3;
  return 4;
}

// The pointers below point at series owned by the registry's families. They stay valid because the
// State is never destroyed, and only the per-partition series are ever removed.
struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  // Each array is indexed like its label table; the constructor replaces every null entry.
  std::array<Counter*, kTypes.size()> consumed{};
  // finished[type][outcome] covers the full cross product, 5 × 4 = 20 series.
  std::array<std::array<Counter*, kOutcomes.size()>, kTypes.size()> finished{};
  std::array<Counter*, kReasons.size()> retries{};
  // requests[operation][status class] holds 9 × 5 = 45 series, all created at start, so each
  // combination is exported as 0 before it first occurs.
  std::array<std::array<Counter*, kStatusClasses.size()>, kOperations.size()> requests{};
  std::array<Histogram*, kOperations.size()> latency{};
  Counter* bulk_documents = nullptr;
  std::array<Counter*, kRecounts.size()> recounts{};
  Gauge* consuming = nullptr;
  std::array<Counter*, 2> switches{};  // off, on
  Gauge* lag = nullptr;
  Gauge* committed = nullptr;
  Gauge* position_age = nullptr;
  // When the lag and the committed offset were read, in Unix seconds.
  std::atomic<double> position_read_at{UnixSeconds(std::chrono::system_clock::now())};
  // Shown once the first event is written: before that there is no time to show.
  prometheus::Family<Gauge>* newest_written = nullptr;
  // Like newest_written, this family has no series until Scrape first sees a written event.
  prometheus::Family<Gauge>* newest_written_age = nullptr;
  // Milliseconds of the newest written event's Kafka timestamp; -1 means none yet.
  std::atomic<std::int64_t> newest_written_ms{-1};
  // Their series are added and removed by SetPartitions as the held partitions change.
  prometheus::Family<Gauge>* partition_committed = nullptr;
  prometheus::Family<Gauge>* partition_lag = nullptr;
  Gauge* partitions_assigned = nullptr;
  Gauge* unread_partitions = nullptr;
  Gauge* held_events = nullptr;
  Gauge* held_bytes = nullptr;
  Gauge* paused = nullptr;
  Gauge* held_by_failures = nullptr;
  Gauge* pending = nullptr;
  Gauge* zk_connected = nullptr;
  Counter* zk_sessions = nullptr;
  std::array<Counter*, kTypes.size()> dead_letters{};
  Counter* dead_letter_failures = nullptr;
  std::array<Gauge*, kLevels.size()> level{};
  prometheus::Family<Gauge>* build_info = nullptr;
  // Mirrors the consuming gauge as a bool that Consuming() reads.
  std::atomic<bool> is_consuming{false};

  // Keyed by increasing id, so collectors run in the order they were added and each can be removed
  // on its own.
  Mutex collectors_mu;
  std::map<int, std::function<void()>> collectors GUARDED_BY(collectors_mu);
  int next_collector GUARDED_BY(collectors_mu) = 0;
  Mutex build_mu;
  // Becomes true on the first SetBuildInfo, after which every call is ignored, so the family keeps
  // a single series.
  bool build_set GUARDED_BY(build_mu) = false;
  // The per-partition gauges exported now (committed, lag), by partition.
  Mutex partitions_mu;
  // Each value pairs that partition's series in partition_committed and partition_lag.
  std::map<std::int32_t, std::pair<Gauge*, Gauge*>> partition_gauges GUARDED_BY(partitions_mu);

  // Runs once, from S(). It creates every fixed series here, so the recording functions never add
  // to a family and only touch existing series.
  State() {
    auto& r = *registry;
    auto& consumed_f = prometheus::BuildCounter()
                           .Name("aggregator_events_consumed_total")
                           .Help("Events taken from Kafka, by event type.")
                           .Register(r);
    auto& finished_f = prometheus::BuildCounter()
                           .Name("aggregator_events_finished_total")
                           .Help("Events finished with, by event type and outcome.")
                           .Register(r);
    // One consumed series per type, and one finished series per type and outcome.
    for (std::size_t t = 0; t < kTypes.size(); ++t) {
      consumed[t] = &consumed_f.Add({{"type", std::string(kTypes[t])}});
      for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
        finished[t][o] = &finished_f.Add(
            {{"type", std::string(kTypes[t])}, {"outcome", std::string(kOutcomes[o])}});
      }
    }
    auto& retries_f = prometheus::BuildCounter()
                          .Name("aggregator_retries_total")
                          .Help("Writes tried again after a failure that may pass, by reason.")
                          .Register(r);
    for (std::size_t i = 0; i < kReasons.size(); ++i) {
      retries[i] = &retries_f.Add({{"reason", std::string(kReasons[i])}});
    }
    auto& requests_f = prometheus::BuildCounter()
                           .Name("aggregator_search_store_requests_total")
                           .Help("Requests to the search store, by operation and status class.")
                           .Register(r);
    // One histogram per operation, each using the bucket boundaries given below.
    auto& latency_f = prometheus::BuildHistogram()
                          .Name("aggregator_search_store_request_duration_seconds")
                          .Help(
                              "Time from sending a request to the search store until its answer "
                              "was read, by operation.")
                          .Register(r);
    // Up to the client's own time-out (300 s): a request that waits that long still lands in a
    // bucket of its own rather than only in +Inf.
    const Histogram::BucketBoundaries buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                 2.5,   5,    10,    30,   60,  120,  300};
    // A single loop fills both the requests grid and the latency histograms under the same
    // operation index.
    for (std::size_t op = 0; op < kOperations.size(); ++op) {
      for (std::size_t c = 0; c < kStatusClasses.size(); ++c) {
        requests[op][c] = &requests_f.Add({{"operation", std::string(kOperations[op])},
                                           {"status_class", std::string(kStatusClasses[c])}});
      }
      latency[op] = &latency_f.Add({{"operation", std::string(kOperations[op])}}, buckets);
    }
    // An unlabelled counter: Add({}) creates the family's only series.
    bulk_documents = &prometheus::BuildCounter()
                          .Name("aggregator_bulk_documents_written_total")
                          .Help("File documents sent in bulk requests the search store accepted.")
                          .Register(r)
                          .Add({});
    auto& recounts_f = prometheus::BuildCounter()
                           .Name("aggregator_recounts_total")
                           .Help("Volume recounts scheduled, superseded by a newer one, and run.")
                           .Register(r);
    for (std::size_t i = 0; i < kRecounts.size(); ++i) {
      recounts[i] = &recounts_f.Add({{"event", std::string(kRecounts[i])}});
    }
    consuming = &prometheus::BuildGauge()
                     .Name("aggregator_watchdog_consuming")
                     .Help("1 while the watchdog has Kafka consumption switched on.")
                     .Register(r)
                     .Add({});
    auto& switches_f = prometheus::BuildCounter()
                           .Name("aggregator_watchdog_switches_total")
                           .Help("Times the watchdog switched Kafka consumption on or off.")
                           .Register(r);
    // Index 0 is "off" and 1 is "on", matching the consuming ? 1 : 0 in WatchdogSwitched.
    switches[0] = &switches_f.Add({{"to", "off"}});
    switches[1] = &switches_f.Add({{"to", "on"}});
    // Registers a family with one unlabelled gauge and returns a pointer to that gauge.
    auto gauge = [&r](const char* name, const char* help) {
      return &prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({});
    };
    lag = gauge("aggregator_consumer_lag",
                "Events in the topic past the group's committed position (high watermark minus "
                "committed offset).");
    committed = gauge("aggregator_committed_offset", "The consumer group's committed position.");
    position_age = gauge("aggregator_consumer_position_age_seconds",
                         "Seconds since the lag and the committed offset were read (from the "
                         "running consumer, or from the broker while none runs).");
    // Registered without a series. Scrape adds the unlabelled series once newest_written_ms is
    // set, so the metric is absent until an event is written.
    newest_written = &prometheus::BuildGauge()
                          .Name("aggregator_newest_written_event_timestamp_seconds")
                          .Help(
                              "Kafka timestamp (Unix seconds) of the newest event whose writes "
                              "have finished.")
                          .Register(r);
    newest_written_age =
        &prometheus::BuildGauge()
             .Name("aggregator_newest_written_event_age_seconds")
             .Help("Seconds from the newest written event's Kafka timestamp until the scrape.")
             .Register(r);
    partition_committed =
        &prometheus::BuildGauge()
             .Name("aggregator_partition_committed_offset")
             .Help("The position recorded for the group in each partition the instance holds.")
             .Register(r);
    partition_lag = &prometheus::BuildGauge()
                         .Name("aggregator_partition_lag")
                         .Help(
                             "Events in each held partition past the recorded position (high "
                             "watermark minus committed offset).")
                         .Register(r);
    partitions_assigned =
        gauge("aggregator_partitions_assigned", "Partitions of the topic the instance holds.");
    unread_partitions = gauge("aggregator_unread_partitions",
                              "Partitions of the topic the instance never reads (consuming "
                              "partition 0 alone while the topic has more).");
    held_events =
        gauge("aggregator_held_events", "Events taken from Kafka and not yet finished with.");
    held_bytes = gauge("aggregator_held_bytes", "Bytes (keys and values) of the held events.");
    paused = gauge("aggregator_consumption_paused",
                   "1 while consumption is paused because the held events reached their bound.");
    held_by_failures =
        gauge("aggregator_consumption_held_by_failures",
              "1 while consumption is held because writes to the search store fail.");
    pending = gauge("aggregator_pool_pending_tasks",
                    "Tasks waiting in the worker pool's queue for a free worker.");
    zk_connected = gauge("aggregator_zookeeper_connected",
                         "1 while the configuration store's connection is up.");
    zk_sessions = &prometheus::BuildCounter()
                       .Name("aggregator_zookeeper_sessions_total")
                       .Help("New sessions established with the configuration store.")
                       .Register(r)
                       .Add({});
    auto& dead_letters_f =
        prometheus::BuildCounter()
            .Name("aggregator_dead_letters_total")
            .Help("Events that can never be written, put on the dead-letter topic, by event type.")
            .Register(r);
    for (std::size_t t = 0; t < kTypes.size(); ++t) {
      dead_letters[t] = &dead_letters_f.Add({{"type", std::string(kTypes[t])}});
    }
    dead_letter_failures =
        &prometheus::BuildCounter()
             .Name("aggregator_dead_letter_failures_total")
             .Help("Dead letters the broker did not acknowledge in time; each is tried again.")
             .Register(r)
             .Add({});
    auto& level_f = prometheus::BuildGauge()
                        .Name("aggregator_log_level")
                        .Help("1 for the current log level.")
                        .Register(r);
    for (std::size_t i = 0; i < kLevels.size(); ++i) {
      level[i] = &level_f.Add({{"level", std::string(kLevels[i])}});
    }
    build_info = &prometheus::BuildGauge()
                      .Name("aggregator_build_info")
                      .Help("1, labelled with the service's version and git commit.")
                      .Register(r);
  }
};

// The local static is initialised once, with the language's thread-safe initialisation, on the
// first call from any metric function.
State& S() {
  // Never destroyed, so that no thread meets a dead registry at exit.
  static State* state = new State();
  return *state;
}

}  // namespace

// The loop stops before "other", so only the named types match: "fileInfo" gives index 1, and any
// other key gives kOther.
EventType EventTypeOf(std::string_view key) {
  for (std::size_t i = 0; i + 1 < kTypes.size(); ++i) {
    if (key == kTypes[i]) return static_cast<EventType>(i);
  }
  return EventType::kOther;
}

// Status 0 stands for no HTTP answer. For example, 503 gives kServerError, 429 gives kThrottled
// and 400 gives kOther.
RetryReason RetryReasonOf(int status) {
  if (status == 0) return RetryReason::kUnreachable;
  if (status == 429) return RetryReason::kThrottled;
  if (status >= 500 && status < 600) return RetryReason::kServerError;
  if (status == 401 || status == 403) return RetryReason::kAuth;
  if (status == 404) return RetryReason::kNotFound;
  return RetryReason::kOther;
}

// The enum value is used as the array index, so it must be one of EventType's listed values.
void EventConsumed(EventType type) { S().consumed[static_cast<std::size_t>(type)]->Increment(); }

void EventFinished(EventType type, Outcome outcome) {
  S().finished[static_cast<std::size_t>(type)][static_cast<std::size_t>(outcome)]->Increment();
}

void Retried(RetryReason reason) { S().retries[static_cast<std::size_t>(reason)]->Increment(); }

// Classifies by method and path suffix. For example, HEAD of "" or "/" gives "probe", POST of
// "idx/_bulk" gives "bulk", HEAD of "idx" gives "index_admin", and GET of "idx/_doc/1" gives
// "other".
std::string_view OperationOf(std::string_view method, std::string_view path) {
  auto ends_with = [path](std::string_view tail) {
    return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
  };
  // Only a HEAD of the root is a probe. A HEAD of anything else falls through to the suffix
  // checks, then to index_admin.
  if (method == "HEAD" && (path.empty() || path == "/")) return "probe";
  if (ends_with("_bulk")) return "bulk";
  if (ends_with("_search")) return "search";
  if (ends_with("_update_by_query")) return "update_by_query";
  if (ends_with("_update")) return "update";
  if (ends_with("_create")) return "create";
  if (ends_with("_refresh")) return "refresh";
  if (method == "HEAD" || method == "PUT" || method == "DELETE") return "index_admin";
  return "other";
}

void SearchStoreRequest(std::string_view operation, int status, double seconds) {
  // Starts at "other", so an unknown name is counted there rather than dropped.
  std::size_t op = kOperations.size() - 1;
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    if (kOperations[i] == operation) op = i;
  }
  State& s = S();
  // The count and the latency of each request go under the same operation index.
  s.requests[op][StatusClass(status)]->Increment();
  s.latency[op]->Observe(seconds);
}

void BulkDocumentsWritten(std::uint64_t documents) {
  // The whole batch is added in a single increment.
  S().bulk_documents->Increment(static_cast<double>(documents));
}

void RecountEvent(Recount what) { S().recounts[static_cast<std::size_t>(what)]->Increment(); }

void WatchdogSwitched(bool consuming) {
  State& s = S();
  // Every call counts a switch, even when consuming has not changed since the last call.
  s.is_consuming.store(consuming);
  s.consuming->Set(consuming ? 1 : 0);
  s.switches[consuming ? 1 : 0]->Increment();
}

bool Consuming() { return S().is_consuming.load(); }

void ZooKeeperSession() { S().zk_sessions->Increment(); }

void DeadLettered(EventType type) { S().dead_letters[static_cast<std::size_t>(type)]->Increment(); }

void DeadLetterFailed() { S().dead_letter_failures->Increment(); }

// Ids count up from 0 and are never reused, so a stale id passed to RemoveCollector removes
// nothing.
int AddCollector(std::function<void()> collect) {
  State& s = S();
  MutexLock lock(s.collectors_mu);
  const int id = s.next_collector++;
  s.collectors.emplace(id, std::move(collect));
  return id;
}

void RemoveCollector(int id) {
  State& s = S();
  MutexLock lock(s.collectors_mu);
  s.collectors.erase(id);
}

void EventWritten(std::int64_t timestamp_ms) {
  // A negative timestamp is ignored, which also keeps -1 free as the "none yet" mark.
  if (timestamp_ms < 0) return;
  std::atomic<std::int64_t>& newest = S().newest_written_ms;
  // On failure, compare_exchange_weak reloads seen, so the loop ends once the stored value is at
  // least timestamp_ms. With 500 stored, a new 300 never replaces it.
  std::int64_t seen = newest.load();
  // Lanes finish out of order: the newest timestamp wins, not the last write.
  while (seen < timestamp_ms && !newest.compare_exchange_weak(seen, timestamp_ms)) {
  }
}

void SetConsumerPosition(std::int64_t high_watermark, std::int64_t committed,
                         std::chrono::system_clock::time_point read_at) {
  State& s = S();
  // Kept in Unix seconds; Scrape turns it into position_age when it runs.
  s.position_read_at.store(UnixSeconds(read_at));
  s.committed->Set(static_cast<double>(committed));
  // Clamped at 0: a high watermark of 90 with a committed offset of 100 shows 0, not -10.
  s.lag->Set(static_cast<double>(high_watermark > committed ? high_watermark - committed : 0));
}

void SetPartitions(const std::vector<PartitionPosition>& partitions) {
  State& s = S();
  MutexLock lock(s.partitions_mu);
  // Built afresh on each call from the partitions given now.
  std::map<std::int32_t, std::pair<Gauge*, Gauge*>> now;
  for (const PartitionPosition& p : partitions) {
    // Add with labels that already exist returns the existing series, so a partition held across
    // calls keeps the same series.
    const prometheus::Labels labels{{"partition", std::to_string(p.partition)}};
    auto& [committed, lag] =
        now[p.partition] = {&s.partition_committed->Add(labels), &s.partition_lag->Add(labels)};
    committed->Set(static_cast<double>(p.committed));
    // Unknown until the client has seen the watermark and a position is known.
    const std::int64_t from = std::max<std::int64_t>(p.committed, 0);
    lag->Set(p.high_watermark < 0
                 ? 0
                 : static_cast<double>(std::max<std::int64_t>(p.high_watermark - from, 0)));
  }
  // Removes the series of partitions no longer held, so a revoked partition stops being exported
  // instead of keeping its last values.
  for (const auto& [partition, gauges] : s.partition_gauges) {
    if (now.contains(partition)) continue;
    s.partition_committed->Remove(gauges.first);
    s.partition_lag->Remove(gauges.second);
  }
  s.partition_gauges = std::move(now);
  // This is the vector's size: a partition listed twice counts twice here but keeps one pair of
  // series.
  s.partitions_assigned->Set(static_cast<double>(partitions.size()));
}

void SetUnreadPartitions(std::int64_t count) {
  S().unread_partitions->Set(static_cast<double>(count));
}

void SetHeld(std::uint64_t events, std::uint64_t bytes, bool paused_by_bound,
             bool held_by_failures) {
  State& s = S();
  s.held_events->Set(static_cast<double>(events));
  s.held_bytes->Set(static_cast<double>(bytes));
  s.paused->Set(paused_by_bound ? 1 : 0);
  s.held_by_failures->Set(held_by_failures ? 1 : 0);
}

void SetPoolPending(std::int64_t tasks) { S().pending->Set(static_cast<double>(tasks)); }

void SetZooKeeperConnected(bool connected) { S().zk_connected->Set(connected ? 1 : 0); }

void SetLogLevel(std::string_view level) {
  State& s = S();
  // Rewrites every level gauge, so the previous level drops to 0 and at most one gauge shows 1.
  for (std::size_t i = 0; i < kLevels.size(); ++i) s.level[i]->Set(kLevels[i] == level ? 1 : 0);
}

void SetBuildInfo(std::string_view version, std::string_view commit) {
  State& s = S();
  MutexLock lock(s.build_mu);
  if (s.build_set) return;
  s.build_set = true;
  s.build_info->Add({{"version", std::string(version)}, {"commit", std::string(commit)}}).Set(1);
}

std::string Scrape() {
  State& s = S();
  // The collectors are copied out under the lock and run after it is released. A collector may
  // therefore call AddCollector or RemoveCollector itself, and one removed in the meantime can
  // still run this one time.
  std::vector<std::function<void()>> collectors;
  {
    MutexLock lock(s.collectors_mu);
    for (const auto& [id, collect] : s.collectors) collectors.push_back(collect);
  }
  for (const auto& collect : collectors) collect();
  const double now = UnixSeconds(std::chrono::system_clock::now());
  // Clamped at 0 in case read_at lies ahead of this clock.
  s.position_age->Set(std::max(0.0, now - s.position_read_at.load()));
  if (const std::int64_t newest = s.newest_written_ms.load(); newest >= 0) {
    // Milliseconds to seconds: 1500 becomes 1.5.
    const double at = static_cast<double>(newest) / 1000;
    // After the first scrape, Add({}) returns the same unlabelled series each time.
    s.newest_written->Add({}).Set(at);
    // A producer's clock ahead of ours would give a negative age: it is as fresh as can be.
    s.newest_written_age->Add({}).Set(std::max(0.0, now - at));
  }
  // The families from internal::ProcessFamilies are appended after the registry's own, so both go
  // out in one text exposition.
  std::vector<prometheus::MetricFamily> families = s.registry->Collect();
  for (prometheus::MetricFamily& family : internal::ProcessFamilies()) {
    families.push_back(std::move(family));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace agg::metrics
