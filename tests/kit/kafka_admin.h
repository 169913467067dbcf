#pragma once

// Test-side Kafka access for the consumer suites: topics, producing, deleting records, and the
// committed offsets of a group as an outside admin client sees them.

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctserr/result.h"
#include "kit/stack_env.h"
#include "mq/deps.h"
#include "mq/internal/rdkafka_ptr.h"

namespace agg::mq::testing {

// Where the tests reach Kafka: brokers, and the TLS material when the listener wants TLS.
struct KafkaTarget {
  std::string name;  // "plaintext" or "tls", for test names
  std::string brokers;
  std::optional<TlsPem> tls;
};

// A record to produce; nullopt key or value produces a null one.
struct Record {
  std::optional<std::string> key;
  std::optional<std::string> value;
};

// A group's committed position as an admin query returns it.
struct GroupOffset {
  std::int64_t offset = -1;  // -1 when none
  std::string metadata;
};

// The stack's broker for a target name ("plaintext" or "tls"), with the certificate files the
// service reads for the TLS listener.
KafkaTarget StackTarget(const agg::testing::StackEnv& env, const std::string& name);

// A record as read back from a topic.
struct TopicRecord {
  std::string key;
  std::string value;
  std::map<std::string, std::string> headers;
};

// Reads up to `max` records of partition 0 of `topic`, from `from` on, waiting up to `wait` for
// them; fewer when the wait runs out.
std::vector<TopicRecord> ReadTopic(const KafkaTarget& target, const std::string& topic,
                                   std::int64_t from, std::size_t max,
                                   std::chrono::milliseconds wait);

class KafkaAdmin {
 public:
  static Result<std::unique_ptr<KafkaAdmin>> Connect(const KafkaTarget& target);

  // A topic with one partition.
  Result<void> CreateTopic(const std::string& topic);
  Result<void> DeleteTopic(const std::string& topic);
  // Produces to partition 0 and waits until every record is acknowledged.
  Result<void> Produce(const std::string& topic, const std::vector<Record>& records);
  // `count` records with key "k" and values "v<i>" padded to `value_size` bytes.
  Result<void> ProduceN(const std::string& topic, int count, std::size_t value_size = 0);
  // Deletes the records below `offset`: the partition's oldest offset becomes `offset`.
  Result<void> DeleteRecordsBefore(const std::string& topic, std::int64_t offset);
  // The partition's oldest offset and the offset of the next produced record.
  Result<std::pair<std::int64_t, std::int64_t>> Watermarks(const std::string& topic);
  // The group's committed position of partition 0. Both calls retry for up to 30 s while the
  // group's coordinator is not ready (just after a broker start or restart).
  Result<GroupOffset> Committed(const std::string& group, const std::string& topic);
  // Sets the group's committed position of partition 0 (the group must have no members).
  Result<void> SetCommitted(const std::string& group, const std::string& topic,
                            std::int64_t offset);

 private:
  explicit KafkaAdmin(internal::KafkaPtr rk);
  Result<internal::EventPtr> Wait(rd_kafka_event_type_t type);
  // One attempt each; `retriable` says whether the failure may pass.
  Result<GroupOffset> CommittedOnce(const std::string& group, const std::string& topic,
                                    bool& retriable);
  Result<void> SetCommittedOnce(const std::string& group, const std::string& topic,
                                std::int64_t offset, bool& retriable);

  internal::KafkaPtr rk_;
  internal::QueuePtr results_;
};

// A name no earlier run used: `prefix` + pid + time + counter.
std::string UniqueName(const std::string& prefix);

}  // namespace agg::mq::testing
