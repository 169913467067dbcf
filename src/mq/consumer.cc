#include "mq/consumer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <utility>

#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "metrics/metrics.h"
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
// partition where the client knows them. `opaque` is the consumer.
void LogClientError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  const std::string& topic = static_cast<const Consumer*>(opaque)->topic();
  log.Errorf("Partition consumer error in topic %v, %v\n", topic,
             Err::Plain(strfmt::Sprintf("%v (%v)", reason,
                                        rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)))));
}

// A message the client hands with an error in place of an event: logged, and the loop goes on.
void LogConsumeError(const std::string& topic, const rd_kafka_message_t& m) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  log.Errorf("Partition consumer error in topic %v, %v\n", topic,
             Err::Plain(strfmt::Sprintf("consuming %v/%v failed: %v", topic, m.partition,
                                        rd_kafka_message_errstr(&m))));
}

// "0, 3, 5": the partitions of a list, for the log.
std::string PartitionNames(const std::vector<std::int32_t>& partitions) {
  std::string out;
  for (std::int32_t p : partitions) {
    if (!out.empty()) out += ", ";
    out += std::to_string(p);
  }
  return out;
}

std::vector<std::int32_t> PartitionsOf(const rd_kafka_topic_partition_list_t& list) {
  std::vector<std::int32_t> out;
  for (int i = 0; i < list.cnt; ++i) out.push_back(list.elems[i].partition);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

Result<ConsumerMode> ParseConsumerMode(const char* value) {
  const std::string_view text = value == nullptr ? "" : value;
  if (text.empty() || text == "partition0") return ConsumerMode::kPartition0;
  if (text == "group") return ConsumerMode::kGroup;
  return Err::Plain(
      strfmt::Sprintf("%v=%q is neither \"partition0\" nor \"group\"", kEnvConsumerMode, text));
}

std::optional<std::chrono::seconds> ParseRevokeWait(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultRevokeWait;
  const std::string_view text(value);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  // Beyond a day the wait would outlast any rebalance time-out of the group.
  return std::chrono::seconds(std::min<std::int64_t>(n, 86400));
}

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

consopt JoinGroup(std::string group, std::chrono::milliseconds revoke_wait) {
  return [group = std::move(group), revoke_wait](Consumer& c) {
    return c.UseMembership(group, revoke_wait);
  };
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
  // The consumer outlives every client made from these settings (this one and the group's).
  rd_kafka_conf_set_opaque(conf_.get(), this);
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
  if (part_queue_ || group_queue_) return Err::Plain("the consumer is already consuming");
  if (group_mode_) return HandleGroup(std::move(handler));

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
  CheckUnreadPartitions();
  loop_ = std::jthread([self = shared_from_this(), handler = std::move(handler)](
                           std::stop_token st) { self->RunLoop(st, handler); });
  return Ok();
}

void Consumer::CheckUnreadPartitions() {
  // Only the topic's metadata is asked for: nothing is read from or written to the topic.
  const rd_kafka_metadata_t* md = nullptr;
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(client_.get(), 0, topic_handle_.get(), &md, Millis(deps_.request_timeout));
  internal::MetadataPtr owned(md);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR || md == nullptr || md->topic_cnt < 1) {
    clog::LogFields{"MESSAGE QUEUE", "INIT"}.Debugf(
        "The partition count of topic %v is unknown: %v", topic_, KafkaError(err));
    return;
  }
  std::vector<std::int32_t> unread;
  for (int i = 0; i < md->topics[0].partition_cnt; ++i) {
    if (md->topics[0].partitions[i].id != kPartition) {
      unread.push_back(md->topics[0].partitions[i].id);
    }
  }
  std::sort(unread.begin(), unread.end());
  unread_partitions_.store(static_cast<int>(unread.size()), std::memory_order_relaxed);
  metrics::SetUnreadPartitions(static_cast<std::int64_t>(unread.size()));
  if (!unread.empty()) {
    clog::LogFields{"MESSAGE QUEUE", "INIT"}.Warnf(
        "Topic %v has %d partitions; this instance reads only partition 0 and never reads "
        "partitions %v (set %v=group)",
        topic_, unread.size() + 1, PartitionNames(unread), kEnvConsumerMode);
  }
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
        LogConsumeError(topic_, *m);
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
    if (group_mode_) {
      // A partition let go (or not yet taken) is not handed: its new owner reads it.
      auto it = held_.find(m.partition);
      if (it == held_.end()) return;
      it->second->Handed(m.offset);
    } else if (partoffmanager_) {
      partoffmanager_->Handed(m.offset);
    }
  }
  Message msg;
  if (m.key != nullptr) msg.Key.assign(static_cast<const char*>(m.key), m.key_len);
  // One allocation with room for the padding a wide-block reader needs after the text, so that
  // the payload's decoding reads it where it lies.
  msg.Value.reserve(m.len + kValuePadding);
  if (m.payload != nullptr) msg.Value.assign(static_cast<const char*>(m.payload), m.len);
  msg.Topic = topic_;
  msg.Partition = m.partition;
  msg.Offset = m.offset;
  msg.Timestamp = rd_kafka_message_timestamp(&m, nullptr);
  if (Result<void> r = handler(std::move(msg)); !r) {
    clog::LogFields log{"MESSAGE QUEUE", "INIT"};
    log.Errorf("error in topic %v handler\n", topic_);
    return;
  }
  if (!manual_commit_) CommitOffset(m.partition, m.offset);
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

