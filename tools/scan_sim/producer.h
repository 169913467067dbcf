#pragma once

// A Kafka producer for scan-sim: sends keyed messages to one partition of one topic and counts
// what the broker acknowledged. Ordering is kept (idempotent producer), so a consumer sees the
// events of a scan in the order they were sent. Not thread-safe: one thread sends, polls and
// flushes.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ctserr/result.h"

namespace agg::scansim {

struct ProducerOptions {
  std::string brokers;
  std::string topic;
  // The partition every message goes to; -1 lets librdkafka's partitioner choose by key.
  int32_t partition = 0;
  // TLS with a client certificate; the broker's certificate must match the broker's host name
  // or address.
  bool tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // Upper bound for one message from Send until the broker acknowledges it (or it fails).
  std::chrono::milliseconds delivery_timeout{60000};
};

class Producer {
 public:
  // Builds the client; contacts no broker yet. Fails on an option librdkafka refuses (for
  // example an unreadable certificate file).
  static Result<std::unique_ptr<Producer>> Create(const ProducerOptions& options);

  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  ~Producer();

  // Queues one message (copying key and value). While the local queue is full, serves delivery
  // reports until there is room, for at most the delivery time-out. Fails when the message
  // cannot be queued or a fatal producer error has occurred.
  Result<void> Send(std::string_view key, std::string_view value);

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
