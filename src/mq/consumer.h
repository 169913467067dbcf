#pragma once

// A Kafka consumer of one topic: of its partition 0 alone (the default), or, with JoinGroup, of
// the partitions a consumer group assigns to it.
//
//   auto consumer = mq::NewConsumer("InsightsEvents", mq::ManageOffset("aggregator"), mq::Manual,
//                                   mq::Oldest);
//   if (!consumer) return consumer.error();
//   (*consumer)->Handle(handler);        // messages go to `handler` on the consumer's own thread
//   ...                                  // workers call CommitOffset(offset) once a message is
//   done
//   (*consumer)->Close();
//
// The partition is assigned directly: the consumer never joins a consumer group. With
// ManageOffset it reads the group's committed position when it is made and writes the group's
// position back, every second and once more at Close.
//
// Offsets. Every message handed to the handler is in flight until CommitOffset is called with
// its offset. The position recorded for the group is the lowest offset still in flight, or the
// highest handed offset + 1 when none is; it only moves forward. So a message that finishes late
// or never (its processing failed and should be retried) holds the group's position, and the
// next consumer of the group receives it again: no message is skipped, some may be delivered
// twice.
//
// Group membership (JoinGroup). The consumer joins the group and subscribes to the topic with
// the cooperative-sticky assignor: the group spreads the topic's partitions over its members
// and moves only those that must move when a member comes or goes. Each assigned partition
// keeps its own offsets under the rule above, committed through the membership every second.
// When partitions are revoked, the consumer stops handing their messages (what the client
// fetched and did not hand is dropped), waits up to the revoke wait for what it handed of them
// to be marked done, commits their positions and lets them go; what is not done by then is
// delivered again to the new owner. A CommitOffset for a partition the consumer no longer
// holds records nothing, so it can never move the new owner's position.
//
// Thread safety: CommitOffset may be called from any thread at any time, concurrently with the
// message loop and with Close. Handle and Close are called by one owner thread (never from the
// handler). The consumer is shared (std::shared_ptr) because queued work keeps the consumer that
// delivered its message to commit on it, even after the owner has closed it and made another.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "mq/deps.h"
#include "mq/flow_gate.h"
#include "mq/internal/rdkafka_ptr.h"

