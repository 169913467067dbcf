// Black-box tests of the aggregator binary without a configuration store (ZK_URI unset): the
// logger falls back to debug and the settings come from the environment at once, so these
// tests look at what the service does while it starts, and at the settings it refuses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blackbox/aggregator_process.h"
#include "kit/free_port.h"
#include "service/raw_http.h"

namespace agg::blackbox {
namespace {

using testing::FreePort;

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

  // Without ES_URI every configuration attempt fails; a terminate signal during the pause
  // between them ends the service in order, at once, with status 0.
  ASSERT_TRUE(agg.WaitForLine("Invalid ES details", 5s));
  agg.Signal(SIGTERM);
  ASSERT_EQ(agg.WaitExit(5s), 0) << "SIGTERM was not served during the start-up";

  const std::vector<std::string> lines = agg.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Error is  ErrConfigReadFailed: Invalid ZK details");
  EXPECT_EQ(lines[1].rfind("level=\"info\" msg=\"[Starting QUELTA aggregator]\" "
                           "source=\"lifecycle.cc:agg::service::RunService:",
                           0),
            0u)
      << lines[1];
  // Reported once: later entries do not ask the missing store again.
  EXPECT_EQ(agg.Count("Error is"), 1);
  EXPECT_EQ(agg.Count("Unable to"), 0);
  EXPECT_EQ(agg.Count("Error initializing ES"), 0);
  EXPECT_EQ(agg.Count("Stop requested while configuring Elasticsearch, shutting down"), 1);
  EXPECT_EQ(lines.back().rfind(kGraceful, 0), 0u) << lines.back();
}

// Without ZK_URI no store read can succeed: the Elasticsearch settings come from the
// environment at once instead of after three minutes of store retries.
TEST(AggregatorWithoutStore, TakesTheSettingsFromTheEnvironmentAtOnce) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start({"ES_URI=127.0.0.1:9", "ES_SECURE_MODE=no"}));
  ASSERT_TRUE(agg.WaitForLine("Aggregator Pool Inited with workers=5", 10s));
  EXPECT_EQ(agg.Count("retrying in"), 0);
  agg.Signal(SIGTERM);
  ASSERT_EQ(agg.WaitExit(10s), 0);
  EXPECT_EQ(agg.Lines().back().rfind(kGraceful, 0), 0u) << agg.Lines().back();
}

// A setting that is given but malformed ends the start-up at once: status 1 and a line that
// names the setting and what is wrong with it.
TEST(AggregatorWithoutStore, MalformedSettingsEndTheStartUpWithOneClearLine) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* want;         // in the fatal line
    const char* first_error;  // the error line before it ("" = none)
  };
  const Case cases[] = {
      {"ZK_URI with an empty entry",
       {"ZK_URI=zk1:2181,,zk2:2181"},
       "Invalid ZK_URI, exiting, err: ErrConfigReadFailed: Invalid ZK details: ZK_URI entry 2 is "
       "empty",
       ""},
      {"ZK_URI with a bad port",
       {"ZK_URI=zk1:21x81"},
       "Invalid ZK_URI, exiting, err: ErrConfigReadFailed: Invalid ZK details: ZK_URI entry 1",
       ""},
      {"profiling address without a port",
       {"AGGREGATOR_PPROF_ADDR=127.0.0.1"},
       "Invalid AGGREGATOR_PPROF_ADDR, exiting, err: AGGREGATOR_PPROF_ADDR \\\"127.0.0.1\\\": want "
       "host:port or off",
       ""},
      {"unknown consumer mode",
       {"AGGREGATOR_CONSUMER_MODE=groups"},
       "Invalid AGGREGATOR_CONSUMER_MODE, exiting, err: AGGREGATOR_CONSUMER_MODE=\\\"groups\\\" is "
       "neither",
       ""},
      {"ES_URI with a bad port",
       {"ES_URI=127.0.0.1:92x", "ES_SECURE_MODE=no"},
       "Error initializing ES, exiting, err: ErrESInitFailed: Invalid ES details, "
       "ErrInvalidInput: host list entry 1",
       "level=\"error\" msg=\"Invalid ES details: host list entry 1"},
      {"ES_URI with a scheme",
       {"ES_URI=https://127.0.0.1:9200"},
       "Error initializing ES, exiting, err: ErrESInitFailed: Invalid ES details, "
       "ErrInvalidInput: host list entry 1",
       "level=\"error\" msg=\"Invalid ES details: host list entry 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Aggregator agg;
    ASSERT_TRUE(agg.Start(c.env));
    ASSERT_EQ(agg.WaitExit(5s), 1) << "not refused at once";
    EXPECT_EQ(agg.Count("level=\"fatal\""), 1);
    const std::vector<std::string> lines = agg.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.want), std::string::npos) << lines.back();
    EXPECT_EQ(lines.back().rfind("level=\"fatal\"", 0), 0u) << lines.back();
    if (*c.first_error != '\0') {
      EXPECT_EQ(agg.Count(c.first_error), 1);
    }
    EXPECT_EQ(agg.Count("stopped gracefully"), 0);
  }
}

