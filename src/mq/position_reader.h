#pragma once

// Where a consumer group stands on partition 0 of a topic, read straight from the broker: the
// partition's high watermark and the group's committed offset. The running consumer knows both
// without asking; this serves while none runs (the watchdog has consumption off), so that the
// lag goes on telling how far behind the service falls during an outage.
//
//   mq::PositionReader reader(mq::DefaultDeps(), "InsightsEvents", "aggregator");
//   if (auto p = reader.Latest()) metrics::SetConsumerPosition(p->high_watermark, ...);
//
// Latest never waits for the broker: it returns the last reading and, when that is older than
// the reading interval, asks the reader's own thread for a new one. Each reading makes a client
// of its own with the consumer's settings (brokers, TLS) and the group's name, asks with a
// short time-out, and releases it, so that nothing stays connected while it is not asked for.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "mq/deps.h"

namespace agg::mq {

class PositionReader {
 public:
  struct Position {
    std::int64_t high_watermark = 0;
    // The group's committed offset; when the group has none, the partition's oldest offset
    // (where a consumer of the group would start).
    std::int64_t committed = 0;
    std::chrono::system_clock::time_point read_at;
  };
  struct Options {
    // At most one reading per interval, however often Latest is called.
    std::chrono::milliseconds interval{10000};
    // Bound of one reading's requests to the broker.
    std::chrono::milliseconds timeout{5000};
  };

  // Contacts nothing: the first reading is made at the first Latest.
  PositionReader(Deps deps, std::string topic, std::string group, Options options);
  PositionReader(Deps deps, std::string topic, std::string group)
      : PositionReader(std::move(deps), std::move(topic), std::move(group), Options{}) {}
  // Waits for a reading in progress (up to its time-out).
  ~PositionReader();
  PositionReader(const PositionReader&) = delete;
  PositionReader& operator=(const PositionReader&) = delete;

  // The last successful reading (nullopt before the first); asks for a new one when the last
  // attempt began an interval or more ago. Never blocks on the network.
  std::optional<Position> Latest();

  // One reading on the caller's thread, blocking up to the time-out (and the configuration
  // store's answer). The reader's thread runs this; tests call it directly.
  Result<Position> ReadNow();

 private:
  void Run(std::stop_token st);

  const Deps deps_;
  const std::string topic_;
  const std::string group_;
  const Options options_;

  Mutex mu_;
  CondVar wake_;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool failing_ GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_ GUARDED_BY(mu_);
  std::optional<Position> last_ GUARDED_BY(mu_);
  std::jthread thread_ GUARDED_BY(mu_);  // started by the first Latest
};

}  // namespace agg::mq
