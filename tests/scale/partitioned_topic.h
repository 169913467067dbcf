#pragma once

// The service's topic as the scale tests and benches see it: several partitions, one consumer
// group shared by several instances of the service. What they need of it: the partition count,
// the end of every partition, and the group's committed position in every partition (read and,
// while the group has no members, set). Producing into the volumes' partitions is the scanner
// simulator's (ProducerOptions::partitions).

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace agg::scale {

using namespace std::chrono_literals;

class PartitionedTopic {
 public:
  // A client of `brokers` (plaintext) for `topic` and `group`; nullptr when the broker does not
  // answer within ten seconds. It never joins the group.
  static std::unique_ptr<PartitionedTopic> Open(const std::string& brokers,
                                                const std::string& topic, const std::string& group,
                                                std::string& error) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (const auto& [name, value] :
         {std::pair{"bootstrap.servers", brokers.c_str()}, std::pair{"group.id", group.c_str()},
          std::pair{"enable.auto.commit", "false"}, std::pair{"log_level", "3"}}) {
      if (rd_kafka_conf_set(conf, name, value, err, sizeof err) != RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        error = err;
        return nullptr;
      }
    }
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (rk == nullptr) {
      error = err;
      return nullptr;
    }
    std::unique_ptr<PartitionedTopic> t(new PartitionedTopic(rk, topic));
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
    const rd_kafka_resp_err_t rc = rd_kafka_metadata(rk, 0, rkt, &md, 10000);
    rd_kafka_topic_destroy(rkt);
    if (rc != RD_KAFKA_RESP_ERR_NO_ERROR || md->topic_cnt != 1 || md->topics[0].err) {
      error = "no metadata of topic " + topic + ": " +
              rd_kafka_err2str(rc != RD_KAFKA_RESP_ERR_NO_ERROR ? rc : md->topics[0].err);
      if (md != nullptr) rd_kafka_metadata_destroy(md);
      return nullptr;
    }
    t->partitions_ = md->topics[0].partition_cnt;
    rd_kafka_metadata_destroy(md);
    return t;
  }

  PartitionedTopic(const PartitionedTopic&) = delete;
  PartitionedTopic& operator=(const PartitionedTopic&) = delete;
  ~PartitionedTopic() {
    rd_kafka_consumer_close(rk_);
    rd_kafka_destroy(rk_);
  }

  int32_t partitions() const { return partitions_; }

  // The offset of the next record of each partition; empty when one cannot be read.
  std::vector<int64_t> Ends() const {
    std::vector<int64_t> out;
    for (int32_t p = 0; p < partitions_; ++p) {
      int64_t low = 0, high = 0;
      if (rd_kafka_query_watermark_offsets(rk_, topic_.c_str(), p, &low, &high, 10000) !=
          RD_KAFKA_RESP_ERR_NO_ERROR) {
        return {};
      }
      out.push_back(high);
    }
    return out;
  }

  // The group's committed offset of each partition (-1 where it has none); empty when the
  // coordinator does not answer.
  std::vector<int64_t> Committed() const {
    std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)>
        list(rd_kafka_topic_partition_list_new(partitions_), rd_kafka_topic_partition_list_destroy);
    for (int32_t p = 0; p < partitions_; ++p) {
      rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), p);
    }
    if (rd_kafka_committed(rk_, list.get(), 10000) != RD_KAFKA_RESP_ERR_NO_ERROR) return {};
    std::vector<int64_t> out(static_cast<std::size_t>(partitions_), -1);
    for (int i = 0; i < list->cnt; ++i) {
      const rd_kafka_topic_partition_t& e = list->elems[i];
      if (e.err == RD_KAFKA_RESP_ERR_NO_ERROR && e.offset >= 0) out[e.partition] = e.offset;
    }
    return out;
  }

  // Moves the group's position in every partition to its end, so that a test sees only its own
  // events. The broker refuses while the group has members (an instance killed by an earlier
  // test stays one until its session times out): retried for up to `limit`.
  bool MoveGroupToEnd(std::chrono::seconds limit, std::string& error) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::vector<int64_t> ends = Ends();
      if (!ends.empty() && Committed() == ends) return true;
      if (!ends.empty()) {
        std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)>
            list(rd_kafka_topic_partition_list_new(partitions_),
                 rd_kafka_topic_partition_list_destroy);
        for (int32_t p = 0; p < partitions_; ++p) {
          rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), p)->offset = ends[p];
        }
        const rd_kafka_resp_err_t rc = rd_kafka_commit(rk_, list.get(), 0);
        if (rc == RD_KAFKA_RESP_ERR_NO_ERROR) return true;
        error = rd_kafka_err2str(rc);
      } else {
        error = "cannot read the ends of the partitions";
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1s);
    }
  }

 private:
  PartitionedTopic(rd_kafka_t* rk, std::string topic) : rk_(rk), topic_(std::move(topic)) {}

  rd_kafka_t* rk_;
  std::string topic_;
  int32_t partitions_ = 0;
};

}  // namespace agg::scale
