#pragma once

// The routes of the health server (":8087"), what they answer and when:
//
//   POST /api/v1/aggregator/isalive   liveness: 200 with an empty body and no Content-Type,
//                                     always. It consults nothing: the service is alive as
//                                     long as it can answer.
//   GET  /api/v1/aggregator/ready     readiness: 200 "ready\n" while the service consumes (in
//                                     a consumer group, "ready (no partitions assigned)\n"
//                                     while the instance holds no partition),
//                                     else 503 with a one-line reason, checked in this order:
//                                       "not consuming: search store unhealthy: <the last
//                                         probe's error>" (the watchdog has Kafka off because
//                                         the store's probe fails) or
//                                       "not consuming: Kafka consumption is switched off"
//                                         (the watchdog has Kafka off otherwise),
//                                       "search store unhealthy: <the last probe's error>",
//                                       "not consuming: the aggregator is not running"
//                                         (no context yet, or no longer),
//                                       "writes to the search store are failing"
//                                         (the context's gate is held by failed writes).
//                                     Both as "text/plain; charset=utf-8".
//   GET  /metrics                     the Prometheus text exposition of the service's metrics
//                                     ("text/plain; version=0.0.4; charset=utf-8"), 200 always.
//
// Any other method or path gets the HTTP server's own 404. The readiness probe and the metrics
// collector read the running context through a LiveState that the service's life cycle sets
// and clears (lifecycle.cc); the routes hold it, so it outlives the server.

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregation/cal.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "mq/position_reader.h"
#include "service/http_server.h"

namespace agg::service {

inline constexpr std::string_view kLivenessPath = "/api/v1/aggregator/isalive";
inline constexpr std::string_view kReadinessPath = "/api/v1/aggregator/ready";
inline constexpr std::string_view kMetricsPath = "/metrics";

// What the readiness probe and the metrics read of the running context. The context is set
// once it exists and cleared before it goes, under the lock, so a request never meets a context
// being destroyed.
struct LiveState {
  // Reads the service's group ("aggregator") on its topic ("InsightsEvents") from the broker.
  LiveState();
  explicit LiveState(std::shared_ptr<mq::PositionReader> broker_position)
      : positions(std::move(broker_position)) {}

  Mutex mu;
  aggregation::CAL* context GUARDED_BY(mu) = nullptr;
  // Where the group stands while no consumer runs (may be null: then the lag is left as it
  // was last set).
  const std::shared_ptr<mq::PositionReader> positions;
};

// The three routes above, reading `live`.
std::vector<HttpRoute> HealthRoutes(const std::shared_ptr<LiveState>& live);

// Sets the gauges that describe the running context (and the log level and the ZooKeeper
// session), for a scrape: the service adds it as a metrics collector. The lag and the committed
// offset (in total, and per held partition) come from the running consumer; while none runs
// (consumption switched off, or no context), from `live.positions`' last reading of the broker,
// which never makes the scrape wait.
void CollectLive(LiveState& live);

}  // namespace agg::service
