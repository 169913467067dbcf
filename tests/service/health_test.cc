// The health server's routes, served as the service serves them.

#include "service/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "es/client.h"
#include "metrics/metrics.h"
#include "mq/flow_gate.h"
#include "service/raw_http.h"

namespace agg::service {
namespace {

using namespace std::chrono_literals;
using agg::testing::HttpRequestTo;
using agg::testing::RawResponse;

// The health routes on a free port, with a live state the test sets as the life cycle would.
class HealthRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HttpServer::Start(HealthRoutes(live_), HttpServerOptions{}, nullptr);
    ASSERT_TRUE(server);
    server_ = std::move(server).value();
    std::optional<int> port = server_->WaitListening(10s);
    ASSERT_TRUE(port);
    port_ = *port;
  }

  void TearDown() override {
    SetContext(nullptr);
    metrics::WatchdogSwitched(false);
  }

  void SetContext(aggregation::CAL* context) {
    MutexLock lock(live_->mu);
    live_->context = context;
  }

  RawResponse Request(std::string_view method, std::string_view path) {
    // A POST says its (empty) body's length, as probes do.
    std::optional<std::string_view> body;
    if (method == "POST") body = "";
    std::optional<RawResponse> response = HttpRequestTo(port_, method, path, body);
    EXPECT_TRUE(response) << method << " " << path << " got no answer";
    return response.value_or(RawResponse{});
  }

  std::shared_ptr<LiveState> live_ = std::make_shared<LiveState>();
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

bool HasHeader(const RawResponse& response, std::string_view line) {
  return response.headers.find(std::string(line) + "\r\n") != std::string::npos;
}

TEST_F(HealthRoutesTest, LivenessAnswersAPostWithAnEmptyBodyWhateverTheState) {
  // Nothing consumes and there is no context: the service is alive all the same.
  metrics::WatchdogSwitched(false);
  const RawResponse alive = Request("POST", kLivenessPath);
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body, "");
  EXPECT_EQ(alive.headers.find("Content-Type"), std::string::npos) << alive.headers;
  // The probe is a POST; a GET on its path is no route.
  EXPECT_EQ(Request("GET", kLivenessPath).status, 404);
  EXPECT_EQ(Request("POST", kReadinessPath).status, 404);
}

TEST_F(HealthRoutesTest, ReadinessNamesTheFirstReasonUntilTheServiceConsumes) {
  // The search store is healthy in this process as long as nothing has probed it.
  ASSERT_FALSE(es::ESClient().is_healthy());
  aggregation::CAL context;
  context.gate = std::make_shared<mq::FlowGate>(mq::FlowGate::Limits{});

  struct Step {
    const char* what;
    bool consuming;
    bool with_context;
    bool held;
    int status;
    const char* body;
  };
  const Step steps[] = {
      {"switched off, even with a context", false, true, false, 503,
       "not consuming: Kafka consumption is switched off\n"},
      {"on, no context yet", true, false, false, 503,
       "not consuming: the aggregator is not running\n"},
      {"on, writes failing", true, true, true, 503, "writes to the search store are failing\n"},
      {"on, writes going through", true, true, false, 200, "ready\n"},
      {"switched off again", false, true, false, 503,
       "not consuming: Kafka consumption is switched off\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    metrics::WatchdogSwitched(step.consuming);
    SetContext(step.with_context ? &context : nullptr);
    context.gate->Hold(step.held);
    const RawResponse ready = Request("GET", kReadinessPath);
    EXPECT_EQ(ready.status, step.status);
    EXPECT_EQ(ready.body, step.body);
    EXPECT_TRUE(HasHeader(ready, "Content-Type: text/plain; charset=utf-8")) << ready.headers;
  }
}

TEST_F(HealthRoutesTest, MetricsScrapeCarriesTheGaugesOfTheRunningContext) {
  aggregation::CAL context;
  context.gate = std::make_shared<mq::FlowGate>(mq::FlowGate::Limits{});
  context.gate->Acquire(100);
  context.gate->Acquire(23);
  SetContext(&context);
  const int collector = metrics::AddCollector([live = live_] { CollectLive(*live); });

  const RawResponse scrape = Request("GET", kMetricsPath);
  metrics::RemoveCollector(collector);
  EXPECT_EQ(scrape.status, 200);
  EXPECT_TRUE(HasHeader(scrape, "Content-Type: text/plain; version=0.0.4; charset=utf-8"))
      << scrape.headers;
  EXPECT_NE(scrape.body.find("\naggregator_held_events 2\n"), std::string::npos) << scrape.body;
  EXPECT_NE(scrape.body.find("\naggregator_held_bytes 123\n"), std::string::npos) << scrape.body;
}

}  // namespace
}  // namespace agg::service
