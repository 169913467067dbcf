/*
 * Wraps librdkafka for the consumer suites: one producer handle serves both as the producer for
 * Produce and as the admin client. Each admin call posts its request to the private queue
 * `results_`, and Wait pulls the matching result event from it. Committed and SetCommitted run
 * their one-shot variants through WhileCoordinatorNotReady, which retries while the one-shot call
 * flags the failure as retriable. ReadTopic does not use KafkaAdmin and builds its own short-lived
 * consumer. Every call addresses partition 0 only, and kTimeoutMs bounds every wait.
 */
#include "kit/kafka_admin.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/format.h"
#include "ctserr/error.h"
#include "mq/internal/config.h"

namespace agg::mq::testing {
namespace {

// The single bound used for the admin request timeout, Wait's deadline, the coordinator retry
// window, and metadata, flush and watermark queries.
constexpr int kTimeoutMs = 30000;

// Keeps only the error code's text; the code itself is not carried in the Err.
Err KafkaError(rd_kafka_resp_err_t err) { return Err::Plain(rd_kafka_err2str(err)); }

// The group's coordinator is loading its offsets or not yet elected: asking again soon works.
bool CoordinatorNotReady(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS ||
         err == RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE ||
         err == RD_KAFKA_RESP_ERR_NOT_COORDINATOR;
}

// Calls `once(retriable)` until it succeeds, fails for good, or 30 s have passed.
template <typename Once>
auto WhileCoordinatorNotReady(Once once) {
  // The deadline is checked only after an attempt returns, and one attempt can itself spend up to
  // kTimeoutMs in Wait, so the whole call may last about twice that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  for (;;) {
    // Reset before each attempt so that a failure which does not set the flag ends the loop
    // instead of retrying.
    bool retriable = false;
    auto result = once(retriable);
    if (result || !retriable || std::chrono::steady_clock::now() >= deadline) return result;
    // If attempts fail fast, this pause allows about 120 tries within the 30 s window.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

struct AdminOptionsDeleter {
  void operator()(rd_kafka_AdminOptions_t* o) const noexcept { rd_kafka_AdminOptions_destroy(o); }
};
using AdminOptionsPtr = std::unique_ptr<rd_kafka_AdminOptions_t, AdminOptionsDeleter>;

// A fresh options object per request. At each call site it is a temporary that lives to the end of
// the full expression, so it outlives the admin call that reads it.
AdminOptionsPtr Options(rd_kafka_t* rk) {
  AdminOptionsPtr o(rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_ANY));
  char errstr[256];
  rd_kafka_AdminOptions_set_request_timeout(o.get(), kTimeoutMs, errstr, sizeof errstr);
  return o;
}

// A one-entry list for partition 0. The offset is the new low mark for DeleteRecords, the position
// to commit for SetCommittedOnce, and RD_KAFKA_OFFSET_INVALID as a placeholder when listing
// offsets.
internal::PartitionListPtr Partition0(const std::string& topic, std::int64_t offset) {
  internal::PartitionListPtr l(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(l.get(), topic.c_str(), 0)->offset = offset;
  return l;
}

}  // namespace

// The pid separates concurrent processes, the millisecond time separates runs, and the counter
// separates calls within one process and millisecond; prefix "t" gives e.g.
// "t-4242-1712345678901-0".
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return strfmt::Sprintf("%v-%v-%v-%v", prefix, ::getpid(),
                         std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                         counter.fetch_add(1));
}

Result<std::unique_ptr<KafkaAdmin>> KafkaAdmin::Connect(const KafkaTarget& target) {
  // TLS is turned on exactly when the target carries TLS material.
  internal::KafkaDetails details{target.brokers, target.tls.has_value()};
  Result<internal::ConfPtr> conf =
      internal::ClientConf("TestAdmin", details, target.tls ? &*target.tls : nullptr);
  if (!conf) return conf.error();
  // Every record acknowledged by the broker before Produce returns.
  if (auto r = internal::SetConf(**conf, "acks", "all"); !r) return r.error();
  // A short linger lets records from one Produce call share batches; the raised size limit keeps
  // large padded ProduceN values from being refused on the client side.
  if (auto r = internal::SetConf(**conf, "linger.ms", "5"); !r) return r.error();
  if (auto r = internal::SetConf(**conf, "message.max.bytes", "16000000"); !r) return r.error();
  char errstr[512];
  // rd_kafka_new takes over the conf only on success, so ownership is released only after `rk` is
  // known to be non-null; on failure ConfPtr still frees it.
  internal::KafkaPtr rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf->get(), errstr, sizeof errstr));
  if (!rk) return Err::Plain(errstr);
  (void)conf->release();
  return std::unique_ptr<KafkaAdmin>(new KafkaAdmin(std::move(rk)));
}

