#include "mq/consumer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stop_token>
#include <utility>

#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "mq/internal/config.h"
#include "mq/internal/offset_manager.h"
#include "mq/internal/offsets.h"

namespace agg::mq {
namespace {

constexpr int32_t kPartition = 0;
// Messages taken from the client per round of the loop. The loop wakes at once when messages
// arrive or Close yields the queue; the poll period only bounds how late a stop is seen should
// a wake-up be missed.
constexpr std::size_t kBatch = 1000;
// Under flow control, messages are taken a few at a time, so that what is taken past the
// gate's bound before it closes stays small.
constexpr std::size_t kGatedBatch = 16;
// How often a closed gate is looked at again while the loop also serves the client's events.
constexpr auto kGateWait = std::chrono::milliseconds(200);
constexpr int kPollMs = 500;

int Millis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

Err KafkaError(rd_kafka_resp_err_t err) { return Err::Plain(rd_kafka_err2str(err)); }

// The consumer whose message loop runs on this thread, so that a Close from its handler is
// refused rather than waiting for itself.
thread_local const Consumer* tls_loop_owner = nullptr;

// Errors the client reports about consumption (the partition has gone, no broker answers, ...)
// arrive here, on the thread that serves the client's events. The text names topic and
// partition where the client knows them. `opaque` is the consumer's topic.
void LogClientError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  const auto* topic = static_cast<const std::string*>(opaque);
  log.Errorf("Partition consumer error in topic %v, %v\n", *topic,
             Err::Plain(strfmt::Sprintf("%v (%v)", reason,
                                        rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)))));
}

}  // namespace

Result<void> Manual(Consumer& c) {
  c.manual_commit_ = true;
  return Ok();
}

Result<void> Oldest(Consumer& c) {
  c.from_begining_ = true;
  return Ok();
}

consopt ManageOffset(std::string group) {
  return [group = std::move(group)](Consumer& c) { return c.UseGroup(group); };
}

consopt FlowControl(std::shared_ptr<FlowGate> gate) {
  return [gate = std::move(gate)](Consumer& c) -> Result<void> {
    c.gate_ = gate;
    return Ok();
  };
}

Consumer::Consumer(Passkey, std::string topic, Deps deps)
    : topic_(std::move(topic)), deps_(std::move(deps)) {}

Consumer::~Consumer() { (void)Close(); }

Result<std::shared_ptr<Consumer>> NewConsumerWith(const Deps& deps, std::string topic,
                                                  std::vector<consopt> options) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  auto c = std::make_shared<Consumer>(Consumer::Passkey{}, std::move(topic), deps);

  Result<internal::KafkaDetails> details = internal::getConfig(deps);
  if (!details) {
    log.Errorf("Error while getting configured Kafka details, %v\n", details.error());
    return details.error();
  }

  std::optional<TlsPem> pem;
  if (details->secure) {
    TlsStep step = TlsStep::kReadCA;
    Result<TlsPem> loaded = deps.init_tls(step);
    if (!loaded) {
      if (step == TlsStep::kReadCA) {
        log.Errorf("Error while reading CA cert file, %v\n", loaded.error());
      } else {
        log.Errorf("Error while loading certificate and key pair, %v\n", loaded.error());
      }
      log.Errorf("Error while initializing TLS, %v\n", loaded.error());
      return loaded.error();
    }
    pem = std::move(loaded).value();
  }

  if (Result<void> r = c->MakeClient(pem ? &*pem : nullptr, details->brokers); !r) {
    return r.error();
  }
  pem.reset();  // the client has its own copy of the key

  for (consopt& option : options) {
    if (Result<void> r = option(*c); !r) {
      log.Errorf("Error while initializing new Kafka consumer with custom options, %v\n",
                 r.error());
      return r.error();
    }
  }
  c->conf_.reset();
  return c;
}