void Consumer::CommitOffset(std::int32_t partition, std::int64_t offset) {
  offset_.store(offset, std::memory_order_relaxed);
  MutexLock lock(commit_mu_);
  if (group_mode_) {
    if (auto it = held_.find(partition); it != held_.end()) {
      it->second->MarkDone(offset);
      done_cv_.NotifyAll();
    }
    return;
  }
  if (partition != kPartition) return;
  if (partoffmanager_) partoffmanager_->MarkDone(offset);
}

bool Consumer::Abandoned(std::int32_t partition) {
  if (closed()) return true;
  if (!group_mode_) return false;
  MutexLock lock(commit_mu_);
  return !held_.contains(partition);
}

std::vector<Consumer::PartitionProgress> Consumer::Partitions() {
  std::vector<PartitionProgress> out;
  if (!group_mode_) {
    if (!owner_mu_.TryLock()) return out;
    MutexLock owner(owner_mu_, std::adopt_lock);
    if (closed_ || !client_ || !part_queue_) return out;
    PartitionProgress p;
    std::int64_t low = 0;
    if (rd_kafka_get_watermark_offsets(client_.get(), topic_.c_str(), kPartition, &low,
                                       &p.high_watermark) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      p.high_watermark = -1;
    }
    MutexLock lock(commit_mu_);
    if (partoffmanager_) {
      p.committed = partoffmanager_->Recorded().value_or(partoffmanager_->NextOffset());
    }
    out.push_back(p);
    return out;
  }
  if (closed()) return out;
  {
    MutexLock lock(commit_mu_);
    for (const auto& [partition, manager] : held_) {
      PartitionProgress p;
      p.partition = partition;
      p.committed = manager->Recorded().value_or(manager->NextOffset());
      out.push_back(p);
    }
  }
  // The client's cached watermarks; its handle lives until Close, which this call does not
  // race: Close sets closed() before it releases the client.
  if (!owner_mu_.TryLock()) return out;
  MutexLock owner(owner_mu_, std::adopt_lock);
  for (PartitionProgress& p : out) {
    std::int64_t low = 0;
    if (!client_ ||
        rd_kafka_get_watermark_offsets(client_.get(), topic_.c_str(), p.partition, &low,
                                       &p.high_watermark) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      p.high_watermark = -1;
    }
  }
  return out;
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
  if (group_mode_) return CloseGroup();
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
    JoinLoop();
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

void Consumer::JoinLoop() {
  if (!loop_.joinable()) return;
  // The loop's own last reference to the consumer may be what destroys it, on the loop's
  // thread, once the loop has ended: that thread cannot wait for itself.
  if (loop_.get_id() == std::this_thread::get_id()) {
    loop_.detach();
  } else {
    loop_.join();
  }
}

// Group mode
//
// Threads: the message loop (which also runs the rebalance callback: assignments, and the
// revocations with their bounded wait) and the committer. Locks: commit_io_mu_ serialises the
// commits with the letting go of partitions; commit_mu_ (inside it) guards the held partitions'
// bookkeeping for CommitOffset.

Result<void> Consumer::UseMembership(const std::string& group,
                                     std::chrono::milliseconds revoke_wait) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  if (!conf_) return Err::Plain("JoinGroup is applied only while the consumer is made");
  if (offmanager_) return Err::Plain("JoinGroup and ManageOffset exclude each other");
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"group.id", group},
                                    {"partition.assignment.strategy", "cooperative-sticky"}}) {
    if (Result<void> r = internal::SetConf(*conf_, name, value); !r) return r.error();
  }
  rd_kafka_conf_set_rebalance_cb(conf_.get(), &Consumer::RebalanceCallback);
  // The client made without the group has shown that a broker answers; the member's client
  // takes its place.
  topic_handle_.reset();
  client_.reset();
  char errstr[512];
  internal::ConfPtr copy(rd_kafka_conf_dup(conf_.get()));
  internal::KafkaPtr client(rd_kafka_new(RD_KAFKA_CONSUMER, copy.get(), errstr, sizeof errstr));
  if (!client) {
    log.Errorf("Error while initializing new Kafka consumer, %v\n", errstr);
    return Err::Plain(errstr);
  }
  (void)copy.release();  // owned by the client now
  client_ = std::move(client);
  commit_results_.reset(rd_kafka_queue_new(client_.get()));
  group_mode_ = true;
  revoke_wait_ = std::max(revoke_wait, std::chrono::milliseconds::zero());
  return Ok();
}

