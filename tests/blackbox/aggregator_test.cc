// Black-box tests of the aggregator binary without a configuration store (ZK_URI unset): the
// logger falls back to debug, and configuring Elasticsearch keeps retrying the store, so these
// tests look at what the service does while it starts.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "service/raw_http.h"

namespace agg::blackbox {
namespace {

using testing::HttpRequestTo;

TEST(AggregatorWithoutStore, LogsTheFallbackLinesAndAnswersProbesWhileConfiguringElasticsearch) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start({}));

  auto alive = FirstAnswer(kHealthPort, "POST", kLiveness);
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  EXPECT_EQ(alive->body, "");
  struct Case {
    const char* name;
    const char* method;
    std::string_view path;
    std::optional<std::string_view> body;
    bool want_200;
  };
  const Case cases[] = {
      {"POST with an empty body", "POST", kLiveness, "", true},
      {"POST with a body", "POST", kLiveness, "{}", true},
      {"GET", "GET", kLiveness, std::nullopt, false},
      {"PUT", "PUT", kLiveness, "", false},
      {"another path", "POST", "/api/v1/aggregator/alive", "", false},
      {"a longer path", "POST", "/api/v1/aggregator/isalive/x", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = HttpRequestTo(kHealthPort, c.method, c.path, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status == 200, c.want_200) << response->status;
  }

  // A terminate signal during the start-up waits for the watchdog; it does not end the process.
  agg.Signal(SIGTERM);
  EXPECT_FALSE(agg.WaitExit(500ms)) << "SIGTERM ended the process during the start-up";
  auto still = HttpRequestTo(kHealthPort, "POST", kLiveness);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);

  const std::vector<std::string> lines = agg.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Error is  ErrConfigReadFailed: Invalid ZK details");
  EXPECT_EQ(lines[1].rfind("level=\"info\" msg=\"[Starting QUELTA aggregator]\" "
                           "source=\"lifecycle.cc:agg::service::RunService:",
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(agg.Count("Unable to"), 0);
  EXPECT_EQ(agg.Count("Error initializing ES"), 0);
}

TEST(AggregatorWithoutStore, ProfilingEndpointsServeWhatThePprofToolReads) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start({"TCMALLOC_SAMPLE_PARAMETER=524288"}));

  auto cmdline = FirstAnswer(kProfilingPort, "GET", "/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->status, 200);
  EXPECT_EQ(cmdline->body, BinaryPath());
  auto symbols = HttpRequestTo(kProfilingPort, "GET", "/debug/pprof/symbol");
  ASSERT_TRUE(symbols);
  EXPECT_EQ(symbols->body, "num_symbols: 1\n");

  auto heap = HttpRequestTo(kProfilingPort, "GET", "/debug/pprof/heap");
  auto cpu =
      HttpRequestTo(kProfilingPort, "GET", "/debug/pprof/profile?seconds=1", std::nullopt, 30s);
  ASSERT_TRUE(heap);
  ASSERT_TRUE(cpu);
#if AGG_HAVE_GPERFTOOLS
  EXPECT_EQ(heap->status, 200) << heap->body;
  EXPECT_EQ(heap->body.rfind("heap profile:", 0), 0u) << heap->body.substr(0, 200);
  EXPECT_EQ(cpu->status, 200) << cpu->body;
  ASSERT_GE(cpu->body.size(), 2 * sizeof(std::uintptr_t));
  std::uintptr_t header[2];
  std::memcpy(header, cpu->body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
#else
  // Sanitizer builds have no gperftools: the endpoints say so instead of failing.
  EXPECT_EQ(heap->status, 501);
  EXPECT_EQ(cpu->status, 501);
#endif
}

}  // namespace
}  // namespace agg::blackbox
