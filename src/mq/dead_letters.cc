#include "mq/dead_letters.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include "clog/clog.h"
#include "ctserr/error.h"
#include "metrics/metrics.h"
#include "mq/internal/config.h"
#include "mq/internal/rdkafka_ptr.h"

namespace agg::mq {
namespace {

using Clock = std::chrono::steady_clock;

// Past the acknowledgement time-out the client reports the record as timed out by itself; this
// much more is waited for that report before Write gives up on its own.
constexpr auto kReportGrace = std::chrono::seconds(2);
// How long one poll for delivery reports blocks. Another Write's poll may serve this one's
// report, so a waiting Write looks again at least this often.
constexpr auto kPollPeriod = std::chrono::milliseconds(50);
// Serving the reports of purged records when a client is released.
constexpr int kReleasePolls = 20;

struct HeadersDeleter {
  void operator()(rd_kafka_headers_t* h) const noexcept { rd_kafka_headers_destroy(h); }
};
using HeadersPtr = std::unique_ptr<rd_kafka_headers_t, HeadersDeleter>;

struct ErrorDeleter {
  void operator()(rd_kafka_error_t* e) const noexcept { rd_kafka_error_destroy(e); }
};
using ErrorPtr = std::unique_ptr<rd_kafka_error_t, ErrorDeleter>;

// The broker's verdict on one record, set by the delivery report.
struct Delivery {
  std::atomic<bool> done{false};
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;  // written before `done`
};

// The delivery report of every record: its opaque is a heap copy of the writer's
// shared_ptr<Delivery>, released here, so a report that comes after its Write gave up finds
// the state still alive.
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  std::unique_ptr<std::shared_ptr<Delivery>> d(
      static_cast<std::shared_ptr<Delivery>*>(m->_private));
  if (!d) return;
  (*d)->err = m->err;
  (*d)->done.store(true, std::memory_order_release);
}

int Millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, 1 << 30));
}

// Now in UTC as RFC 3339 with milliseconds: "2024-05-06T07:08:09.123Z".
std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) %
                  std::chrono::seconds(1);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s.%03dZ", date, static_cast<int>(ms.count()));
  return buf;
}

void AddHeader(rd_kafka_headers_t& h, std::string_view name, const std::string& value) {
  (void)rd_kafka_header_add(&h, name.data(), static_cast<ssize_t>(name.size()), value.data(),
                            static_cast<ssize_t>(value.size()));
}

}  // namespace

namespace internal {

// One Kafka producer of the dead-letter topic.
class DeadLetterProducer {
 public:
  static Result<std::shared_ptr<DeadLetterProducer>> Make(const Deps& deps,
                                                          const std::string& topic,
                                                          std::chrono::milliseconds ack_timeout);