Result<void> Consumer::HandleGroup(Handler handler) {
  if (rd_kafka_resp_err_t err = rd_kafka_poll_set_consumer(client_.get());
      err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return KafkaError(err);
  }
  internal::PartitionListPtr topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), topic_.c_str(), RD_KAFKA_PARTITION_UA);
  if (rd_kafka_resp_err_t err = rd_kafka_subscribe(client_.get(), topics.get());
      err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return KafkaError(err);
  }
  unread_partitions_.store(0, std::memory_order_relaxed);
  metrics::SetUnreadPartitions(0);
  group_queue_.reset(rd_kafka_queue_get_consumer(client_.get()));
  committer_ = std::jthread([this](std::stop_token st) { RunCommitter(st); });
  loop_ = std::jthread([self = shared_from_this(), handler = std::move(handler)](
                           std::stop_token st) { self->RunGroupLoop(st, handler); });
  return Ok();
}

void Consumer::RunGroupLoop(std::stop_token st, const Handler& handler) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  tls_loop_owner = this;
  rd_kafka_queue_t* queue = group_queue_.get();
  std::stop_callback wake(st, [queue] { rd_kafka_queue_yield(queue); });
  bool gate_closed = false;

  while (!st.stop_requested() && !part_closed_.load()) {
    int wait_ms = kPollMs;
    if (gate_ && !gate_->Open()) {
      // The held partitions are paused: the client drops what it fetched of them and fetches
      // nothing more, while the loop goes on serving the group (rebalances, heartbeats). On
      // resumption each starts again after the last message handed.
      if (!gate_closed) {
        gate_closed = true;
        PauseAll(true);
        log.Infof("Consumption of topic %v paused: %d events (%d bytes) held, writes %s", topic_,
                  gate_->held_events(), gate_->held_bytes(),
                  gate_->held() ? "failing" : "catching up");
      }
      (void)gate_->WaitOpen(kGateWait);
      wait_ms = 0;
    } else if (gate_closed) {
      gate_closed = false;
      PauseAll(false);
      log.Infof("Consumption of topic %v resumed", topic_);
    }
    internal::MessagePtr m(rd_kafka_consumer_poll(client_.get(), wait_ms));
    // Once closing, a message taken is dropped: not handed, so not in flight.
    if (!m || st.stop_requested() || part_closed_.load()) continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) continue;
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      LogConsumeError(topic_, *m);
      continue;
    }
    Deliver(*m, handler);
  }
  tls_loop_owner = nullptr;
}