Result<void> Consumer::MakeClient(const TlsPem* pem, const std::string& brokers) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  internal::KafkaDetails details{brokers, pem != nullptr};
  Result<internal::ConfPtr> conf = internal::ClientConf(topic_, details, pem);
  if (!conf) {
    log.Errorf("Error while initializing new Kafka client, %v\n", conf.error());
    return conf.error();
  }
  conf_ = std::move(conf).value();
  // The topic outlives both clients made from these settings (this one and the group's).
  rd_kafka_conf_set_opaque(conf_.get(), const_cast<std::string*>(&topic_));
  rd_kafka_conf_set_error_cb(conf_.get(), &LogClientError);

  // Making a client contacts no broker; asking for the cluster's metadata does, so an attempt
  // succeeds only once a broker has answered.
  const auto wait = deps_.metadata_retry_backoff * deps_.metadata_retry_max;
  std::optional<Err> last;
  for (int attempt = 1; attempt <= std::max(1, deps_.create_attempts); ++attempt) {
    char errstr[512];
    internal::ConfPtr copy(rd_kafka_conf_dup(conf_.get()));
    internal::KafkaPtr client(rd_kafka_new(RD_KAFKA_CONSUMER, copy.get(), errstr, sizeof errstr));
    if (client) {
      (void)copy.release();  // owned by the client now
      const rd_kafka_metadata_t* md = nullptr;
      rd_kafka_resp_err_t err = rd_kafka_metadata(client.get(), 0, nullptr, &md, Millis(wait));
      internal::MetadataPtr owned(md);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        client_ = std::move(client);
        last.reset();
        break;
      }
      last = Err::Plain(
          strfmt::Sprintf("no broker of %v answered: %v", brokers, rd_kafka_err2str(err)));
    } else {
      last = Err::Plain(errstr);
    }
    // Pausing after the last attempt too keeps the caller's pace at one attempt per period.
    deps_.pause(deps_.create_pause);
  }
  if (last) {
    log.Errorf("Error while initializing new Kafka client, %v\n", *last);
    return *last;
  }

  topic_handle_.reset(rd_kafka_topic_new(client_.get(), topic_.c_str(), nullptr));
  if (!topic_handle_) {
    Err err = KafkaError(rd_kafka_last_error());
    log.Errorf("Error while initializing new Kafka consumer, %v\n", err);
    client_.reset();
    return err;
  }
  offset_.store(internal::kOffsetNewest);
  return Ok();
}

Result<void> Consumer::UseGroup(const std::string& group) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  if (!conf_) return Err::Plain("ManageOffset is applied only while the consumer is made");
  Result<std::unique_ptr<internal::OffsetManager>> om =
      internal::OffsetManager::New(*conf_, group, deps_.commit_interval, deps_.request_timeout);
  if (!om) {
    log.Errorf("Error while initializing offset manager , %v\n", om.error());
    return om.error();
  }
  Result<internal::Committed> committed = (*om)->FetchCommitted(topic_);
  if (!committed) {
    log.Errorf("Error while initializing partition offset manager for topic %v, %v\n", topic_,
               committed.error());
    return committed.error();
  }
  {
    MutexLock lock(commit_mu_);
    partoffmanager_ =
        std::make_unique<internal::PartitionOffsetManager>(committed->offset, committed->metadata);
  }
  offmanager_ = std::move(om).value();
  offset_.store(committed->offset);
  log.Debugf("Next offset to consume %v: %v\n", committed->metadata, committed->offset);
  offmanager_->Start(topic_, [this] { return RecordedPosition(); });
  return Ok();
}

std::optional<std::int64_t> Consumer::RecordedPosition() {
  MutexLock lock(commit_mu_);
  if (!partoffmanager_) return std::nullopt;
  return partoffmanager_->Recorded();
}

