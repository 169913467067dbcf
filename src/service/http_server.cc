#include "service/http_server.h"

// The only file that includes the HTTP library.
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "ctserr/error.h"

namespace agg::service {
namespace {

// httplib's own stop() only acts once the accept loop runs, so a shutdown that comes while
// the serving thread is still binding would be lost and the loop would then run for ever.
// Closing the listening socket ourselves works in every phase: the accept loop ends as soon
// as it finds the socket gone, and a thread that has not reached it yet never waits in it.
class ClosableServer : public httplib::Server {
 public:
  void CloseListener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

// httplib's default sets SO_REUSEPORT, which would let a second process bind the same port
// and take part of the probes; SO_REUSEADDR alone still allows a quick restart.
void reuseAddressOnly(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Routes are matched by regular expression; ours are literal paths.
std::string literalPattern(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

HttpRequest toRequest(const httplib::Request& req, std::string body) {
  HttpRequest request{req.method, req.path, {}, std::move(body)};
  for (const auto& [name, value] : req.params) request.params.emplace(name, value);
  return request;
}

std::string errnoText(int err) {
  if (err == 0) return "unknown error";
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  std::function<void(const Err&)> on_error;
  ClosableServer server;
  std::atomic<bool> stopping{false};
  // Requested when Shutdown() begins; handlers get its tokens.
  std::stop_source handler_stop;

  // Serialises Shutdown() calls: the thread may be joined only once.
  std::mutex shutdown_mu;

  // Guards phase and port, for WaitListening().
  std::mutex state_mu;
  std::condition_variable state_cv;
  enum class Phase { kStarting, kListening, kEnded } phase = Phase::kStarting;
  int port = 0;

  // Declared last: it is joined before the state it reads goes away.
  std::jthread thread;

  void SetPhase(Phase p, int bound_port = 0) {
    std::lock_guard lock(state_mu);
    phase = p;
    if (p == Phase::kListening) port = bound_port;
    state_cv.notify_all();
  }

  void Report(const Err& err) {
    if (!stopping.load() && on_error) on_error(err);
  }

  void Serve() {
    const std::string address = options.host + ":" + std::to_string(options.port);
    int bound = -1;
    int bind_errno = 0;
    try {
      if (options.port == 0) {
        bound = server.bind_to_any_port(options.host);
      } else if (server.bind_to_port(options.host, options.port)) {
        bound = options.port;
      }
      bind_errno = errno;
    } catch (const std::exception& e) {
      Report(Err::Plain("listen tcp " + address + ": " + e.what()));
      SetPhase(Phase::kEnded);
      return;
    }
    if (bound < 0) {
      Report(Err::Plain("listen tcp " + address + ": " + errnoText(bind_errno)));
      SetPhase(Phase::kEnded);
      return;
    }
    SetPhase(Phase::kListening, bound);
    // Shutdown() sets `stopping` before closing the socket, and the socket was published
    // before this check: either we see the flag, or Shutdown() saw the socket and closed it.
    if (stopping.load()) {
      server.CloseListener();
      SetPhase(Phase::kEnded);
      return;
    }
    try {
      // Returns once the socket is closed and the requests in progress are answered.
      if (!server.listen_after_bind()) {
        Report(Err::Plain("serving on " + address + " ended: accept failed"));
      }
    } catch (const std::exception& e) {
      server.CloseListener();
      Report(Err::Plain("serving on " + address + " ended: " + e.what()));
    }
    SetPhase(Phase::kEnded);
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { (void)Shutdown(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(std::vector<HttpRoute> routes,
                                                      HttpServerOptions options,
                                                      std::function<void(const Err&)> on_error) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->on_error = std::move(on_error);
  httplib::Server& svr = impl->server;
  try {
    svr.set_socket_options(reuseAddressOnly);
    svr.set_read_timeout(impl->options.read_timeout);
    svr.set_write_timeout(impl->options.write_timeout);
    svr.set_payload_max_length(impl->options.max_body_bytes);
    const std::size_t threads = impl->options.threads == 0 ? 1 : impl->options.threads;
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    for (HttpRoute& route : routes) {
      const std::string pattern = literalPattern(route.path);
      auto answer = [](HttpResponse out, httplib::Response& res) {
        res.status = out.status;
        res.body = std::move(out.body);
        if (!out.content_type.empty()) res.set_header("Content-Type", out.content_type);
      };
      const std::stop_token stop = impl->handler_stop.get_token();
      if (route.method == "GET") {
        svr.Get(pattern, [handler = std::move(route.handler), stop, answer](
                             const httplib::Request& req, httplib::Response& res) {
          answer(handler(toRequest(req, std::string()), stop), res);
        });
      } else if (route.method == "POST") {
        // httplib reads a POST body before routing and refuses one without Content-Length
        // with 400, although such a request simply has no body (and "curl -X POST" sends
        // exactly that). A handler with a content reader runs first and reads the body only
        // when the request announces one.
        svr.Post(pattern, [handler = std::move(route.handler), stop, answer,
                           max_body = impl->options.max_body_bytes](
                              const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
          std::string body;
          if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            bool too_large = false;
            const bool read = reader([&](const char* data, std::size_t length) {
              if (body.size() + length > max_body) {
                too_large = true;
                return false;
              }
              body.append(data, length);
              return true;
            });
            if (!read) {
              res.status = too_large || res.status == 413 ? 413 : 400;
              return;
            }
          }
          answer(handler(toRequest(req, std::move(body)), stop), res);
        });
      } else {
        return ctserr::ErrorT::Plain("unsupported method for route " + route.path + ": " +
                                     route.method);
      }
    }
    Impl* raw = impl.get();
    raw->thread = std::jthread([raw] { raw->Serve(); });
  } catch (const std::exception& e) {
    return ctserr::ErrorT::Plain(std::string("cannot start HTTP server: ") + e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

Result<void> HttpServer::Shutdown() {
  Impl& s = *impl_;
  std::lock_guard lock(s.shutdown_mu);
  if (!s.thread.joinable()) return Ok();
  s.stopping.store(true);
  s.handler_stop.request_stop();
  s.server.CloseListener();
  s.thread.join();
  s.SetPhase(Impl::Phase::kEnded);
  return Ok();
}

std::optional<int> HttpServer::WaitListening(std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  std::unique_lock lock(s.state_mu);
  s.state_cv.wait_for(lock, timeout, [&] { return s.phase != Impl::Phase::kStarting; });
  if (s.phase != Impl::Phase::kListening) return std::nullopt;
  return s.port;
}

}  // namespace agg::service
