#pragma once

// A consumer group's offsets for one topic partition, kept in Kafka without joining the group:
// no member identity and no generation, so Kafka treats the group as a simple group whose
// offsets any client may read and write. A group with live members refuses such commits.
//
// The manager has a Kafka client of its own, made with the consumer's settings and the group's
// name, and a thread that commits the position a callback reports, every commit interval and a
// last time at Close. Commits carry the metadata "Next Offset to consume".
//
// Thread safety: FetchCommitted, Start and Close are called by one thread at a time (the
// consumer's creation and Close). The position callback runs on the manager's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "mq/internal/rdkafka_ptr.h"

namespace agg::mq::internal {

inline constexpr std::string_view kCommitMetadata = "Next Offset to consume";

// A group's committed position and the metadata stored with it.
struct Committed {
  std::int64_t offset = -1;  // -1 when the group has none
  std::string metadata;
};

// Commits `list` (offsets and metadata set) with `client`, waiting up to `timeout` for the
// answer on `results`. `seq` tags the request, so that the late answer of a commit that timed out
// is never taken for the answer of a later one: give each commit on `results` a new one.
Result<void> CommitAndWait(rd_kafka_t* client, rd_kafka_queue_t* results,
                           rd_kafka_topic_partition_list_t& list, std::uint64_t seq,
                           std::chrono::milliseconds timeout);

// Sets kCommitMetadata on one entry of a commit list.
void SetCommitMetadata(rd_kafka_topic_partition_t& entry);

class OffsetManager {
 public:
  using PositionSource = std::function<std::optional<std::int64_t>()>;

  // Makes the group's client from a copy of `conf`. Does not contact the brokers.
  static Result<std::unique_ptr<OffsetManager>> New(const rd_kafka_conf_t& conf, std::string group,
                                                    std::chrono::milliseconds commit_interval,
                                                    std::chrono::milliseconds request_timeout);
  ~OffsetManager();
  OffsetManager(const OffsetManager&) = delete;
  OffsetManager& operator=(const OffsetManager&) = delete;

  const std::string& group() const { return group_; }

  // Asks the group's coordinator for the committed position of partition 0 of `topic`. Blocks
  // up to the request time-out.
  Result<Committed> FetchCommitted(const std::string& topic);

  // Commits what `position` reports for partition 0 of `topic`, every commit interval while it
  // differs from the last commit. A failed commit is logged and tried again at the next tick.
  // `position` must stay callable until Close returns.
  void Start(std::string topic, PositionSource position);

  // Stops the periodic commits, commits the position a last time (waiting up to the request
  // time-out) and releases the client. Returns that last commit's error. Idempotent.
  Result<void> Close();

 private:
  OffsetManager(KafkaPtr client, std::string group, std::chrono::milliseconds commit_interval,
                std::chrono::milliseconds request_timeout);

  void Run(std::stop_token st);
  // Commits `position` unless it is the last one committed. Blocks up to the request time-out.
  Result<void> CommitIfMoved();
  Result<void> Commit(std::int64_t position);

  const std::string group_;
  const std::chrono::milliseconds commit_interval_;
  const std::chrono::milliseconds request_timeout_;
  KafkaPtr client_;
  QueuePtr results_;  // commit results, matched by a sequence number
  std::uint64_t commit_seq_ = 0;
  std::string topic_;
  PositionSource position_;
  std::optional<std::int64_t> last_committed_;

  Mutex wake_mu_;
  CondVar wake_;
  std::jthread committer_;  // last: stopped and joined before the state above goes
};

}  // namespace agg::mq::internal