Result<void> Consumer::Handle(Handler handler) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  if (!handler) return Err::Plain("Empty Message Handler");
  MutexLock owner(owner_mu_);
  if (closed_ || !client_) return Err::Plain("the consumer is closed");
  if (part_queue_) return Err::Plain("the consumer is already consuming");

  std::int64_t wanted = offset_.load();
  if (from_begining_ && wanted == internal::kOffsetNewest) {
    log.Errorf("oldest setting enabled: setting offset to %d", internal::kOffsetOldest);
    wanted = internal::kOffsetOldest;
    offset_.store(wanted);
  }

  // The partition's range tells where a stored position still lies; asking also fails clearly
  // for a topic or partition the cluster does not have.
  std::int64_t low = 0;
  std::int64_t high = 0;
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(
      client_.get(), topic_.c_str(), kPartition, &low, &high, Millis(deps_.request_timeout));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(err);
  const std::int64_t start = internal::StartOffset(wanted, low, high);
  if (start != wanted) {
    log.Warnf(
        "Stored position %d is outside the offsets Kafka holds [%d, %d]: starting at the oldest "
        "held offset %d",
        wanted, low, high, start);
  }
  offset_.store(start);

  // "Newest" means the messages produced from now on: start at the newest offset just read
  // rather than let the client look it up later, which would skip whatever is produced in
  // between.
  const std::int64_t fetch_from = start == internal::kOffsetNewest ? high : start;
  internal::QueuePtr queue(rd_kafka_queue_new(client_.get()));
  if (rd_kafka_consume_start_queue(topic_handle_.get(), kPartition, fetch_from, queue.get()) ==
      -1) {
    return KafkaError(rd_kafka_last_error());
  }
  part_queue_ = std::move(queue);
  loop_ = std::jthread([self = shared_from_this(), handler = std::move(handler)](
                           std::stop_token st) { self->RunLoop(st, handler); });
  return Ok();
}

void Consumer::RunLoop(std::stop_token st, const Handler& handler) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  tls_loop_owner = this;
  rd_kafka_queue_t* queue = part_queue_.get();
  std::stop_callback wake(st, [queue] { rd_kafka_queue_yield(queue); });
  std::array<rd_kafka_message_t*, kBatch> batch{};
  const std::size_t batch_size = gate_ ? kGatedBatch : kBatch;
  bool gate_closed = false;

  while (true) {
    if (st.stop_requested()) break;  // killed: ends without a word
    if (part_closed_.load()) {
      log.Errorf("Partition consumer message channel closed.\n");
      break;
    }
    if (gate_ && !gate_->Open()) {
      // Take nothing more: the client's fetch queue fills to its limit and fetching stops, so
      // the broker keeps the backlog. (The client's pause and resume are not used: in the
      // client version shipped here a resume may restart past messages it had cached.)
      if (!gate_closed) {
        gate_closed = true;
        log.Infof("Consumption of topic %v paused: %d events (%d bytes) held, writes %s", topic_,
                  gate_->held_events(), gate_->held_bytes(),
                  gate_->held() ? "failing" : "catching up");
      }
      (void)gate_->WaitOpen(kGateWait);
      rd_kafka_poll(client_.get(), 0);
      continue;
    }
    if (gate_closed) {
      gate_closed = false;
      log.Infof("Consumption of topic %v resumed", topic_);
    }
    const ssize_t n = rd_kafka_consume_batch_queue(queue, kPollMs, batch.data(), batch_size);
    // Serves the client's own events (errors, logs) so they never pile up.
    rd_kafka_poll(client_.get(), 0);
    if (n < 0) {
      log.Errorf("Partition consumer error in topic %v, %v\n", topic_,
                 KafkaError(rd_kafka_last_error()));
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      internal::MessagePtr m(batch[i]);
      // Once closing, the rest of the batch is dropped: not handed, so not in flight, and the
      // next consumer of the group receives it.
      if (st.stop_requested() || part_closed_.load()) continue;
      if (!m) {
        log.Errorf("Partition consumer error in topic %v, %v\n", topic_,
                   Err::Plain("Empty Message"));
        continue;
      }
      if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        log.Errorf("Partition consumer error in topic %v, %v\n", topic_,
                   Err::Plain(strfmt::Sprintf("consuming %v/%v failed: %v", topic_, m->partition,
                                              rd_kafka_message_errstr(m.get()))));
        continue;
      }
      Deliver(*m, handler);
    }
  }
  tls_loop_owner = nullptr;
}

