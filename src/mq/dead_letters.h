#pragma once

// The dead-letter writer: puts events that can never be written to the search store (poison
// events) on a topic of their own, so that they neither block consumption nor get lost.
//
//   mq::DeadLetters dead_letters;               // the service's settings; no client made yet
//   Result<void> r = dead_letters.Write({key, value, "mapping refused the document", 400, 0, 17});
//   if (!r) ...                                 // not acknowledged: hold the event, try later
//
// Each dead letter is one record on the topic: the original key and value, unchanged, and these
// headers (values as text):
//   deadletter.reason     why the event could not be written (one line)
//   deadletter.status     the search store's HTTP status, "0" when there was none
//   deadletter.partition  the original partition
//   deadletter.offset     the original offset
//   deadletter.time       when the dead letter was written, UTC, RFC 3339 ("...T10:04:05.123Z")
//
// The producer reaches the same brokers as the consumer, with the same TLS material. It is made
// on the first Write, and made again (settings and certificate files read anew) after a Write
// that failed in a way a new client may fix: a time-out, a connection or TLS failure, a fatal
// error of the client.
//
// Thread safety: Write may be called from any number of threads at once. The destructor must
// not run concurrently with a Write.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "mq/deps.h"

namespace agg::mq {

inline constexpr std::string_view kEnvDeadLetterTopic = "AGGREGATOR_DEADLETTER_TOPIC";
inline constexpr std::string_view kDefaultDeadLetterTopic = "InsightsEvents.deadletter";

// The header names of a dead letter.
inline constexpr std::string_view kHeaderReason = "deadletter.reason";
inline constexpr std::string_view kHeaderStatus = "deadletter.status";
inline constexpr std::string_view kHeaderPartition = "deadletter.partition";
inline constexpr std::string_view kHeaderOffset = "deadletter.offset";
inline constexpr std::string_view kHeaderTime = "deadletter.time";

struct DeadLetter {
  std::string key;             // the original message key, as consumed
  std::string value;           // the original message value, as consumed
  std::string reason;          // why it could not be written (one line, human-readable)
  int status = 0;              // the search store's HTTP status, 0 when none
  std::int32_t partition = 0;  // original partition
  std::int64_t offset = 0;     // original offset
};

// The dead-letter topic: AGGREGATOR_DEADLETTER_TOPIC (read through `deps.getenv`), or
// kDefaultDeadLetterTopic when it is unset or empty.
std::string DeadLetterTopic(const Deps& deps);

struct DeadLetterOptions {
  // The topic; empty means DeadLetterTopic(deps).
  std::string topic;
  // How long one Write waits for the broker's acknowledgement.
  std::chrono::milliseconds ack_timeout{30000};
  // How long the destructor waits for dead letters still on their way.
  std::chrono::milliseconds close_timeout{5000};
};

namespace internal {
class DeadLetterProducer;
}

class DeadLetters {
 public:
  // Reads nothing and contacts nobody yet. `deps` supplies the Kafka settings and the TLS
  // material, as for the consumer (get_config_param, getenv, init_tls; the other members are
  // not used).
  explicit DeadLetters(Deps deps = DefaultDeps(), DeadLetterOptions options = {});
  // Waits up to the close time-out for dead letters still on their way, then releases the
  // client. Writes that time out have already reported an error, so nothing reported as
  // written is lost.
  ~DeadLetters();
  DeadLetters(const DeadLetters&) = delete;
  DeadLetters& operator=(const DeadLetters&) = delete;

  // Writes one dead letter and blocks until the broker acknowledges it (all in-sync replicas,
  // written once even when the client sends it again), up to the acknowledgement time-out (plus
  // two seconds). Makes the client first when there is none: that reads the Kafka settings (the
  // configuration store may be asked) and, in secure mode, the certificate files.
  //
  // On success counts the letter in metrics::DeadLettered under its key's event type. Fails
  // when the settings or the TLS material cannot be read, the client cannot be made, or the
  // broker does not acknowledge in time or refuses the record; the failure is logged and
  // counted in metrics::DeadLetterFailed. A failed letter may still arrive on the topic later,
  // so a retry can leave it there twice.
  Result<void> Write(const DeadLetter& letter);

  const std::string& topic() const { return topic_; }

 private:
  Result<std::shared_ptr<internal::DeadLetterProducer>> Producer();
  void Discard(const std::shared_ptr<internal::DeadLetterProducer>& broken);

  const Deps deps_;
  const std::string topic_;
  const std::chrono::milliseconds ack_timeout_;
  const std::chrono::milliseconds close_timeout_;

  // Guards producer_. Held only to read or swap the pointer: making a client asks the
  // configuration store, which is network I/O, so it happens outside the lock. A Write that
  // took the producer keeps it alive (shared) while another Write discards it as broken.
  Mutex producer_mu_;
  std::shared_ptr<internal::DeadLetterProducer> producer_ GUARDED_BY(producer_mu_);
};

}  // namespace agg::mq