namespace agg::mq {

namespace internal {
class OffsetManager;
class PartitionOffsetManager;
}  // namespace internal

// How many bytes a delivered message's Value has allocated past its end, at least: a reader that
// scans the text in wide blocks (simdjson needs SIMDJSON_PADDING, 64) can read it where it lies,
// instead of copying it into a padded buffer of its own. The bytes are not initialised.
inline constexpr std::size_t kValuePadding = 64;

// One delivered message.
struct Message {
  std::string Key;  // the key's bytes as delivered (empty for a null key)
  // The value's bytes as delivered (empty for a null value). A delivered message's capacity
  // leaves kValuePadding bytes after them; moving the string keeps its buffer, copying does
  // not.
  std::string Value;
  std::string Topic;
  std::int64_t Offset = 0;  // the message's offset in its partition
  // The message's Kafka timestamp in milliseconds since the Unix epoch (set by the producer or
  // the broker, as the topic says), or -1 when it has none.
  std::int64_t Timestamp = -1;
  // Last, so that a message written as {key, value, topic, offset} stays in partition 0.
  std::int32_t Partition = 0;
};

// How the service consumes its topic (AGGREGATOR_CONSUMER_MODE): partition 0 alone, outside any
// group membership ("partition0", the default), or as a member of the consumer group over every
// partition ("group").
inline constexpr std::string_view kEnvConsumerMode = "AGGREGATOR_CONSUMER_MODE";
// How long a revoked partition's handed messages are waited for (AGGREGATOR_REVOKE_WAIT,
// seconds, at least 0).
inline constexpr std::string_view kEnvRevokeWait = "AGGREGATOR_REVOKE_WAIT";
inline constexpr std::chrono::seconds kDefaultRevokeWait{30};

enum class ConsumerMode { kPartition0, kGroup };

// The mode a value of AGGREGATOR_CONSUMER_MODE names (nullptr or empty: the default); fails
// naming the value otherwise.
Result<ConsumerMode> ParseConsumerMode(const char* value);
// The revoke wait for a value of AGGREGATOR_REVOKE_WAIT: a whole number of seconds of at least
// 0; nullopt for anything else (the caller warns and uses the default).
std::optional<std::chrono::seconds> ParseRevokeWait(const char* value);

// Takes one message; an error means the message was not processed.
using Handler = std::function<Result<void>(Message)>;

class Consumer;

// A creation option: applied to the consumer after its client has been made.
using consopt = std::function<Result<void>(Consumer&)>;

// Creation options.
// Manual: the message loop marks nothing done; the application calls CommitOffset.
Result<void> Manual(Consumer& c);
// Oldest: when no position is known (the group has none, or there is no group), consumption
// starts at the oldest message Kafka holds instead of the newest.
Result<void> Oldest(Consumer& c);
// ManageOffset: keeps the position under consumer group `group`. Reads the group's committed
// position (blocking up to the request time-out) and starts committing every second.
consopt ManageOffset(std::string group);
// JoinGroup: makes the consumer a member of consumer group `group` over every partition of the
// topic (see the top of this file), waiting up to `revoke_wait` for the handed messages of a
// revoked partition. Takes the place of ManageOffset.
consopt JoinGroup(std::string group, std::chrono::milliseconds revoke_wait);
// FlowControl: the message loop takes messages only while `gate` is open (see flow_gate.h);
// the application counts what it takes and releases on the gate. While the gate is closed the
// client's fetch queue fills to its limit and fetching stops, so memory stays bounded however
// long the backlog. Without this option the loop takes messages as fast as they come.
consopt FlowControl(std::shared_ptr<FlowGate> gate);

// Makes a consumer of partition 0 of `topic` with `deps` and applies `options` in order.
//
// Reads the Kafka settings (Deps::get_config_param, then the environment), loads the TLS
// material in secure mode, and makes the client: up to Deps::create_attempts attempts, each
// waiting up to metadata_retry_max x metadata_retry_backoff for a broker to answer, with a
// Deps::create_pause pause after every failed one. With the defaults, unreachable brokers keep
// the caller about 40 s. Every failure is logged and returned; whatever was made before it is
// released.
Result<std::shared_ptr<Consumer>> NewConsumerWith(const Deps& deps, std::string topic,
                                                  std::vector<consopt> options);

// NewConsumerWith(DefaultDeps(), topic, {options...}).
template <typename... Options>
requires(std::constructible_from<consopt, Options&&>&&...)
    Result<std::shared_ptr<Consumer>> NewConsumer(std::string topic, Options&&... options) {
  return NewConsumerWith(DefaultDeps(), std::move(topic),
                         std::vector<consopt>{consopt(std::forward<Options>(options))...});
}

class Consumer : public std::enable_shared_from_this<Consumer> {
  struct Passkey {};

 public:
  // Use NewConsumer.
  Consumer(Passkey, std::string topic, Deps deps);
  // Closes whatever Close has not.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Starts consumption and returns once the message loop runs on its own thread.
  //
  // The start offset is the consumer's `offset()`: the group's position (ManageOffset), or the
  // newest; with Oldest, "newest because nothing is known" becomes the oldest. A position
  // outside the offsets Kafka holds (below the oldest: retention removed records while nothing
  // consumed; above the newest: the topic was recreated) starts at the oldest held offset,
  // logged at warning level with both offsets, so that no message Kafka still holds is skipped.
  // Blocks up to the request time-out to read the partition's offsets.
  //
  // The loop hands the handler one message at a time, in offset order, and waits for it to
  // return. A failed handler is logged and the message stays in flight. Kafka's consumer errors
  // are logged and consumption goes on. The loop keeps the consumer alive until it ends, which
  // happens only at Close (or destruction).
  //
  // Fails with "Empty Message Handler" without a handler, when called twice or after Close, or
  // when the partition cannot be read (unknown topic, no broker); no loop runs then.
  Result<void> Handle(Handler handler);

