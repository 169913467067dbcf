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

// At the cap a new connection takes the place of the one that has waited longest for its
// headers; a connection whose request is under way keeps its place. Only when every place holds
// such a request is the new connection closed at once.
TEST(HttpServer, AtTheCapTheLongestWaitingForItsHeadersMakesRoom) {
  std::latch release(1);
  std::atomic<int> entered = 0;
  auto slow = [&](const HttpRequest&, std::stop_token) {
    ++entered;
    release.wait();
    return HttpResponse{200, "", "done"};
  };
  HttpServerOptions options;
  options.max_connections = 2;
  auto server = StartOrDie({{"POST", "/p", Echo}, {"POST", "/slow", slow}}, options);
  ASSERT_NE(server, nullptr);
  const std::optional<int> port = server->WaitListening(5s);
  ASSERT_TRUE(port);
  auto busy = std::async(std::launch::async,
                         [&] { return HttpRequestTo(*port, "POST", "/slow", "", 10s); });
  // Its headers are read and its body is on its way: not a candidate.
  testing::RawConnection body;
  ASSERT_TRUE(body.Connect(*port));
  ASSERT_TRUE(body.Send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  for (int i = 0; i < 100 && entered == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(entered, 1);
  std::this_thread::sleep_for(100ms);

  testing::RawConnection third;
  ASSERT_TRUE(third.Connect(*port));
  EXPECT_TRUE(third.WaitClosed(2s)) << "no place to take, yet the connection was kept";
  ASSERT_TRUE(body.Send("cd"));
  auto answer = body.Read(5s);
  ASSERT_TRUE(answer) << "a request under way lost its place";
  EXPECT_EQ(answer->body, "POST abcd");

  // `body` is kept alive, waiting for its next request (once the server has turned to it), as
  // are `older` and `newer` below: each newcomer replaces the oldest of them, and is served.
  std::this_thread::sleep_for(200ms);
  testing::RawConnection older;
  ASSERT_TRUE(older.Connect(*port));
  ASSERT_TRUE(older.Send("POST /p HTTP/1.1\r\n"));
  EXPECT_TRUE(body.WaitClosed(2s)) << "the kept-alive connection was not replaced";
  std::this_thread::sleep_for(50ms);
  testing::RawConnection newer;
  ASSERT_TRUE(newer.Connect(*port));
  ASSERT_TRUE(newer.Send("POST /p HTTP/1.1\r\n"));
  EXPECT_TRUE(older.WaitClosed(2s));
  auto probe = HttpRequestTo(*port, "POST", "/p", "x", 2s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  EXPECT_TRUE(newer.WaitClosed(2s));

  release.count_down();
  auto slow_answer = busy.get();
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->status, 200);
}

// The request line and headers have a deadline of their own, shorter than the request's: a
// client that trickles its headers is let go early, one that sends its headers at once and then
// a slow body still has the request's deadline.
TEST(HttpServer, HeadersHaveAShorterDeadlineThanTheBody) {
  HttpServerOptions options;
  options.max_connections = 4;
  options.header_deadline = 400ms;
  options.request_deadline = 5s;
  auto server = StartOrDie({{"POST", "/p", Echo}}, options);
  ASSERT_NE(server, nullptr);
  const std::optional<int> port = server->WaitListening(5s);
  ASSERT_TRUE(port);

  const struct {
    const char* name;
    std::string start;
    bool closed_early;
  } cases[] = {
      {"headers trickle", "POST /p HTTP/1.1\r\n", true},
      {"body trickles", "POST /p HTTP/1.1\r\nContent-Length: 6\r\nConnection: close\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection conn;
    ASSERT_TRUE(conn.Connect(*port));
    ASSERT_TRUE(conn.Send(c.start));
    // Six pieces, 250 ms apart: well past the header deadline, well within the request's.
    bool closed = false;
    for (int i = 0; i < 6 && !closed; ++i) {
      closed = conn.WaitClosed(250ms);
      if (!closed) (void)conn.Send(c.closed_early ? "X" : "b");
    }
    if (c.closed_early) {
      EXPECT_TRUE(closed);
    } else {
      auto answer = conn.Read(5s);
      ASSERT_TRUE(answer) << "a slow body was cut at the header deadline";
      EXPECT_EQ(answer->body, "POST bbbbbb");
    }
  }
}

// A shutdown lets requests being sent finish, but half-sent headers hold it up only until the
// header deadline, not the request's.
TEST(HttpServer, HalfSentHeadersHoldTheShutdownOnlyUntilTheirDeadline) {
  HttpServerOptions options;
  options.max_connections = 8;
  options.header_deadline = 1s;
  options.request_deadline = 60s;
  auto server = StartOrDie({{"POST", "/p", Echo}}, options);
  ASSERT_NE(server, nullptr);
  const std::optional<int> port = server->WaitListening(5s);
  ASSERT_TRUE(port);
  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_unique<testing::RawConnection>();
    ASSERT_TRUE(c->Connect(*port));
    if (i % 2 == 1) {
      ASSERT_TRUE(c->Send("POST /p HTTP/1.1\r\n"));
    }
    held.push_back(std::move(c));
  }
  std::this_thread::sleep_for(100ms);
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(20s), std::future_status::ready)
      << "the shutdown waited for half-sent headers past their deadline";
  EXPECT_TRUE(shutdown.get());
  for (auto& c : held) EXPECT_TRUE(c->WaitClosed(1s));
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
