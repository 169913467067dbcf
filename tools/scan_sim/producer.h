#pragma once

// A Kafka producer for scan-sim: sends keyed messages to one topic, to one fixed partition or to
// the partition of each event's volume, and counts what the broker acknowledged. Ordering is
// kept (idempotent producer), so a consumer sees the events of a partition in the order they
// were sent. Not thread-safe: one thread sends, polls and flushes.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctserr/result.h"

namespace agg::scansim {

struct ProducerOptions {
  std::string brokers;
  std::string topic;
  // The partition every message goes to; -1 lets librdkafka's partitioner choose by key.
  // Unused when `partitions` is set.
  int32_t partition = 0;
  // When at least 1: the topic's partition count, and each message goes to the partition of its
  // volume (VolumePartition), or to partition 0 when it names no volume. 0: to `partition`.
  int32_t partitions = 0;
  // TLS with a client certificate; the broker's certificate must match the broker's host name
  // or address.
  bool tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // Upper bound for one message from Send until the broker acknowledges it (or it fails).
  std::chrono::milliseconds delivery_timeout{60000};
};

// The partition of the events of volume `volume_id` (as the payloads spell it, without any
// prefix) in a topic of `partitions` partitions: Kafka's default partitioning of a message key,
// applied to the volume ID's bytes: (murmur2(volume_id) & 0x7fffffff) % partitions, computed by
// librdkafka's Java-compatible murmur2 partitioner. Producers must choose the partition this way
// themselves, since the message key is the event type.
// REQUIRES: partitions >= 1.
int32_t VolumePartition(std::string_view volume_id, int32_t partitions);

class Producer {
 public:
  // Builds the client; contacts no broker yet. Fails on an option librdkafka refuses (for
  // example an unreadable certificate file).
  static Result<std::unique_ptr<Producer>> Create(const ProducerOptions& options);

  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  ~Producer();

  // Queues one message (copying key and value) for the partition the options choose, given the
  // volume the event is about (none for a "statusUpdate"). While the local queue is full, serves
  // delivery reports until there is room, for at most the delivery time-out. Fails when the
  // message cannot be queued or a fatal producer error has occurred; a partition the topic does
  // not have fails its delivery.
  Result<void> Send(std::string_view key, std::string_view value,
                    std::optional<std::string_view> volume_id = std::nullopt);

  // The partition Send chooses for an event of `volume_id` (RD_KAFKA_PARTITION_UA: librdkafka's
  // partitioner chooses by key).
  int32_t PartitionFor(std::optional<std::string_view> volume_id) const;

  // Serves delivery reports that are ready; returns at once.
  void Poll();

  // Waits until every queued message is acknowledged or failed, for at most `timeout`. Fails if
  // messages are still outstanding afterwards or any delivery failed.
  Result<void> Flush(std::chrono::milliseconds timeout);

  uint64_t delivered() const { return delivered_; }
  uint64_t failed() const { return failed_; }

 private:
  struct KafkaDestroy {
    void operator()(rd_kafka_t* rk) const noexcept { rd_kafka_destroy(rk); }
  };
  struct TopicDestroy {
    void operator()(rd_kafka_topic_t* t) const noexcept { rd_kafka_topic_destroy(t); }
  };

  explicit Producer(const ProducerOptions& options);
  static void OnDelivery(rd_kafka_t* rk, const rd_kafka_message_t* msg, void* opaque);

  ProducerOptions options_;
  uint64_t delivered_ = 0;
  uint64_t failed_ = 0;
  std::string first_failure_;
  std::unique_ptr<rd_kafka_t, KafkaDestroy> rk_;
  std::unique_ptr<rd_kafka_topic_t, TopicDestroy> topic_;
};

}  // namespace agg::scansim
