/*
 * Tests the profiling HTTP routes by starting a real HttpServer for each test and sending raw HTTP
 * requests to the port it reports. The index, command line and symbol routes are checked in every
 * build. Builds with gperftools also check the CPU profile's binary header, that a long profile
 * ends when the server shuts down, the heap profile's refusal without sampling, and the allocator
 * figures. Builds without gperftools expect 501 from the profile routes. A profile longer than the
 * cap is refused in both.
 */
#include "service/profiling.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "service/http_server.h"
#include "service/raw_http.h"

#if AGG_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif

namespace agg::service {
namespace {

using namespace std::chrono_literals;
using agg::testing::HttpRequestTo;

class ProfilingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is learned from WaitListening, which waits up to 5s for the listener, instead of
    // being fixed.
    auto server = HttpServer::Start(ProfilingRoutes(), HttpServerOptions{}, nullptr);
    ASSERT_TRUE(server);
    server_ = std::move(server).value();
    std::optional<int> port = server_->WaitListening(5s);
    ASSERT_TRUE(port);
    port_ = *port;
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Formats an address as 0x and unpadded lowercase hex, the form the symbol route echoes back.
std::string HexAddress(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

TEST_F(ProfilingServer, IndexCommandLineAndSymbolProbe) {
  std::string cmdline;
  // /proc/self/cmdline holds each argument followed by a NUL; it is read in 4KiB chunks until
  // fread returns 0.
  if (std::FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) cmdline.append(buf, n);
    std::fclose(f);
  }
  ASSERT_FALSE(cmdline.empty());
  cmdline.pop_back();  // the tools expect NUL only between arguments

  struct Case {
    const char* path;
    std::string want_body;  // empty: only the status is checked
  };
  const Case cases[] = {
      {"/debug/pprof/", ""},
      {"/debug/pprof/cmdline", cmdline},
      {"/debug/pprof/symbol", "num_symbols: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = HttpRequestTo(port_, "GET", c.path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    if (!c.want_body.empty()) {
      EXPECT_EQ(response->body, c.want_body);
    }
  }
}

TEST_F(ProfilingServer, SymbolLookupNamesExportedFunctionsOnly) {
  const void* fn = reinterpret_cast<const void*>(&ProfilingRoutes);
  const void* inside = static_cast<const char*>(fn) + 1;
  // The function's start and one byte inside it are both expected to resolve to its name; 0x1 and
  // "junk" produce no line, as the expected body has only two.
  const std::string body = HexAddress(fn) + "+" + HexAddress(inside) + "+0x1+junk";
  auto response = HttpRequestTo(port_, "POST", "/debug/pprof/symbol", body);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The mangled name of agg::service::ProfilingRoutes(), which takes no arguments.
  const std::string name = "_ZN3agg7service15ProfilingRoutesEv";
  EXPECT_EQ(response->body,
            HexAddress(fn) + " " + name + "\n" + HexAddress(inside) + " " + name + "\n");
}

#if AGG_HAVE_GPERFTOOLS

TEST_F(ProfilingServer, CpuProfileIsAGperftoolsProfile) {
  // A one-second profile, with 30s allowed for the whole answer.
  auto response = HttpRequestTo(port_, "GET", "/debug/pprof/profile?seconds=1", std::nullopt, 30s);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200) << response->body;
  // The legacy CPU profile starts with the header words 0, 3, 0, <sampling period>, 0.
  ASSERT_GE(response->body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t header[5];
  std::memcpy(header, response->body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
}

TEST_F(ProfilingServer, ALongCpuProfileEndsWhenTheServerShutsDown) {
  // Asks for the longest profile allowed, which would take kMaxProfileSeconds if nothing cut it
  // short.
  auto request = std::async(std::launch::async, [&] {
    return HttpRequestTo(port_, "GET",
                         "/debug/pprof/profile?seconds=" + std::to_string(kMaxProfileSeconds),
                         std::nullopt, 60s);
  });
  ProfilerState state{};
  // Polls for up to about 5s until the profiler is on, so that Shutdown arrives while the profile
  // runs.
  for (int i = 0; i < 5000; ++i) {
    ProfilerGetCurrentState(&state);
    if (state.enabled != 0) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(state.enabled, 0) << "the profile did not start";
  // Shutdown runs on its own thread and must finish within 20s, far less than the profile's
  // length.
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  auto response = request.get();
  ASSERT_TRUE(response);
  // A profile cut short by the shutdown still answers 200.
  EXPECT_EQ(response->status, 200);
}

TEST_F(ProfilingServer, HeapProfileSaysHowToSwitchSamplingOn) {
  // The test runs without TCMALLOC_SAMPLE_PARAMETER: an empty sample would only mislead.
  ASSERT_EQ(std::getenv(std::string(kHeapSampleEnv).c_str()), nullptr);
  auto response = HttpRequestTo(port_, "GET", "/debug/pprof/heap");
  ASSERT_TRUE(response);
  // 503 instead of an empty heap profile, with a body that names the variable that turns sampling
  // on.
  EXPECT_EQ(response->status, 503);
  EXPECT_NE(response->body.find("TCMALLOC_SAMPLE_PARAMETER"), std::string::npos);
}

TEST_F(ProfilingServer, AllocatorFiguresOneLineEach) {
  auto response = HttpRequestTo(port_, "GET", "/debug/pprof/allocator");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  const std::string& body = response->body;
  for (const char* name :
       {"allocated_bytes ", "page_heap_free_bytes ", "cache_free_bytes ", "released_bytes "}) {
    const std::size_t at = body.find(name);
    ASSERT_NE(at, std::string::npos) << name << " in " << body;
    // Each figure must start a line and be followed directly by a digit.
    EXPECT_TRUE(at == 0 || body[at - 1] == '\n') << body;
    const std::size_t value = at + std::strlen(name);
    EXPECT_TRUE(value < body.size() && std::isdigit(static_cast<unsigned char>(body[value])))
        << body;
  }
  // The test itself has allocated.
  EXPECT_GT(std::strtoull(body.c_str() + std::strlen("allocated_bytes "), nullptr, 10), 0u);
}

#else  // a sanitizer build: no gperftools

TEST_F(ProfilingServer, ProfilesAreUnavailableWithoutGperftools) {
  for (const char* path :
       {"/debug/pprof/profile?seconds=1", "/debug/pprof/heap", "/debug/pprof/allocator"}) {
    SCOPED_TRACE(path);
    auto response = HttpRequestTo(port_, "GET", path);
    ASSERT_TRUE(response);
    // 501 on each profile route, since this build has no profiler or allocator to ask.
    EXPECT_EQ(response->status, 501);
  }
}

#endif

// A profile longer than the cap would hold the one profile slot and a connection for that
// long: it is refused before anything starts, saying what the cap is.
TEST_F(ProfilingServer, AProfileLongerThanTheCapIsRefused) {
  // One second over the cap, a whole day, and a number too large for 64 bits all get 400 and a
  // body naming the 300-second cap; the 10s timeout shows the refusal comes before any profiling.
  for (std::string seconds : {std::to_string(kMaxProfileSeconds + 1), std::string("86400"),
                              std::string("99999999999999999999999")}) {
    SCOPED_TRACE(seconds);
    auto response =
        HttpRequestTo(port_, "GET", "/debug/pprof/profile?seconds=" + seconds, std::nullopt, 10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_NE(response->body.find("at most 300 seconds"), std::string::npos) << response->body;
  }
}

}  // namespace
}  // namespace agg::service
