#include "service/health.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clog/clog.h"
#include "czk/store.h"
#include "es/client.h"
#include "metrics/metrics.h"
#include "mq/deps.h"
#include "service/watchdog.h"

namespace agg::service {
namespace {

// Why the service is not ready, or empty when it is.
std::string NotReadyReason(LiveState& live) {
  if (!metrics::Consuming()) {
    // A failing probe of the store is what keeps the watchdog from consuming: say it (a refusal
    // of the credentials reads "... refused the credentials: 401 Unauthorized").
    if (std::optional<Err> unhealthy = es::ESClient().is_healthy(); unhealthy) {
      return "not consuming: search store unhealthy: " + unhealthy->String();
    }
    return "not consuming: Kafka consumption is switched off";
  }
  if (std::optional<Err> unhealthy = es::ESClient().is_healthy(); unhealthy) {
    return "search store unhealthy: " + unhealthy->String();
  }
  MutexLock lock(live.mu);
  if (live.context == nullptr) return "not consuming: the aggregator is not running";
  if (live.context->gate && live.context->gate->held()) {
    return "writes to the search store are failing";
  }
  return "";
}

}  // namespace

LiveState::LiveState()
    : LiveState(std::make_shared<mq::PositionReader>(mq::DefaultDeps(), std::string(kEventsTopic),
                                                     std::string(kConsumerGroup))) {}

void CollectLive(LiveState& live) {
  metrics::SetLogLevel(clog::LevelName(clog::CurrentLevel()));
  metrics::SetZooKeeperConnected(czk::Connected());
  bool consumer_runs = false;
  {
    MutexLock lock(live.mu);
    if (aggregation::CAL* context = live.context; context != nullptr) {
      if (context->gate) {
        const mq::FlowGate& gate = *context->gate;
        metrics::SetHeld(gate.held_events(), gate.held_bytes(), gate.bounded(), gate.held());
      }
      if (context->AggregatorBrokers) {
        metrics::SetPoolPending(context->AggregatorBrokers->GetPendingTaskCount());
      }
      if (std::shared_ptr<mq::Consumer> consumer = context->AggConsumer.load();
          consumer && !consumer->closed()) {
        consumer_runs = true;
        if (std::optional<mq::Consumer::Progress> p = consumer->CurrentProgress(); p) {
          metrics::SetConsumerPosition(p->high_watermark, p->committed,
                                       std::chrono::system_clock::now());
        }
      }
    }
  }
  // With nobody consuming, the consumer's last values would stand still however far the topic
  // runs ahead: the broker tells instead. (A consumer being started or closed is left alone:
  // the switch says which it is.)
  if (!consumer_runs && !metrics::Consuming() && live.positions) {
    if (std::optional<mq::PositionReader::Position> p = live.positions->Latest(); p) {
      metrics::SetConsumerPosition(p->high_watermark, p->committed, p->read_at);
    }
  }
}

std::vector<HttpRoute> HealthRoutes(const std::shared_ptr<LiveState>& live) {
  return {
      // Consults nothing: the service is alive as long as it can answer.
      {"POST", std::string(kLivenessPath),
       [](const HttpRequest&, std::stop_token) {
         return HttpResponse{200, "", ""};
       }},
      {"GET", std::string(kReadinessPath),
       [live](const HttpRequest&, std::stop_token) {
         const std::string reason = NotReadyReason(*live);
         if (reason.empty()) return HttpResponse{200, "text/plain; charset=utf-8", "ready\n"};
         return HttpResponse{503, "text/plain; charset=utf-8", reason + "\n"};
       }},
      {"GET", std::string(kMetricsPath),
       [](const HttpRequest&, std::stop_token) {
         return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", metrics::Scrape()};
       }},
  };
}

}  // namespace agg::service