  // Marks the message at `offset` of `partition` done, so the group's position may pass it, and
  // sets offset(). A smaller offset than before never moves the position back; an offset never
  // handed by this consumer only sets offset(). After Close, or for a partition the consumer
  // does not hold, it records nothing. Never blocks on the network.
  void CommitOffset(std::int32_t partition, std::int64_t offset);
  // CommitOffset(0, offset).
  void CommitOffset(std::int64_t offset) { CommitOffset(0, offset); }

  // Whether work on a message of `partition` may be dropped: the consumer is closed, or (in a
  // group) the partition has been taken from it. Either way the message is delivered again.
  bool Abandoned(std::int32_t partition);

  // Takes the consumer down: commits the recorded position a last time (waiting up to the
  // request time-out), stops the offset management, ends the message loop (waiting for a handler
  // call in progress), and releases the Kafka client. Every step runs even when an earlier one
  // failed; the first failure is returned. A second call does nothing.
  // REQUIRES: not called from the handler.
  Result<void> Close();

  // Where consumption stands, for the metrics: the partition's high watermark as the client
  // last saw it, and the position recorded for the group (committed within a second). nullopt
  // before consumption, after Close, while Handle or Close runs, or when either is unknown.
  // Never blocks on the network.
  struct Progress {
    std::int64_t high_watermark = 0;
    std::int64_t committed = 0;
  };
  std::optional<Progress> CurrentProgress();

  // The same for every partition the consumer holds, in partition order (partition 0 alone
  // outside a group, once consuming). A partition's committed value is its recorded position,
  // else the group's position when it was assigned, else -1. Never blocks on the network.
  struct PartitionProgress {
    std::int32_t partition = 0;
    std::int64_t high_watermark = -1;  // -1 when the client has not seen it yet
    std::int64_t committed = -1;
  };
  std::vector<PartitionProgress> Partitions();

  bool group_mode() const { return group_mode_; }
  // Outside a group: how many partitions of the topic this consumer never reads, as the
  // topic's metadata said when consumption started (0 until then).
  int unread_partitions() const { return unread_partitions_.load(std::memory_order_relaxed); }

  const std::string& topic() const { return topic_; }
  // Before consumption: the offset to start at (-1 newest, -2 oldest, else absolute); once
  // consuming: the start offset, then the offset last given to CommitOffset (or, without Manual,
  // of the last message handled successfully).
  std::int64_t offset() const { return offset_.load(std::memory_order_relaxed); }
  bool manualCommit() const { return manual_commit_; }
  // True once Close has begun: whatever this consumer handed over and has not been marked done
  // is delivered again by the next consumer, so work on it may be dropped.
  bool closed() const { return closing_.load(std::memory_order_acquire); }
  bool fromBegining() const { return from_begining_; }

 private:
  friend Result<std::shared_ptr<Consumer>> NewConsumerWith(const Deps&, std::string,
                                                           std::vector<consopt>);
  friend Result<void> Manual(Consumer& c);
  friend Result<void> Oldest(Consumer& c);
  friend consopt ManageOffset(std::string group);
  friend consopt FlowControl(std::shared_ptr<FlowGate> gate);
  friend consopt JoinGroup(std::string group, std::chrono::milliseconds revoke_wait);

  Result<void> MakeClient(const TlsPem* pem, const std::string& brokers);
  Result<void> UseGroup(const std::string& group);
  void RunLoop(std::stop_token st, const Handler& handler);
  void Deliver(const rd_kafka_message_t& m, const Handler& handler);
  std::optional<std::int64_t> RecordedPosition();
  void CheckUnreadPartitions();

