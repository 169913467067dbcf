#pragma once

// A small HTTP/1.1 server that serves a fixed set of routes on a thread of its own: the
// service's liveness probe and its profiling endpoints.
//
// Start() returns at once; binding and serving happen on the serving thread, and a failure
// there is reported through the error callback only (start-up never waits for a port).
// Shutdown() stops listening, lets the requests in progress finish, and returns once they
// have (a request whose headers are still arriving waits at most until its header deadline).
// Requests are served on a small pool of threads owned by the server.
//
// All methods are safe to call from any thread; the handlers run on the server's threads.
//
// Slow or idle clients cannot starve the server (the probes and the metrics on the health port
// must answer while anyone who can reach it sends half requests). With a connection cap:
//   - every connection has a thread of its own, so a slow one never delays another;
//   - the request line and headers must arrive within `header_deadline` (a few seconds),
//     counted from the connection's start or from the answer to its previous request; the body
//     then has until `request_deadline`, and a handler that runs is bounded by neither;
//   - at the cap, a new connection takes the place of the connection that has waited longest
//     for its headers (a kept-alive connection between requests counts as waiting): that one is
//     closed, not the new one. A client that sends its request at once (a probe, a scraper) is
//     therefore served even while the port is flooded, since the flood's connections are older
//     whenever it arrives. Only when every connection is past its headers (handlers running,
//     bodies arriving) is a new connection closed at once;
//   - connections accepted but not yet on a thread are bounded (`max_pending`); beyond it the
//     server stops accepting and leaves the rest in the kernel's listen queue.
// The descriptors a server can hold are therefore bounded: see MaxDescriptors().

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ctserr/result.h"

namespace agg::service {

struct HttpRequest {
  std::string method;
  std::string path;
  // Query parameters; for a repeated name, its first value.
  std::map<std::string, std::string> params;
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
};

// Runs on one of the server's threads. `stop` is requested when Shutdown() begins, so that a
// handler that waits (a CPU profile) can end early instead of holding up the shutdown.
using HttpHandler = std::function<HttpResponse(const HttpRequest&, std::stop_token stop)>;

// A request matches a route when its method and its whole path equal the route's; any other
// request gets the server's own "404 Not Found".
struct HttpRoute {
  std::string method;  // "GET" (which also answers HEAD) or "POST"
  std::string path;
  HttpHandler handler;
};

struct HttpServerOptions {
  std::string host = "0.0.0.0";
  int port = 0;  // 0: any free port (see WaitListening)
  // Longest wait for the next piece of a request, and for the client to take the next piece
  // of an answer.
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{60};
  // Requests with a larger body are refused with 413.
  std::size_t max_body_bytes = 64 * 1024;
  // Threads serving connections; connections beyond them wait for a free thread.
  std::size_t threads = 4;
  // Longest time a client may take to send a whole request (headers and body), counted from
  // the connection's start or from the answer to its previous request; a connection past it is
  // closed. Zero: only read_timeout applies, to each read on its own.
  std::chrono::milliseconds request_deadline{0};
  // Longest time a client may take to send the request line and headers, counted like
  // request_deadline; a connection past it is closed. Zero: only request_deadline applies.
  // A GET's body, read before routing, falls under it too.
  std::chrono::milliseconds header_deadline{5000};
  // Connections served at once. Zero: `threads` serve and later connections wait for one.
  // Otherwise the server has a thread for each of them and two more, and a connection beyond
  // the cap replaces the one waiting longest for its headers, or is closed at once when none is
  // (`threads` is then not used).
  std::size_t max_connections = 0;
  // Connections accepted but not yet taken by a thread, with a cap only; at this many the
  // server accepts no more until a thread takes one.
  std::size_t max_pending = 64;
};

// Serving threads beyond the connection cap: a connection that replaces another is served at
// once while the thread of the one it replaced winds down.
inline constexpr std::size_t kHttpSpareThreads = 2;

// The most file descriptors a server with a cap of `max_connections` (not zero) and
// `max_pending` holds at once: the listening socket, one per serving thread and the pending
// connections. (Without a cap there is no bound.)
constexpr std::size_t MaxDescriptors(std::size_t max_connections, std::size_t max_pending) {
  return 1 + max_connections + kHttpSpareThreads + (max_pending == 0 ? 1 : max_pending);
}

class HttpServer {
 public:
  // Starts the serving thread and returns at once. When binding fails, or serving ends with an
  // error other than the shutdown, `on_error` is called once on the serving thread with the
  // error (for a port in use: "listen tcp <host>:<port>: Address already in use") and the
  // server serves nothing from then on. Closing the server in Shutdown() is no error and is
  // not reported. Fails only when the serving thread cannot be started.
  static Result<std::unique_ptr<HttpServer>> Start(std::vector<HttpRoute> routes,
                                                   HttpServerOptions options,
                                                   std::function<void(const Err&)> on_error);

  // Shuts the server down (see Shutdown) and ignores its outcome.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Stops listening, then waits, without a time limit, until the requests in progress have
  // been answered and the serving thread has ended. Connections kept alive are closed after
  // their current request. Later calls return at once.
  Result<void> Shutdown();

  // Waits up to `timeout` until the server listens and returns its port; nullopt when binding
  // failed, the server was shut down or the time ran out.
  std::optional<int> WaitListening(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace agg::service