// Certificate files that cannot be read are named in the error of every configuration attempt,
// and the service gives up after them instead of waiting for ever.
TEST(AggregatorWithoutStore, UnreadableCertificateFilesAreNamed) {
  Aggregator agg;
  // Secure mode by default; the test's working directory holds no certs/ directory.
  ASSERT_TRUE(agg.Start({"ES_URI=127.0.0.1:9"}));
  ASSERT_EQ(agg.WaitExit(30s), 1);
  EXPECT_EQ(agg.Count("level=\"error\" msg=\"Error while reading CA cert file, open "
                      "certs/rootCAs/SSCert.pem: No such file or directory"),
            3);
  const std::vector<std::string> lines = agg.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Error initializing ES, exiting, err: open "
                              "certs/rootCAs/SSCert.pem: No such file or directory"),
            std::string::npos)
      << lines.back();
}

// AGGREGATOR_PPROF_ADDR moves the profiling server, or turns it off.
TEST(AggregatorWithoutStore, ProfilingAddressMovesOrDisablesTheServer) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  {
    Aggregator agg;
    ASSERT_TRUE(agg.Start({"AGGREGATOR_PPROF_ADDR=127.0.0.1:" + std::to_string(port)}));
    auto cmdline = FirstAnswer(port, "GET", "/debug/pprof/cmdline");
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->status, 200);
    EXPECT_FALSE(HttpRequestTo(kProfilingPort, "GET", "/debug/pprof/cmdline"));
    agg.Signal(SIGTERM);
    EXPECT_EQ(agg.WaitExit(10s), 0);
  }
  {
    Aggregator agg;
    ASSERT_TRUE(agg.Start({"AGGREGATOR_PPROF_ADDR=off"}));
    ASSERT_TRUE(FirstAnswer(kHealthPort, "POST", kLiveness));
    EXPECT_FALSE(HttpRequestTo(kProfilingPort, "GET", "/debug/pprof/cmdline"));
    agg.Signal(SIGTERM);
    EXPECT_EQ(agg.WaitExit(10s), 0);
    EXPECT_EQ(agg.Count("Unable to"), 0);
  }
}

// The liveness probe answers within a second while 32 connections are held open against the
// health port, half of them idle, half with a request that never ends.
TEST(AggregatorWithoutStore, HeldConnectionsDoNotStarveTheLivenessProbe) {
  Aggregator agg;
  ASSERT_TRUE(agg.Start({"ES_URI=127.0.0.1:9", "ES_SECURE_MODE=no"}));
  ASSERT_TRUE(FirstAnswer(kHealthPort, "POST", kLiveness));
  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<testing::RawConnection>();
    ASSERT_TRUE(c->Connect(kHealthPort));
    if (i % 2 == 1) {
      ASSERT_TRUE(c->Send("POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    held.push_back(std::move(c));
  }
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto alive = HttpRequestTo(kHealthPort, "POST", kLiveness, "", 1s);
    ASSERT_TRUE(alive) << "no answer within a second, round " << round;
    EXPECT_EQ(alive->status, 200);
    EXPECT_LT(Clock::now() - start, 1s);
  }
  // Closed first: the shutdown would wait for the unfinished requests up to their deadline.
  held.clear();
  agg.Signal(SIGTERM);
  EXPECT_EQ(agg.WaitExit(10s), 0);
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
