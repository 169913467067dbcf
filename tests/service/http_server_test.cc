#include "service/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/raw_http.h"

namespace agg::service {
namespace {

using namespace std::chrono_literals;
using agg::testing::HttpRequestTo;

HttpResponse Echo(const HttpRequest& req, std::stop_token) {
  return HttpResponse{200, "text/plain", req.method + " " + req.body};
}

std::unique_ptr<HttpServer> StartOrDie(std::vector<HttpRoute> routes, HttpServerOptions options,
                                       std::function<void(const Err&)> on_error = nullptr) {
  auto server = HttpServer::Start(std::move(routes), std::move(options), std::move(on_error));
  EXPECT_TRUE(server);
  return server ? std::move(server).value() : nullptr;
}

TEST(HttpServer, RoutesByMethodAndPathAndReadsBodiesOnlyWhenAnnounced) {
  HttpServerOptions options;
  options.max_body_bytes = 16;
  auto server = StartOrDie({{"POST", "/in", Echo}, {"GET", "/get", Echo}}, options);
  ASSERT_NE(server, nullptr);
  const std::optional<int> port = server->WaitListening(5s);
  ASSERT_TRUE(port);

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string_view> body;
    int want_status;
    std::string want_body;
  };
  const std::string over_limit(17, 'x');
  const Case cases[] = {
      // Without Content-Length a request has no body; it is still served.
      {"POST without Content-Length", "POST", "/in", std::nullopt, 200, "POST "},
      {"POST with a body", "POST", "/in", "abc", 200, "POST abc"},
      {"POST with an empty body", "POST", "/in", "", 200, "POST "},
      {"body over the limit", "POST", "/in", over_limit, 413, ""},
      {"GET on a POST route", "GET", "/in", std::nullopt, 404, ""},
      {"PUT on a POST route", "PUT", "/in", "", 404, ""},
      {"POST on a GET route", "POST", "/get", "", 404, ""},
      {"another path", "POST", "/in/more", "", 404, ""},
      {"a prefix of the path", "POST", "/i", "", 404, ""},
      {"GET route", "GET", "/get", std::nullopt, 200, "GET "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = HttpRequestTo(*port, c.method, c.path, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(response->body, c.want_body);
    }
  }
}

TEST(HttpServer, ShutdownWaitsForTheRequestInProgress) {
  std::latch entered(1);
  std::latch release(1);
  auto slow = [&](const HttpRequest&, std::stop_token) {
    entered.count_down();
    release.wait();
    return HttpResponse{200, "", "done"};
  };
  auto server = StartOrDie({{"POST", "/slow", slow}}, HttpServerOptions{});
  ASSERT_NE(server, nullptr);
  const std::optional<int> port = server->WaitListening(5s);
  ASSERT_TRUE(port);

  auto request =
      std::async(std::launch::async, [&] { return HttpRequestTo(*port, "POST", "/slow"); });
  entered.wait();
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(); });
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout)
      << "Shutdown returned while a request was still being answered";
  testing::RawConnection late;
  EXPECT_FALSE(late.Connect(*port)) << "still listening during the shutdown";
  release.count_down();
  auto response = request.get();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "done");
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
}

// Idle and slowly written connections cannot crowd out a probe: every connection up to the cap
// has a thread of its own, and each request must arrive whole within its deadline, however
// often the client sends a byte.
TEST(HttpServer, IdleOrSlowClientsCannotStarveAProbe) {
  HttpServerOptions options;
  options.max_connections = 40;
  options.request_deadline = 1500ms;
  auto server = StartOrDie({{"POST", "/p", Echo}}, options);
  ASSERT_NE(server, nullptr);
  const std::optional<int> port = server->WaitListening(5s);
  ASSERT_TRUE(port);

  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<testing::RawConnection>();
    ASSERT_TRUE(c->Connect(*port));
    // Half never send a byte, half start a request and never finish its headers.
    if (i % 2 == 1) {
      ASSERT_TRUE(c->Send("POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    held.push_back(std::move(c));
  }
  auto start = std::chrono::steady_clock::now();
  auto probe = HttpRequestTo(*port, "POST", "/p", "", 1s);
  ASSERT_TRUE(probe) << "no answer within a second";
  EXPECT_EQ(probe->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // A byte every 300 ms never meets the 30 s limit of a single read; the deadline of the
  // whole request still ends the connection.
  testing::RawConnection trickle;
  ASSERT_TRUE(trickle.Connect(*port));
  ASSERT_TRUE(trickle.Send("POST /p HTTP/1.1\r\n"));
  start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 10s) {
    (void)trickle.Send("X");
    closed = trickle.WaitClosed(300ms);
  }
  const auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(lasted, 1s);
  EXPECT_LT(lasted, 3s);
  // The held ones went the same way: the server is free for all of them again.
  for (auto& c : held) EXPECT_TRUE(c->WaitClosed(10s));
}

TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnce) {
  HttpServerOptions options;
  options.max_connections = 2;
  auto server = StartOrDie({{"POST", "/p", Echo}}, options);
  ASSERT_NE(server, nullptr);
  const std::optional<int> port = server->WaitListening(5s);
  ASSERT_TRUE(port);
  testing::RawConnection first;
  testing::RawConnection second;
  ASSERT_TRUE(first.Connect(*port));
  ASSERT_TRUE(second.Connect(*port));
  ASSERT_TRUE(first.Send("POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(second.Send("POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::this_thread::sleep_for(200ms);  // both are being served

  testing::RawConnection third;
  ASSERT_TRUE(third.Connect(*port));
  EXPECT_TRUE(third.WaitClosed(2s)) << "a connection beyond the cap was kept waiting";

  // The ones within the cap are served as usual, and free their places when done.
  ASSERT_TRUE(first.Send("Content-Length: 2\r\nConnection: close\r\n\r\nhi"));
  auto answer = first.Read(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "POST hi");
  ASSERT_TRUE(first.WaitClosed(5s));
  auto later = HttpRequestTo(*port, "POST", "/p", "", 5s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST(HttpServer, PortInUseIsReportedAndShutdownStillReturns) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  std::mutex mu;
  std::vector<std::string> errors;
  HttpServerOptions options;
  options.port = port;
  auto server = StartOrDie({{"POST", "/x", Echo}}, options, [&](const Err& err) {
    std::lock_guard lock(mu);
    errors.push_back(err.String());
  });
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->WaitListening(5s));
  EXPECT_TRUE(server->Shutdown());
  ::close(taken);

  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "listen tcp 0.0.0.0:" + std::to_string(port) + ": Address already in use");
}

TEST(HttpServer, ShutdownAtAnyMomentOfTheStartEndsTheServer) {
  // A shutdown that catches the serving thread before, while or after it binds must end it;
  // missing that moment leaves a server that listens for ever and a Shutdown that never returns.
  for (int i = 0; i < 200; ++i) {
    std::atomic<int> reported = 0;
    auto server =
        StartOrDie({{"POST", "/x", Echo}}, HttpServerOptions{}, [&](const Err&) { ++reported; });
    ASSERT_NE(server, nullptr);
    if (i % 2 == 1) std::this_thread::yield();
    auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(); });
    ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready) << "iteration " << i;
    EXPECT_TRUE(shutdown.get());
    EXPECT_EQ(reported, 0) << "the shutdown was reported as an error";
  }
}

}  // namespace
}  // namespace agg::service