void Consumer::Deliver(const rd_kafka_message_t& m, const Handler& handler) {
  // In flight before the handler sees it: the handler may pass it to a worker that marks it
  // done before the handler even returns.
  {
    MutexLock lock(commit_mu_);
    if (partoffmanager_) partoffmanager_->Handed(m.offset);
  }
  Message msg;
  if (m.key != nullptr) msg.Key.assign(static_cast<const char*>(m.key), m.key_len);
  if (m.payload != nullptr) msg.Value.assign(static_cast<const char*>(m.payload), m.len);
  msg.Topic = topic_;
  msg.Offset = m.offset;
  msg.Timestamp = rd_kafka_message_timestamp(&m, nullptr);
  if (Result<void> r = handler(std::move(msg)); !r) {
    clog::LogFields log{"MESSAGE QUEUE", "INIT"};
    log.Errorf("error in topic %v handler\n", topic_);
    return;
  }
  if (!manual_commit_) CommitOffset(m.offset);
}

std::optional<Consumer::Progress> Consumer::CurrentProgress() {
  if (!owner_mu_.TryLock()) return std::nullopt;
  MutexLock owner(owner_mu_, std::adopt_lock);
  if (closed_ || !client_ || !part_queue_) return std::nullopt;
  std::int64_t low = 0;
  std::int64_t high = 0;
  if (rd_kafka_get_watermark_offsets(client_.get(), topic_.c_str(), kPartition, &low, &high) !=
          RD_KAFKA_RESP_ERR_NO_ERROR ||
      high < 0) {
    return std::nullopt;
  }
  std::optional<std::int64_t> committed;
  {
    MutexLock lock(commit_mu_);
    if (partoffmanager_) {
      committed = partoffmanager_->Recorded();
      if (!committed && partoffmanager_->NextOffset() >= 0)
        committed = partoffmanager_->NextOffset();
    }
  }
  if (!committed) return std::nullopt;
  return Progress{high, *committed};
}

void Consumer::CommitOffset(std::int64_t offset) {
  offset_.store(offset, std::memory_order_relaxed);
  MutexLock lock(commit_mu_);
  if (partoffmanager_) partoffmanager_->MarkDone(offset);
}

Result<void> Consumer::Close() {
  if (tls_loop_owner == this) return Err::Plain("Close called from the message handler");
  // The loop holds a reference to the consumer until it ends; should that be the last one, the
  // consumer must not go before this call is done with it. (Empty when called by ~Consumer.)
  std::shared_ptr<Consumer> keep = weak_from_this().lock();
  MutexLock owner(owner_mu_);
  if (closed_) return Ok();
  closed_ = true;
  closing_.store(true, std::memory_order_release);
  std::optional<Err> first;

  // 1. The last commit of the recorded position, then no more commits.
  if (offmanager_) {
    if (Result<void> r = offmanager_->Close(); !r) first = r.error();
    offmanager_.reset();
  }
  // 2. From here on CommitOffset records nothing.
  {
    MutexLock lock(commit_mu_);
    partoffmanager_.reset();
  }
  // 3. The partition: the loop sees it closed, says so and ends.
  if (part_queue_) {
    part_closed_.store(true);
    rd_kafka_queue_yield(part_queue_.get());
    if (loop_.joinable()) {
      // The loop's own last reference to the consumer may be what destroys it, on the loop's
      // thread, once the loop has ended: that thread cannot wait for itself.
      if (loop_.get_id() == std::this_thread::get_id()) {
        loop_.detach();
      } else {
        loop_.join();
      }
    }
    if (rd_kafka_consume_stop(topic_handle_.get(), kPartition) == -1 && !first) {
      first = KafkaError(rd_kafka_last_error());
    }
    part_queue_.reset();
  }
  // 4, 5. The topic handle, then the client. (The loop, which the service's design stops with a
  // signal of its own at this point, has already ended with step 3.)
  topic_handle_.reset();
  client_.reset();
  conf_.reset();
  if (first) return *first;
  return Ok();
}

}  // namespace agg::mq