  // Records not yet acknowledged are dropped: their Writes have failed or are failing.
  ~DeadLetterProducer() {
    (void)rd_kafka_purge(rk_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    for (int i = 0; i < kReleasePolls && rd_kafka_outq_len(rk_.get()) > 0; ++i) {
      rd_kafka_poll(rk_.get(), 10);
    }
  }
  DeadLetterProducer(const DeadLetterProducer&) = delete;
  DeadLetterProducer& operator=(const DeadLetterProducer&) = delete;

  // Produces `letter` and waits for its delivery report until `deadline`. Sets `broken` when
  // the failure may be the client's own (a new one may do better).
  Result<void> Send(const std::string& topic, const DeadLetter& letter, Clock::time_point deadline,
                    bool& broken);

  // Waits up to `wait` for every record to be acknowledged.
  void Flush(std::chrono::milliseconds wait) { (void)rd_kafka_flush(rk_.get(), Millis(wait)); }

 private:
  explicit DeadLetterProducer(KafkaPtr rk) : rk_(std::move(rk)) {}
  // The client's fatal error, if it has one: it refuses every record from then on.
  std::optional<std::string> Fatal();

  KafkaPtr rk_;
};

Result<std::shared_ptr<DeadLetterProducer>> DeadLetterProducer::Make(
    const Deps& deps, const std::string& topic, std::chrono::milliseconds ack_timeout) {
  clog::LogFields log{"MESSAGE QUEUE", "DEADLETTER"};
  Result<KafkaDetails> details = getConfig(deps);
  if (!details) {
    log.Errorf("Error while getting configured Kafka details for dead letters, %v\n",
               details.error());
    return details.error();
  }
  std::optional<TlsPem> pem;
  if (details->secure) {
    TlsStep step = TlsStep::kReadCA;
    Result<TlsPem> loaded = deps.init_tls(step);
    if (!loaded) {
      log.Errorf("Error while initializing TLS for dead letters, %v\n", loaded.error());
      return loaded.error();
    }
    pem = std::move(loaded).value();
  }
  Result<ConfPtr> conf =
      ConnectionConf("QUELTA" + topic + "Producer", *details, pem ? &*pem : nullptr);
  pem.reset();  // the settings hold their own copy of the key
  if (!conf) {
    log.Errorf("Error while initializing the dead-letter producer, %v\n", conf.error());
    return conf.error();
  }
  const std::string timeout = std::to_string(Millis(ack_timeout));
  struct Setting {
    const char* name;
    const std::string value;
  };
  const Setting settings[] = {
      // Acknowledged only once every in-sync replica has the record, and written once even
      // when the client sends it again after a lost answer.
      {"enable.idempotence", "true"},
      {"acks", "all"},
      // The client gives up on a record (and reports it) after the acknowledgement time-out.
      {"message.timeout.ms", timeout},
      // Records up to what the broker takes: an event the broker accepted on the consumed topic
      // must fit here too, whatever this client's own smaller default.
      {"message.max.bytes", "16777216"},
  };
  for (const Setting& s : settings) {
    if (Result<void> r = SetConf(**conf, s.name, s.value); !r) {
      log.Errorf("Error while initializing the dead-letter producer, %v\n", r.error());
      return r.error();
    }
  }
  rd_kafka_conf_set_dr_msg_cb(conf->get(), &OnDelivery);

  char errstr[512];
  KafkaPtr rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf->get(), errstr, sizeof errstr));
  if (!rk) {
    log.Errorf("Error while initializing the dead-letter producer, %v\n", errstr);
    return Err::Plain(errstr);
  }
  (void)conf->release();  // owned by the client now
  return std::shared_ptr<DeadLetterProducer>(new DeadLetterProducer(std::move(rk)));
}

std::optional<std::string> DeadLetterProducer::Fatal() {
  char errstr[512];
  if (rd_kafka_fatal_error(rk_.get(), errstr, sizeof errstr) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    return std::nullopt;
  }
  return std::string(errstr);
}

Result<void> DeadLetterProducer::Send(const std::string& topic, const DeadLetter& letter,
                                      Clock::time_point deadline, bool& broken) {
  HeadersPtr headers(rd_kafka_headers_new(5));
  AddHeader(*headers, kHeaderReason, letter.reason);
  AddHeader(*headers, kHeaderStatus, std::to_string(letter.status));
  AddHeader(*headers, kHeaderPartition, std::to_string(letter.partition));
  AddHeader(*headers, kHeaderOffset, std::to_string(letter.offset));
  AddHeader(*headers, kHeaderTime, UtcNow());

  auto delivery = std::make_shared<Delivery>();
  auto opaque = std::make_unique<std::shared_ptr<Delivery>>(delivery);
  // The client copies key and value (RD_KAFKA_MSG_F_COPY); it never writes to them. An empty
  // key goes out as none, as the consumer hands a record without a key over.
  std::array<rd_kafka_vu_t, 6> vus{};
  vus[0].vtype = RD_KAFKA_VTYPE_TOPIC;
  vus[0].u.cstr = topic.c_str();
  vus[1].vtype = RD_KAFKA_VTYPE_MSGFLAGS;
  vus[1].u.i = RD_KAFKA_MSG_F_COPY;
  vus[2].vtype = RD_KAFKA_VTYPE_KEY;
  vus[2].u.mem = {letter.key.empty() ? nullptr : const_cast<char*>(letter.key.data()),
                  letter.key.size()};
  vus[3].vtype = RD_KAFKA_VTYPE_VALUE;
  vus[3].u.mem = {const_cast<char*>(letter.value.data()), letter.value.size()};
  vus[4].vtype = RD_KAFKA_VTYPE_HEADERS;
  vus[4].u.headers = headers.get();
  vus[5].vtype = RD_KAFKA_VTYPE_OPAQUE;
  vus[5].u.ptr = opaque.get();
  if (ErrorPtr error(rd_kafka_produceva(rk_.get(), vus.data(), vus.size())); error) {
    // Nothing was queued: a full local queue, a record too large, a fatal error.
    broken = rd_kafka_error_is_fatal(error.get()) || Fatal().has_value();
    return Err::Plain(rd_kafka_error_string(error.get()));
  }
  // Both belong to the client now; the opaque comes back in the delivery report.
  (void)headers.release();
  (void)opaque.release();

  while (!delivery->done.load(std::memory_order_acquire)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      broken = true;
      return Err::Plain("no delivery report from the client in time");
    }
    rd_kafka_poll(rk_.get(), Millis(std::min(left, std::chrono::milliseconds(kPollPeriod))));
  }
  if (delivery->err == RD_KAFKA_RESP_ERR_NO_ERROR) return Ok();
  // The client's own failures (time-out, connection, TLS, purge) have negative codes and may
  // pass with a new client; a broker's refusal of the record (too large, not authorised) would
  // only come again.
  const std::optional<std::string> fatal = Fatal();
  broken = fatal.has_value() || delivery->err < 0;
  if (fatal) return Err::Plain(*fatal);
  return Err::Plain(rd_kafka_err2str(delivery->err));
}

}  // namespace internal