void Consumer::PauseAll(bool pause) {
  paused_ = pause;
  rd_kafka_topic_partition_list_t* raw = nullptr;
  if (rd_kafka_assignment(client_.get(), &raw) != RD_KAFKA_RESP_ERR_NO_ERROR) return;
  internal::PartitionListPtr assigned(raw);
  if (assigned->cnt == 0) return;
  if (pause) {
    (void)rd_kafka_pause_partitions(client_.get(), assigned.get());
  } else {
    (void)rd_kafka_resume_partitions(client_.get(), assigned.get());
  }
}

void Consumer::RunCommitter(std::stop_token st) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  while (true) {
    {
      MutexLock lock(committer_mu_);
      // Only a stop ends the wait early; the predicate never holds otherwise.
      committer_cv_.WaitFor(committer_mu_, st, deps_.commit_interval, [] { return false; });
    }
    if (st.stop_requested()) return;
    // Between a revocation and the assignment that follows it the member rejoins the group: a
    // commit then may carry the generation the group has just left, which the broker refuses
    // and the client takes for the loss of every partition (delivered again elsewhere).
    if (rejoining_.load()) continue;
    MutexLock io(commit_io_mu_);
    if (Result<void> r = CommitHeld({}); !r) {
      log.Errorf("Error while committing offsets for topic %v: %v\n", topic_, r.error());
    }
  }
}

Result<void> Consumer::CommitHeld(const std::vector<std::int32_t>& partitions) {
  internal::PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  {
    MutexLock lock(commit_mu_);
    for (const auto& [partition, manager] : held_) {
      if (!partitions.empty() &&
          std::find(partitions.begin(), partitions.end(), partition) == partitions.end()) {
        continue;
      }
      const std::optional<std::int64_t> position = manager->Recorded();
      if (!position) continue;
      if (auto it = last_committed_.find(partition);
          it != last_committed_.end() && it->second == *position) {
        continue;
      }
      rd_kafka_topic_partition_t* entry =
          rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), partition);
      entry->offset = *position;
      internal::SetCommitMetadata(*entry);
    }
  }
  if (list->cnt == 0) return Ok();
  Result<void> r = internal::CommitAndWait(client_.get(), commit_results_.get(), *list,
                                           ++commit_seq_, deps_.request_timeout);
  if (r) {
    for (int i = 0; i < list->cnt; ++i)
      last_committed_[list->elems[i].partition] = list->elems[i].offset;
  }
  return r;
}

void Consumer::RebalanceCallback(rd_kafka_t*, rd_kafka_resp_err_t err,
                                 rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  static_cast<Consumer*>(opaque)->OnRebalance(err, partitions);
}

void Consumer::OnRebalance(rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* partitions) {
  switch (err) {
    case RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS:
      Assign(partitions);
      break;
    case RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS:
      Revoke(partitions, rd_kafka_assignment_lost(client_.get()) != 0);
      break;
    default:
      clog::LogFields{"MESSAGE QUEUE", "INIT"}.Errorf("Rebalance of topic %v failed: %v\n", topic_,
                                                      KafkaError(err));
      Revoke(partitions, true);
      break;
  }
}

void Consumer::Assign(rd_kafka_topic_partition_list_t* partitions) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  const std::vector<std::int32_t> names = PartitionsOf(*partitions);
  // The group's positions, for the metrics until the first commit; the client reads them again
  // itself to start fetching.
  internal::PartitionListPtr committed(rd_kafka_topic_partition_list_copy(partitions));
  const bool known =
      rd_kafka_committed(client_.get(), committed.get(), Millis(deps_.request_timeout)) ==
      RD_KAFKA_RESP_ERR_NO_ERROR;
  rejoining_.store(false);
  {
    MutexLock io(commit_io_mu_);
    MutexLock lock(commit_mu_);
    for (int i = 0; i < committed->cnt; ++i) {
      const rd_kafka_topic_partition_t& p = committed->elems[i];
      const std::int64_t next = known && p.err == RD_KAFKA_RESP_ERR_NO_ERROR && p.offset >= 0
                                    ? p.offset
                                    : internal::kOffsetNewest;
      held_[p.partition] = std::make_unique<internal::PartitionOffsetManager>(next, "");
      last_committed_.erase(p.partition);
    }
  }
  if (rd_kafka_error_t* e = rd_kafka_incremental_assign(client_.get(), partitions); e != nullptr) {
    log.Errorf("Assignment of partitions %v of topic %v failed: %v\n", PartitionNames(names),
               topic_, rd_kafka_error_string(e));
    rd_kafka_error_destroy(e);
    return;
  }
  if (paused_) (void)rd_kafka_pause_partitions(client_.get(), partitions);
  log.Infof("Partitions %v of topic %v assigned", PartitionNames(names), topic_);
}

