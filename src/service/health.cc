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

// The ready answer: in a consumer group, an instance that holds no partition is ready (the
// group may have more members than partitions, or be rebalancing) but says so.
std::string ReadyText(LiveState& live) {
  MutexLock lock(live.mu);
  if (live.context == nullptr) return "ready";
  std::shared_ptr<mq::Consumer> consumer = live.context->AggConsumer.load();
  if (consumer && consumer->group_mode() && consumer->Partitions().empty()) {
    return "ready (no partitions assigned)";
  }
  return "ready";
}

std::vector<metrics::PartitionPosition> Positions(
    const std::vector<mq::Consumer::PartitionProgress>& partitions) {
  std::vector<metrics::PartitionPosition> out;
  for (const mq::Consumer::PartitionProgress& p : partitions) {
    out.push_back({p.partition, p.high_watermark, p.committed});
  }
  return out;
}

}  // namespace

LiveState::LiveState()
    : LiveState(std::make_shared<mq::PositionReader>(mq::DefaultDeps(), std::string(kEventsTopic),
                                                     std::string(kConsumerGroup))) {}

void CollectLive(LiveState& live) {
  metrics::SetLogLevel(clog::LevelName(clog::CurrentLevel()));
  metrics::SetZooKeeperConnected(czk::Connected());
  bool consumer_runs = false;
  bool group_mode = false;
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
      std::shared_ptr<mq::Consumer> consumer = context->AggConsumer.load();
      group_mode = consumer && consumer->group_mode();
      if (consumer && !consumer->closed()) {
        consumer_runs = true;
        if (std::optional<mq::Consumer::Progress> p = consumer->CurrentProgress(); p) {
          metrics::SetConsumerPosition(p->high_watermark, p->committed,
                                       std::chrono::system_clock::now());
        }
        // Outside a group the list is empty only while Handle or Close runs: left as it was.
        if (std::vector<mq::Consumer::PartitionProgress> held = consumer->Partitions();
            group_mode || !held.empty()) {
          metrics::SetPartitions(Positions(held));
          if (group_mode) {
            // In a group the totals are the sums over the held partitions, so the lag is the
            // instance's whole backlog.
            std::int64_t high = 0;
            std::int64_t committed = 0;
            for (const mq::Consumer::PartitionProgress& p : held) {
              if (p.high_watermark < 0 || p.committed < 0) continue;
              high += p.high_watermark;
              committed += p.committed;
            }
            metrics::SetConsumerPosition(high, committed, std::chrono::system_clock::now());
          }
        }
      }
    }
  }
  // With nobody consuming, the consumer's last values would stand still however far the topic
  // runs ahead: the broker tells instead. (A consumer being started or closed is left alone:
  // the switch says which it is.)
  if (!consumer_runs && !metrics::Consuming()) {
    // A member that left its group holds no partition.
    if (group_mode) metrics::SetPartitions({});
    if (live.positions) {
      if (std::optional<mq::PositionReader::Position> p = live.positions->Latest(); p) {
        metrics::SetConsumerPosition(p->high_watermark, p->committed, p->read_at);
        if (!group_mode) metrics::SetPartitions({{0, p->high_watermark, p->committed}});
      }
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
         if (reason.empty()) {
           return HttpResponse{200, "text/plain; charset=utf-8", ReadyText(*live) + "\n"};
         }
         return HttpResponse{503, "text/plain; charset=utf-8", reason + "\n"};
       }},
      {"GET", std::string(kMetricsPath),
       [](const HttpRequest&, std::stop_token) {
         return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8", metrics::Scrape()};
       }},
  };
}

}  // namespace agg::service