// `rk_` is declared before `results_`, so it is already initialised when the queue is created from
// it.
KafkaAdmin::KafkaAdmin(internal::KafkaPtr rk)
    : rk_(std::move(rk)), results_(rd_kafka_queue_new(rk_.get())) {}

// Polls in 1 s slices until the deadline. Events of any other type, such as a late answer to an
// earlier timed-out request, are freed and skipped. Only an event-level error is returned here;
// per-item errors are left to the caller.
Result<internal::EventPtr> KafkaAdmin::Wait(rd_kafka_event_type_t type) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    internal::EventPtr ev(rd_kafka_queue_poll(results_.get(), 1000));
    if (!ev || rd_kafka_event_type(ev.get()) != type) continue;
    if (rd_kafka_event_error(ev.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Err::Plain(rd_kafka_event_error_string(ev.get()));
    }
    return ev;
  }
  return Err::Plain("admin request timed out");
}

Result<void> KafkaAdmin::CreateTopic(const std::string& topic) {
  char errstr[256];
  // One partition, replication factor 1.
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), 1, 1, errstr, sizeof errstr);
  if (nt == nullptr) return Err::Plain(errstr);
  rd_kafka_CreateTopics(rk_.get(), &nt, 1, Options(rk_.get()).get(), results_.get());
  rd_kafka_NewTopic_destroy(nt);
  auto ev = Wait(RD_KAFKA_EVENT_CREATETOPICS_RESULT);
  if (!ev) return ev.error();
  size_t n = 0;
  const rd_kafka_topic_result_t** res =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev->get()), &n);
  // The event can succeed while the topic itself failed, e.g. when it already exists, so each
  // topic result is checked.
  for (size_t i = 0; i < n; ++i) {
    if (rd_kafka_topic_result_error(res[i]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Err::Plain(rd_kafka_topic_result_error_string(res[i]));
    }
  }
  // Wait until the partition has a leader. Asking for the topic's metadata directly also
  // refreshes the client's cache, which may still hold "no such topic" from before.
  internal::TopicPtr t(rd_kafka_topic_new(rk_.get(), topic.c_str(), nullptr));
  // Up to 300 rounds with 100 ms pauses; each metadata call may also block up to kTimeoutMs.
  // Success also requires Watermarks to answer, so the leader must be serving offset queries and
  // not merely be named.
  for (int i = 0; i < 300; ++i) {
    const rd_kafka_metadata_t* md = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk_.get(), 0, t.get(), &md, kTimeoutMs);
    // Owns `md` on every path. The condition tests `err` first, so `md` is dereferenced only after
    // a successful call.
    internal::MetadataPtr owned(md);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR && md->topic_cnt == 1 &&
        md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR && md->topics[0].partition_cnt == 1 &&
        md->topics[0].partitions[0].leader >= 0 && Watermarks(topic)) {
      return Ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Err::Plain("the new topic " + topic + " has no leader");
}

Result<void> KafkaAdmin::DeleteTopic(const std::string& topic) {
  // Only an event-level error is reported; the per-topic results are not read.
  rd_kafka_DeleteTopic_t* dt = rd_kafka_DeleteTopic_new(topic.c_str());
  rd_kafka_DeleteTopics(rk_.get(), &dt, 1, Options(rk_.get()).get(), results_.get());
  rd_kafka_DeleteTopic_destroy(dt);
  auto ev = Wait(RD_KAFKA_EVENT_DELETETOPICS_RESULT);
  if (!ev) return ev.error();
  return Ok();
}

Result<void> KafkaAdmin::Produce(const std::string& topic, const std::vector<Record>& records) {
  internal::TopicPtr t(rd_kafka_topic_new(rk_.get(), topic.c_str(), nullptr));
  if (!t) return KafkaError(rd_kafka_last_error());
  for (const Record& r : records) {
    // The client copies key and value (RD_KAFKA_MSG_F_COPY); it never writes to them.
    void* value = r.value ? const_cast<char*>(r.value->data()) : nullptr;
    const void* key = r.key ? r.key->data() : nullptr;
    // A nullopt key or value is passed as a null pointer with length 0, which produces a null
    // field; the record always goes to partition 0.
    while (rd_kafka_produce(t.get(), 0, RD_KAFKA_MSG_F_COPY, value, r.value ? r.value->size() : 0,
                            key, r.key ? r.key->size() : 0, nullptr) == -1) {
      rd_kafka_resp_err_t err = rd_kafka_last_error();
      // Only a full local queue is retried: polling for 100 ms serves delivery reports and frees
      // room, then the same record is tried again.
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return KafkaError(err);
      rd_kafka_poll(rk_.get(), 100);
    }
  }
  // Waits until every queued record is acknowledged or kTimeoutMs passes, whichever is first.
  rd_kafka_resp_err_t err = rd_kafka_flush(rk_.get(), kTimeoutMs);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(err);
  return Ok();
}