  // Group mode.
  Result<void> UseMembership(const std::string& group, std::chrono::milliseconds revoke_wait);
  Result<void> HandleGroup(Handler handler) REQUIRES(owner_mu_);
  void RunGroupLoop(std::stop_token st, const Handler& handler);
  void RunCommitter(std::stop_token st);
  static void RebalanceCallback(rd_kafka_t*, rd_kafka_resp_err_t err,
                                rd_kafka_topic_partition_list_t* partitions, void* opaque);
  void OnRebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions);
  void Assign(rd_kafka_topic_partition_list_t* partitions);
  void Revoke(rd_kafka_topic_partition_list_t* partitions, bool lost);
  // Commits the recorded positions of `partitions` (all held ones when empty) that moved since
  // their last commit. Blocks up to the request time-out.
  Result<void> CommitHeld(const std::vector<std::int32_t>& partitions) REQUIRES(commit_io_mu_);
  void PauseAll(bool pause);
  // What is handed and not done of `partitions`.
  std::size_t InFlight(const std::vector<std::int32_t>& partitions) REQUIRES(commit_mu_);
  Result<void> CloseGroup() REQUIRES(owner_mu_);
  void JoinLoop();

  const std::string topic_;
  const Deps deps_;
  // The client settings, kept only while options are applied (the group's client copies them).
  internal::ConfPtr conf_;
  internal::KafkaPtr client_;
  internal::TopicPtr topic_handle_;
  // The partition's message queue while consuming.
  internal::QueuePtr part_queue_;
  std::atomic<bool> part_closed_{false};

  std::unique_ptr<internal::OffsetManager> offmanager_;
  // Guards partoffmanager_: CommitOffset and the message loop record through it while Close
  // clears it. Held only around the manager's bookkeeping, never across I/O or the handler.
  Mutex commit_mu_;
  std::unique_ptr<internal::PartitionOffsetManager> partoffmanager_ GUARDED_BY(commit_mu_);

  // Group mode: the held partitions' bookkeeping. A partition is in the map from its
  // assignment until it is let go; CommitOffset records only for partitions in it.
  std::map<std::int32_t, std::unique_ptr<internal::PartitionOffsetManager>> held_
      GUARDED_BY(commit_mu_);
  // Told whenever a message is marked done, and at Close, for a revocation's wait.
  CondVar done_cv_;
  // Serialises commits through the membership with the letting go of partitions, so that no
  // commit of a partition is written once it is let go. Taken before commit_mu_.
  Mutex commit_io_mu_ ACQUIRED_BEFORE(commit_mu_);
  std::map<std::int32_t, std::int64_t> last_committed_ GUARDED_BY(commit_io_mu_);
  internal::QueuePtr commit_results_;  // commit results, matched by a sequence number
  std::uint64_t commit_seq_ GUARDED_BY(commit_io_mu_) = 0;
  // The consumer queue while consuming in a group (yielded to wake the loop).
  internal::QueuePtr group_queue_;
  // Wakes the committer for a stop.
  Mutex committer_mu_;
  CondVar committer_cv_;
  // From a revocation until the next assignment: the periodic commits wait.
  std::atomic<bool> rejoining_{false};
  // Only the loop's thread (which runs the rebalance callback) touches it.
  bool paused_ = false;
  std::atomic<int> unread_partitions_{0};

  // Set by options during creation; read-only once NewConsumer has returned.
  bool group_mode_ = false;
  std::chrono::milliseconds revoke_wait_{0};
  bool manual_commit_ = false;
  bool from_begining_ = false;
  std::shared_ptr<FlowGate> gate_;
  std::atomic<std::int64_t> offset_{-1};
  std::atomic<bool> closing_{false};

  // Serialises Handle and Close.
  Mutex owner_mu_;
  bool closed_ GUARDED_BY(owner_mu_) = false;
  std::jthread committer_;  // group mode: the periodic commits
  std::jthread loop_;       // last: stopped and joined before the state above goes
};

}  // namespace agg::mq
