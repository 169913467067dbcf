#include "producer.h"

#include <string>
#include <utility>

namespace agg::scansim {
namespace {

using ctserr::ErrorT;

struct ConfDestroy {
  void operator()(rd_kafka_conf_t* c) const noexcept { rd_kafka_conf_destroy(c); }
};

Result<void> Set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char err[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    return ErrorT::Plain(std::string("kafka option ") + name + ": " + err);
  }
  return Ok();
}

}  // namespace

int32_t VolumePartition(std::string_view volume_id, int32_t partitions) {
  // The murmur2 partitioner reads neither the topic nor the opaques; an empty volume ID is
  // hashed as zero bytes, which needs a pointer that is not null (a null key would be
  // partitioned at random).
  static constexpr char kEmpty = 0;
  const void* key = volume_id.empty() ? &kEmpty : volume_id.data();
  return rd_kafka_msg_partitioner_murmur2(nullptr, key, volume_id.size(), partitions, nullptr,
                                          nullptr);
}

Producer::Producer(const ProducerOptions& options) : options_(options) {}

Producer::~Producer() = default;

Result<std::unique_ptr<Producer>> Producer::Create(const ProducerOptions& options) {
  std::unique_ptr<Producer> p(new Producer(options));
  std::unique_ptr<rd_kafka_conf_t, ConfDestroy> conf(rd_kafka_conf_new());

  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", options.brokers},
      {"client.id", "scan-sim"},
      // Keeps the order of a scan's events across retries.
      {"enable.idempotence", "true"},
      {"message.timeout.ms", std::to_string(options.delivery_timeout.count())},
      {"linger.ms", "5"},
      // Large chunks of file records; the stack's broker takes messages up to 16 MiB.
      {"message.max.bytes", "16777216"},
      {"queue.buffering.max.messages", "200000"},
  };
  for (const auto& [name, value] : settings) {
    if (auto r = Set(conf.get(), name, value); !r) return r.error();
  }
  if (options.tls) {
    const std::pair<const char*, std::string> tls[] = {
        {"security.protocol", "ssl"},
        {"ssl.ca.location", options.ca_file},
        {"ssl.certificate.location", options.cert_file},
        {"ssl.key.location", options.key_file},
        {"ssl.endpoint.identification.algorithm", "https"},
    };
    for (const auto& [name, value] : tls) {
      if (value.empty()) continue;
      if (auto r = Set(conf.get(), name, value); !r) return r.error();
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf.get(), &Producer::OnDelivery);
  rd_kafka_conf_set_opaque(conf.get(), p.get());

  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), err, sizeof err);
  if (rk == nullptr) return ErrorT::Plain(std::string("creating the Kafka producer: ") + err);
  conf.release();  // owned by rk from here on
  p->rk_.reset(rk);

  rd_kafka_topic_t* topic = rd_kafka_topic_new(rk, options.topic.c_str(), nullptr);
  if (topic == nullptr) {
    return ErrorT::Plain("topic " + options.topic + ": " + rd_kafka_err2str(rd_kafka_last_error()));
  }
  p->topic_.reset(topic);
  return p;
}

void Producer::OnDelivery(rd_kafka_t* /*rk*/, const rd_kafka_message_t* msg, void* opaque) {
  auto* self = static_cast<Producer*>(opaque);
  if (msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++self->delivered_;
    return;
  }
  if (self->failed_++ == 0) self->first_failure_ = rd_kafka_err2str(msg->err);
}

int32_t Producer::PartitionFor(std::optional<std::string_view> volume_id) const {
  if (options_.partitions >= 1) {
    // A status update closes a scanner run across volumes: it belongs to no volume's
    // partition, and the aggregator applies it correctly from any of them.
    return volume_id ? VolumePartition(*volume_id, options_.partitions) : 0;
  }
  return options_.partition < 0 ? RD_KAFKA_PARTITION_UA : options_.partition;
}

Result<void> Producer::Send(std::string_view key, std::string_view value,
                            std::optional<std::string_view> volume_id) {
  const auto deadline = std::chrono::steady_clock::now() + options_.delivery_timeout;
  const int32_t partition = PartitionFor(volume_id);
  while (true) {
    // librdkafka copies both buffers (F_COPY) and does not write to them.
    const int rc = rd_kafka_produce(topic_.get(), partition, RD_KAFKA_MSG_F_COPY,
                                    const_cast<char*>(value.data()), value.size(), key.data(),
                                    key.size(), nullptr);
    if (rc == 0) return Ok();
    const rd_kafka_resp_err_t err = rd_kafka_last_error();
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      char reason[512];
      if (rd_kafka_fatal_error(rk_.get(), reason, sizeof reason) != RD_KAFKA_RESP_ERR_NO_ERROR) {
        return ErrorT::Plain(std::string("fatal producer error: ") + reason);
      }
      return ErrorT::Plain(std::string("queueing a message: ") + rd_kafka_err2str(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return ErrorT::Plain("the producer queue stayed full: the broker acknowledges nothing");
    }
    rd_kafka_poll(rk_.get(), 100);
  }
}

void Producer::Poll() { rd_kafka_poll(rk_.get(), 0); }

Result<void> Producer::Flush(std::chrono::milliseconds timeout) {
  // Flush serves the delivery reports itself.
  if (rd_kafka_flush(rk_.get(), static_cast<int>(timeout.count())) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return ErrorT::Plain(std::to_string(rd_kafka_outq_len(rk_.get())) +
                         " messages still undelivered after " + std::to_string(timeout.count()) +
                         " ms");
  }
  if (failed_ > 0) {
    return ErrorT::Plain(std::to_string(failed_) + " messages failed, first: " + first_failure_);
  }
  return Ok();
}

}  // namespace agg::scansim
