/*
 * Keeps a consumer group's committed offset for partition 0 of one topic through a Kafka client of
 * its own. New copies the consumer's settings, adds the group name and builds that client.
 * FetchCommitted reads the stored position once. Start launches a thread that, each commit
 * interval, serves the client's events and commits the callback's position through Commit and
 * CommitAndWait, whose answers arrive on the manager's own queue and are matched by a rising
 * sequence number. Close joins that thread before a final commit, then releases the queue and then
 * the client.
 */
#include "mq/internal/offset_manager.h"

#include <cstring>
#include <utility>

#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "mq/internal/config.h"

namespace agg::mq::internal {
namespace {

constexpr int32_t kPartition = 0;

int Millis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

Err KafkaError(rd_kafka_resp_err_t err) { return Err::Plain(rd_kafka_err2str(err)); }

}  // namespace

Result<std::unique_ptr<OffsetManager>> OffsetManager::New(
    const rd_kafka_conf_t& conf, std::string group, std::chrono::milliseconds commit_interval,
    std::chrono::milliseconds request_timeout) {
  // The group is set on a duplicate, so the caller's settings stay untouched; if rd_kafka_new
  // fails, `copy` still owns them and frees them.
  ConfPtr copy(rd_kafka_conf_dup(&conf));
  if (Result<void> r = SetConf(*copy, "group.id", group); !r) return r.error();
  char errstr[512];
  KafkaPtr client(rd_kafka_new(RD_KAFKA_CONSUMER, copy.get(), errstr, sizeof errstr));
  if (!client) return Err::Plain(errstr);
  (void)copy.release();  // owned by the client now
  return std::unique_ptr<OffsetManager>(
      new OffsetManager(std::move(client), std::move(group), commit_interval, request_timeout));
}

OffsetManager::OffsetManager(KafkaPtr client, std::string group,
                             std::chrono::milliseconds commit_interval,
                             std::chrono::milliseconds request_timeout)
    : group_(std::move(group)),
      commit_interval_(commit_interval),
      request_timeout_(request_timeout),
      client_(std::move(client)),
      results_(rd_kafka_queue_new(client_.get())) {}

// After an explicit Close, client_ is null and this returns at once.
OffsetManager::~OffsetManager() { (void)Close(); }

Result<Committed> OffsetManager::FetchCommitted(const std::string& topic) {
  PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), kPartition);
  rd_kafka_resp_err_t err = rd_kafka_committed(client_.get(), list.get(), Millis(request_timeout_));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(err);
  // The list was created with exactly one entry, so elems[0] always exists.
  const rd_kafka_topic_partition_t& p = list->elems[0];
  if (p.err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(p.err);
  Committed c;
  // The client reports "no committed offset" as RD_KAFKA_OFFSET_INVALID.
  c.offset = p.offset >= 0 ? p.offset : -1;
  // The metadata is copied by its size, not read as a NUL-terminated string.
  if (p.metadata != nullptr)
    c.metadata.assign(static_cast<const char*>(p.metadata), p.metadata_size);
  return c;
}

void OffsetManager::Start(std::string topic, PositionSource position) {
  topic_ = std::move(topic);
  position_ = std::move(position);
  committer_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void OffsetManager::Run(std::stop_token st) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  while (true) {
    {
      MutexLock lock(wake_mu_);
      // Only a stop ends the wait early; the predicate never holds otherwise.
      wake_.WaitFor(wake_mu_, st, commit_interval_, [] { return false; });
    }
    // A stop ends the loop without committing; Close makes the final commit after the join.
    if (st.stop_requested()) return;
    // Serves the client's own events (errors and logs) so they never pile up.
    rd_kafka_poll(client_.get(), 0);
    if (Result<void> r = CommitIfMoved(); !r) {
      log.Errorf("Error while committing offset for topic %v, group %v: %v\n", topic_, group_,
                 r.error());
    }
  }
}

Result<void> OffsetManager::CommitIfMoved() {
  if (!position_) return Ok();
  std::optional<std::int64_t> position = position_();
  // With last_committed_ 42, a reported 42 sends nothing and a reported 43 commits 43.
  if (!position || position == last_committed_) return Ok();
  Result<void> r = Commit(*position);
  // Only a success moves last_committed_, so a failed position is retried at the next tick.
  if (r) last_committed_ = position;
  return r;
}

Result<void> OffsetManager::Commit(std::int64_t position) {
  PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_t* p =
      rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), kPartition);
  p->offset = position;
  SetCommitMetadata(*p);
  // The pre-increment makes the first tag 1.
  return CommitAndWait(client_.get(), results_.get(), *list, ++commit_seq_, request_timeout_);
}

void SetCommitMetadata(rd_kafka_topic_partition_t& entry) {
  // The list frees its metadata with free().
  entry.metadata = ::malloc(kCommitMetadata.size());
  std::memcpy(entry.metadata, kCommitMetadata.data(), kCommitMetadata.size());
  entry.metadata_size = kCommitMetadata.size();
}

Result<void> CommitAndWait(rd_kafka_t* client, rd_kafka_queue_t* results,
                           rd_kafka_topic_partition_list_t& list, std::uint64_t seq,
                           std::chrono::milliseconds timeout) {
  // The sequence number travels as the request's opaque and comes back on its result event.
  rd_kafka_resp_err_t err =
      rd_kafka_commit_queue(client, &list, results, nullptr, reinterpret_cast<void*>(seq));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(err);

  // One deadline covers the whole wait, including events that are skipped.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Err::Plain(strfmt::Sprintf("offset commit timed out after %v", timeout));
    }
    EventPtr ev(rd_kafka_queue_poll(results, Millis(left)));
    // A null event (the poll timed out) or another event type loops back to the deadline check.
    if (!ev || rd_kafka_event_type(ev.get()) != RD_KAFKA_EVENT_OFFSET_COMMIT) continue;
    // A late answer to an earlier, timed-out commit carries an older tag and is dropped.
    if (reinterpret_cast<std::uint64_t>(rd_kafka_event_opaque(ev.get())) != seq) continue;
    if (rd_kafka_event_error(ev.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Err::Plain(rd_kafka_event_error_string(ev.get()));
    }
    if (const rd_kafka_topic_partition_list_t* done = rd_kafka_event_topic_partition_list(ev.get());
        done != nullptr) {
      for (int i = 0; i < done->cnt; ++i) {
        // The request can succeed while one partition's commit fails; that partition's error is
        // returned.
        if (done->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) return KafkaError(done->elems[i].err);
      }
    }
    return Ok();
  }
}

Result<void> OffsetManager::Close() {
  // client_ is only null after a previous Close, which makes repeated calls return Ok.
  if (!client_) return Ok();
  committer_.request_stop();
  if (committer_.joinable()) committer_.join();
  Result<void> r = CommitIfMoved();
  if (!r) {
    clog::LogFields log{"MESSAGE QUEUE", "INIT"};
    log.Errorf("Error while committing offset for topic %v, group %v: %v\n", topic_, group_,
               r.error());
  }
  // The queue is destroyed before the client it was created from.
  results_.reset();
  client_.reset();
  return r;
}

}  // namespace agg::mq::internal