std::string DeadLetterTopic(const Deps& deps) {
  std::string topic = deps.getenv(kEnvDeadLetterTopic);
  return topic.empty() ? std::string(kDefaultDeadLetterTopic) : topic;
}

DeadLetters::DeadLetters(Deps deps, DeadLetterOptions options)
    : deps_(std::move(deps)),
      topic_(options.topic.empty() ? DeadLetterTopic(deps_) : std::move(options.topic)),
      ack_timeout_(options.ack_timeout),
      close_timeout_(options.close_timeout) {}

DeadLetters::~DeadLetters() {
  std::shared_ptr<internal::DeadLetterProducer> producer;
  {
    MutexLock lock(producer_mu_);
    producer = std::move(producer_);
  }
  if (producer) producer->Flush(close_timeout_);
}

Result<std::shared_ptr<internal::DeadLetterProducer>> DeadLetters::Producer() {
  {
    MutexLock lock(producer_mu_);
    if (producer_) return producer_;
  }
  // Made outside the lock (the settings may come from the configuration store); should two
  // Writes both make one, the first published is kept and the other released.
  auto made = internal::DeadLetterProducer::Make(deps_, topic_, ack_timeout_);
  if (!made) return made.error();
  MutexLock lock(producer_mu_);
  if (!producer_) producer_ = std::move(made).value();
  return producer_;
}

void DeadLetters::Discard(const std::shared_ptr<internal::DeadLetterProducer>& broken) {
  MutexLock lock(producer_mu_);
  // Another Write may have discarded it already and made a new one: that one stays.
  if (producer_ == broken) producer_.reset();
}

Result<void> DeadLetters::Write(const DeadLetter& letter) {
  clog::LogFields log{"MESSAGE QUEUE", "DEADLETTER"};
  const auto deadline = Clock::now() + ack_timeout_ + kReportGrace;
  Result<std::shared_ptr<internal::DeadLetterProducer>> producer = Producer();
  if (!producer) {
    metrics::DeadLetterFailed();
    return producer.error();  // logged where it happened
  }
  bool broken = false;
  Result<void> sent = (*producer)->Send(topic_, letter, deadline, broken);
  if (!sent) {
    log.Errorf("Error while writing dead letter of offset %v (partition %v) to topic %v, %v\n",
               letter.offset, letter.partition, topic_, sent.error());
    if (broken) Discard(*producer);
    metrics::DeadLetterFailed();
    return sent;
  }
  log.Warnf("Dead letter of offset %v (partition %v, key %v) written to topic %v: %v\n",
            letter.offset, letter.partition, letter.key, topic_, letter.reason);
  metrics::DeadLettered(metrics::EventTypeOf(letter.key));
  return Ok();
}

}  // namespace agg::mq
