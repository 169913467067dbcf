#include "mq/position_reader.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <utility>

#include "clog/clog.h"
#include "common/format.h"
#include "mq/internal/config.h"
#include "mq/internal/rdkafka_ptr.h"

namespace agg::mq {
namespace {

constexpr int32_t kPartition = 0;

// What is left of a reading's time, in the client's milliseconds (at least 1: 0 would not wait
// at all).
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

// A broker that cannot be reached is told by the reading's own result, once per outage (see
// Run); the client's error events would repeat it for every connection attempt.
void IgnoreClientError(rd_kafka_t*, int, const char*, void*) {}

}  // namespace

PositionReader::PositionReader(Deps deps, std::string topic, std::string group, Options options)
    : deps_(std::move(deps)),
      topic_(std::move(topic)),
      group_(std::move(group)),
      options_(options) {}

PositionReader::~PositionReader() {
  std::jthread thread;
  {
    MutexLock lock(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    wake_.NotifyAll();
    thread.join();
  }
}

std::optional<PositionReader::Position> PositionReader::Latest() {
  MutexLock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!wanted_ && (!last_attempt_ || now - *last_attempt_ >= options_.interval)) {
    wanted_ = true;
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    wake_.NotifyAll();
  }
  return last_;
}

void PositionReader::Run(std::stop_token st) {
  clog::LogFields log{"MESSAGE QUEUE", "POSITION"};
  for (;;) {
    {
      MutexLock lock(mu_);
      if (!wake_.Wait(mu_, st, [this]() REQUIRES(mu_) { return wanted_; })) return;
      last_attempt_ = std::chrono::steady_clock::now();
    }
    Result<Position> read = ReadNow();
    MutexLock lock(mu_);
    wanted_ = false;
    if (read) {
      last_ = *read;
      if (failing_) log.Infof("The position of group %v on topic %v is read again", group_, topic_);
      failing_ = false;
    } else if (!failing_) {
      failing_ = true;
      log.Warnf(
          "Cannot read the position of group %v on topic %v from the broker (the lag shown is "
          "as last read): %v",
          group_, topic_, read.error());
    }
  }
}

Result<PositionReader::Position> PositionReader::ReadNow() {
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  Result<internal::KafkaDetails> details = internal::getConfig(deps_);
  if (!details) return details.error();
  std::optional<TlsPem> pem;
  if (details->secure) {
    TlsStep step = TlsStep::kReadCA;
    Result<TlsPem> loaded = deps_.init_tls(step);
    if (!loaded) return loaded.error();
    pem = std::move(loaded).value();
  }
  Result<internal::ConfPtr> conf = internal::ClientConf(topic_, *details, pem ? &*pem : nullptr);
  pem.reset();  // the settings hold their own copy of the key
  if (!conf) return conf.error();
  if (Result<void> r = internal::SetConf(**conf, "group.id", group_); !r) return r.error();
  rd_kafka_conf_set_error_cb(conf->get(), &IgnoreClientError);

  char errstr[512];
  internal::KafkaPtr client(rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr));
  if (!client) return Err::Plain(errstr);
  (void)conf->release();  // owned by the client now

  std::int64_t low = 0;
  std::int64_t high = 0;
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(
      client.get(), topic_.c_str(), kPartition, &low, &high, MillisLeft(deadline));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err::Plain(strfmt::Sprintf("the offsets of %v: %v", topic_, rd_kafka_err2str(err)));
  }
  internal::PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), kPartition);
  err = rd_kafka_committed(client.get(), list.get(), MillisLeft(deadline));
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = list->elems[0].err;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err::Plain(
        strfmt::Sprintf("the committed offset of group %v: %v", group_, rd_kafka_err2str(err)));
  }
  // "No committed offset" comes as a negative one; a consumer of the group starts at the
  // oldest held offset then (and so does one whose offset retention has passed).
  const std::int64_t committed = std::max(list->elems[0].offset, low);
  return Position{high, committed, std::chrono::system_clock::now()};
}

}  // namespace agg::mq
