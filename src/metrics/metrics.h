#pragma once

// The service's Prometheus metrics: one process-wide registry, the families every module counts
// into, and the text exposition served on the health port ("GET /metrics").
//
// Counting is cheap on the hot path: each counter a module touches is looked up once (by its
// labels) and then incremented atomically. Values that are a state rather than a count (the
// consumer's lag, what the flow gate holds, the pool's queue, the watchdog's switch, the store's
// connection, the log level) are read when a scrape asks for them: modules register a
// collector that sets them just before the text is written.
//
// Names follow Prometheus conventions with the prefix "aggregator_"; every metric is listed,
// with one line on what it means, in the README. Every function here is safe to call from any
// thread at any time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace agg::metrics {

// The event types, which a message's key names ("volumeSummary", "fileInfo", "status",
// "statusUpdate", matched exactly), and the labels they are counted under; any other key is
// kOther ("other"). The aggregation classifies a key once, where its message enters, and passes
// the type on.
enum class EventType { kVolumeSummary, kFileInfo, kStatus, kStatusUpdate, kOther };
EventType EventTypeOf(std::string_view key);

// How an event ended.
enum class Outcome {
  kWritten,      // written (or, for another key, nothing to write)
  kUndecodable,  // the payload could not be decoded: skipped
  kRefused,      // the search store refused it as invalid (400, or too large): skipped
  kUnknownKey,   // a key that names no event type: nothing written
};

// Why a write is tried again.
enum class RetryReason {
  kUnreachable,  // no healthy host, a transport failure or a time-out
  kThrottled,    // 429
  kServerError,  // 5xx
  kAuth,         // 401, 403
  kNotFound,     // 404
  kBulkItems,    // single records of a bulk request failed in a way that may pass
  kOther,
};
// The reason for a failed request's HTTP status (0: no answer at all).
RetryReason RetryReasonOf(int status);

enum class Recount { kScheduled, kSuperseded, kRun };

void EventConsumed(EventType type);
void EventFinished(EventType type, Outcome outcome);
// An event's writes have finished; `timestamp_ms` is its Kafka message timestamp (milliseconds
// since the Unix epoch; negative when the message had none, then ignored). The newest such
// timestamp is exported, with its age at scrape time, once the first event is written.
void EventWritten(std::int64_t timestamp_ms);
void Retried(RetryReason reason);
// One request to the search store: `operation` as OperationOf names it, `status` its HTTP
// status (0 when no answer came), `seconds` from sending it until the answer was read.
void SearchStoreRequest(std::string_view operation, int status, double seconds);
// The operation a request is counted under, from its method and path: "bulk", "search",
// "update", "update_by_query", "create", "refresh", "index_admin", "probe" or "other".
std::string_view OperationOf(std::string_view method, std::string_view path);
void BulkDocumentsWritten(std::uint64_t documents);
void RecountEvent(Recount what);
void WatchdogSwitched(bool consuming);
void ZooKeeperSession();
// A poison event written to the dead-letter topic (acknowledged by the broker), by its type.
void DeadLettered(EventType type);
// A dead letter that could not be written; the event is held and its dead letter tried again.
void DeadLetterFailed();

// Sets gauges right before a scrape. Collectors run on the scraping thread, in the order they
// were added, and must not block for long. Returns an id for RemoveCollector.
int AddCollector(std::function<void()> collect);
void RemoveCollector(int id);

// Gauges for collectors to set.
// The partition's high watermark and the group's committed position, as read at `read_at`
// (from the running consumer, or from the broker while none runs). A scrape exports how long
// ago that was as aggregator_consumer_position_age_seconds; until the first call, since the
// process started.
void SetConsumerPosition(std::int64_t high_watermark, std::int64_t committed,
                         std::chrono::system_clock::time_point read_at);
// Where each partition the consumer holds stands: its high watermark (-1: not seen yet) and the
// committed position (-1: none). Exported per partition as aggregator_partition_committed_offset
// and aggregator_partition_lag, with their count as aggregator_partitions_assigned; partitions
// not in `partitions` are no longer exported.
struct PartitionPosition {
  std::int32_t partition = 0;
  std::int64_t high_watermark = -1;
  std::int64_t committed = -1;
};
void SetPartitions(const std::vector<PartitionPosition>& partitions);
// Partitions of the topic that the service never reads (consuming partition 0 alone).
void SetUnreadPartitions(std::int64_t count);
void SetHeld(std::uint64_t events, std::uint64_t bytes, bool paused_by_bound,
             bool held_by_failures);
void SetPoolPending(std::int64_t tasks);
void SetZooKeeperConnected(bool connected);
// `level` is the name of the current level ("error", "debug", ...).
void SetLogLevel(std::string_view level);

// The watchdog's state as last switched: true while a consumer runs.
bool Consuming();

// Build information, exposed as aggregator_build_info{version,commit} 1. Set once at start-up.
void SetBuildInfo(std::string_view version, std::string_view commit);

// The Prometheus text exposition of every metric, after running the collectors, with the
// process metrics (process_cpu_seconds_total, process_resident_memory_bytes, ...) read from
// /proc/self at that moment.
std::string Scrape();

}  // namespace agg::metrics