void Consumer::Revoke(rd_kafka_topic_partition_list_t* partitions, bool lost) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  const std::vector<std::int32_t> names = PartitionsOf(*partitions);
  log.Infof("Partitions %v of topic %v %s", PartitionNames(names), topic_,
            lost ? "lost: their positions are not committed" : "revoked");
  // Nothing more of them is handed: the loop runs this callback, and anything it takes after
  // the partitions are let go finds them no longer held.
  if (!lost && !closed()) {
    const auto deadline = std::chrono::steady_clock::now() + revoke_wait_;
    MutexLock lock(commit_mu_);
    std::size_t unfinished = InFlight(names);
    while (unfinished > 0 && !closed()) {
      if (!done_cv_.WaitUntil(commit_mu_, deadline)) {
        unfinished = InFlight(names);
        break;
      }
      unfinished = InFlight(names);
    }
    if (unfinished > 0 && !closed()) {
      log.Warnf(
          "%d events of partitions %v of topic %v not finished within %v: the partitions' next "
          "owner receives them again",
          unfinished, PartitionNames(names), topic_,
          std::chrono::duration_cast<std::chrono::seconds>(revoke_wait_));
    }
  }
  {
    MutexLock io(commit_io_mu_);
    if (!lost) {
      if (Result<void> r = CommitHeld(names); !r) {
        log.Errorf("Error while committing offsets of partitions %v of topic %v: %v\n",
                   PartitionNames(names), topic_, r.error());
      }
    }
    MutexLock lock(commit_mu_);
    for (std::int32_t p : names) {
      held_.erase(p);
      last_committed_.erase(p);
    }
  }
  rejoining_.store(!closed());
  if (rd_kafka_error_t* e = rd_kafka_incremental_unassign(client_.get(), partitions);
      e != nullptr) {
    log.Errorf("Revocation of partitions %v of topic %v failed: %v\n", PartitionNames(names),
               topic_, rd_kafka_error_string(e));
    rd_kafka_error_destroy(e);
  }
}

std::size_t Consumer::InFlight(const std::vector<std::int32_t>& partitions) {
  std::size_t n = 0;
  for (std::int32_t p : partitions) {
    if (auto it = held_.find(p); it != held_.end()) n += it->second->InFlight();
  }
  return n;
}

Result<void> Consumer::CloseGroup() {
  std::optional<Err> first;
  // A revocation waiting for its partitions' work gives up: whatever is not done is delivered
  // again to the next owner.
  {
    MutexLock lock(commit_mu_);
    done_cv_.NotifyAll();
  }
  // 1. No more periodic commits.
  committer_.request_stop();
  if (committer_.joinable()) committer_.join();
  // 2. The loop ends; nothing more is handed.
  if (group_queue_) {
    part_closed_.store(true);
    rd_kafka_queue_yield(group_queue_.get());
    JoinLoop();
  }
  if (client_) {
    // 3. The last commit of the recorded positions.
    {
      MutexLock io(commit_io_mu_);
      if (Result<void> r = CommitHeld({}); !r) first = r.error();
    }
    // 4. Leaving the group revokes every held partition (on this thread); the revocation finds
    // nothing new to commit and lets them go.
    if (rd_kafka_resp_err_t err = rd_kafka_consumer_close(client_.get());
        err != RD_KAFKA_RESP_ERR_NO_ERROR && !first) {
      first = KafkaError(err);
    }
  }
  {
    MutexLock io(commit_io_mu_);
    MutexLock lock(commit_mu_);
    held_.clear();
    last_committed_.clear();
  }
  group_queue_.reset();
  commit_results_.reset();
  client_.reset();
  conf_.reset();
  if (first) {
    clog::LogFields{"MESSAGE QUEUE", "INIT"}.Errorf(
        "Error while committing offsets for topic %v: %v\n", topic_, *first);
    return *first;
  }
  return Ok();
}

}  // namespace agg::mq