Result<void> KafkaAdmin::ProduceN(const std::string& topic, int count, std::size_t value_size) {
  std::vector<Record> records;
  records.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string v = "v" + std::to_string(i);
    // Pads only. With value_size 5, i = 3 gives "v3...", while i = 12 with value_size 2 stays
    // "v12".
    if (v.size() < value_size) v.resize(value_size, '.');
    records.push_back({"k", std::move(v)});
  }
  return Produce(topic, records);
}

Result<void> KafkaAdmin::DeleteRecordsBefore(const std::string& topic, std::int64_t offset) {
  // With records 0..9 and offset 4, the low watermark becomes 4 and Watermarks returns {4, 10}.
  internal::PartitionListPtr before = Partition0(topic, offset);
  rd_kafka_DeleteRecords_t* dr = rd_kafka_DeleteRecords_new(before.get());
  rd_kafka_DeleteRecords(rk_.get(), &dr, 1, Options(rk_.get()).get(), results_.get());
  rd_kafka_DeleteRecords_destroy(dr);
  auto ev = Wait(RD_KAFKA_EVENT_DELETERECORDS_RESULT);
  if (!ev) return ev.error();
  const rd_kafka_topic_partition_list_t* res =
      rd_kafka_DeleteRecords_result_offsets(rd_kafka_event_DeleteRecords_result(ev->get()));
  // Per-partition failures, such as an offset beyond the high watermark, arrive inside a
  // successful event.
  if (res != nullptr && res->cnt == 1 && res->elems[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return KafkaError(res->elems[0].err);
  }
  return Ok();
}

Result<std::pair<std::int64_t, std::int64_t>> KafkaAdmin::Watermarks(const std::string& topic) {
  std::int64_t low = 0;
  std::int64_t high = 0;
  rd_kafka_resp_err_t err =
      rd_kafka_query_watermark_offsets(rk_.get(), topic.c_str(), 0, &low, &high, kTimeoutMs);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(err);
  return std::pair{low, high};
}

Result<GroupOffset> KafkaAdmin::Committed(const std::string& group, const std::string& topic) {
  // The lambda captures by reference, which holds because WhileCoordinatorNotReady calls it
  // synchronously.
  return WhileCoordinatorNotReady(
      [&](bool& retriable) { return CommittedOnce(group, topic, retriable); });
}

Result<void> KafkaAdmin::SetCommitted(const std::string& group, const std::string& topic,
                                      std::int64_t offset) {
  return WhileCoordinatorNotReady(
      [&](bool& retriable) { return SetCommittedOnce(group, topic, offset, retriable); });
}

Result<GroupOffset> KafkaAdmin::CommittedOnce(const std::string& group, const std::string& topic,
                                              bool& retriable) {
  internal::PartitionListPtr parts = Partition0(topic, RD_KAFKA_OFFSET_INVALID);
  rd_kafka_ListConsumerGroupOffsets_t* req =
      rd_kafka_ListConsumerGroupOffsets_new(group.c_str(), parts.get());
  rd_kafka_ListConsumerGroupOffsets(rk_.get(), &req, 1, Options(rk_.get()).get(), results_.get());
  rd_kafka_ListConsumerGroupOffsets_destroy(req);
  auto ev = Wait(RD_KAFKA_EVENT_LISTCONSUMERGROUPOFFSETS_RESULT);
  if (!ev) return ev.error();
  size_t n = 0;
  const rd_kafka_group_result_t** groups = rd_kafka_ListConsumerGroupOffsets_result_groups(
      rd_kafka_event_ListConsumerGroupOffsets_result(ev->get()), &n);
  // Exactly one group was asked for, so any other count is treated as a malformed answer.
  if (n != 1) return Err::Plain("no group in the answer");
  if (const rd_kafka_error_t* e = rd_kafka_group_result_error(groups[0]); e != nullptr) {
    retriable = CoordinatorNotReady(rd_kafka_error_code(e));
    return Err::Plain(rd_kafka_error_string(e));
  }
  const rd_kafka_topic_partition_list_t* l = rd_kafka_group_result_partitions(groups[0]);
  if (l == nullptr || l->cnt != 1) return Err::Plain("no partition in the answer");
  const rd_kafka_topic_partition_t& p = l->elems[0];
  if (p.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    retriable = CoordinatorNotReady(p.err);
    return KafkaError(p.err);
  }
  GroupOffset g;
  // Any negative offset, e.g. RD_KAFKA_OFFSET_INVALID (-1001) when nothing is committed, is
  // reported as -1.
  g.offset = p.offset >= 0 ? p.offset : -1;
  // The metadata bytes are copied by length and need not be NUL-terminated.
  if (p.metadata != nullptr)
    g.metadata.assign(static_cast<const char*>(p.metadata), p.metadata_size);
  return g;
}

Result<void> KafkaAdmin::SetCommittedOnce(const std::string& group, const std::string& topic,
                                          std::int64_t offset, bool& retriable) {
  internal::PartitionListPtr parts = Partition0(topic, offset);
  rd_kafka_AlterConsumerGroupOffsets_t* req =
      rd_kafka_AlterConsumerGroupOffsets_new(group.c_str(), parts.get());
  rd_kafka_AlterConsumerGroupOffsets(rk_.get(), &req, 1, Options(rk_.get()).get(), results_.get());
  rd_kafka_AlterConsumerGroupOffsets_destroy(req);
  auto ev = Wait(RD_KAFKA_EVENT_ALTERCONSUMERGROUPOFFSETS_RESULT);
  if (!ev) return ev.error();
  size_t n = 0;
  const rd_kafka_group_result_t** groups = rd_kafka_AlterConsumerGroupOffsets_result_groups(
      rd_kafka_event_AlterConsumerGroupOffsets_result(ev->get()), &n);
  if (n != 1) return Err::Plain("no group in the answer");
  if (const rd_kafka_error_t* e = rd_kafka_group_result_error(groups[0]); e != nullptr) {
    retriable = CoordinatorNotReady(rd_kafka_error_code(e));
    return Err::Plain(rd_kafka_error_string(e));
  }
  const rd_kafka_topic_partition_list_t* l = rd_kafka_group_result_partitions(groups[0]);
  // Unlike CommittedOnce, a missing or unexpected partition list counts as success here.
  if (l != nullptr && l->cnt == 1 && l->elems[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    retriable = CoordinatorNotReady(l->elems[0].err);
    return KafkaError(l->elems[0].err);
  }
  return Ok();
}

KafkaTarget StackTarget(const agg::testing::StackEnv& env, const std::string& name) {
  // Only the name "plaintext" means no TLS; any other name takes the TLS listener.
  if (name == "plaintext") return {name, env.Get("STACK_KAFKA_PLAIN"), std::nullopt};
  const std::string certs = env.Get("STACK_CERTS_WORKDIR") + "/certs/";
  // A file that cannot be opened yields an empty string, not an error.
  const auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  return {name, env.Get("STACK_KAFKA_SSL"),
          TlsPem{read(certs + "rootCAs/SSCert.pem"), read(certs + "servercert.pem"),
                 read(certs + "serverkey.pem")}};
}

// Every failure before polling starts returns an empty vector, so callers cannot tell "no records"
// from "could not connect".
std::vector<TopicRecord> ReadTopic(const KafkaTarget& target, const std::string& topic,
                                   std::int64_t from, std::size_t max,
                                   std::chrono::milliseconds wait) {
  std::vector<TopicRecord> out;
  Result<internal::ConfPtr> conf = internal::ClientConf(
      "TestReader", {target.brokers, target.tls.has_value()}, target.tls ? &*target.tls : nullptr);
  if (!conf) return out;
  char errstr[512];
  // Assigning partitions wants a group, though nothing is committed for it.
  if (rd_kafka_conf_set(conf->get(), "group.id", "test-reader", errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    return out;
  }
  internal::KafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr));
  if (!rk) return out;
  (void)conf->release();
  internal::PartitionListPtr parts(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(parts.get(), topic.c_str(), 0)->offset = from;
  // Assigning the partition directly skips group rebalancing and starts reading exactly at `from`.
  if (rd_kafka_assign(rk.get(), parts.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) return out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Each poll blocks at most 100 ms, so the loop may overrun `wait` by about that much.
  while (out.size() < max && std::chrono::steady_clock::now() < deadline) {
    internal::MessagePtr m(rd_kafka_consumer_poll(rk.get(), 100));
    // Messages that carry an error are skipped, and polling continues until the deadline.
    if (!m || m->err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    TopicRecord r;
    // A null key or value reads back as an empty string, just like an empty one.
    if (m->key != nullptr) r.key.assign(static_cast<const char*>(m->key), m->key_len);
    if (m->payload != nullptr) r.value.assign(static_cast<const char*>(m->payload), m->len);
    rd_kafka_headers_t* headers = nullptr;
    if (rd_kafka_message_headers(m.get(), &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* name = nullptr;
      const void* value = nullptr;
      std::size_t size = 0;
      // Walks the headers by index until the lookup fails past the last one; a repeated header
      // name keeps its last value.
      for (std::size_t i = 0;
           rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
           ++i) {
        r.headers[name] = std::string(static_cast<const char*>(value), size);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace agg::mq::testing
