#include "service/http_server.h"

// The only file that includes the HTTP library.
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/error.h"

namespace agg::service {
namespace {

using Clock = std::chrono::steady_clock;

// A connection's socket as httplib reads and writes it, with one addition: every read also
// stops at the deadline of the request being received. httplib bounds each read on its own, so
// a client that sends a byte now and then would otherwise hold its thread for ever.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, std::chrono::milliseconds read_timeout,
                 std::chrono::milliseconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // The request now awaited must have arrived whole by `deadline` (max: no deadline).
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // The same, with an earlier limit for the request line and headers; HeadersRead() lifts it.
  void SetDeadlines(Clock::time_point headers, Clock::time_point request) {
    deadline_ = std::min(headers, request);
    request_deadline_ = request;
  }
  void HeadersRead() { deadline_ = request_deadline_; }

  // True once a read stopped at the deadline: the connection is not kept for another request.
  bool Expired() const { return expired_; }

  bool is_readable() const override { return buffered() > 0 || WaitToRead(); }
  bool is_writable() const override { return WaitFor(POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0) {
      if (!WaitToRead()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, sizeof(buffer_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::size_t buffered() const { return end_ - begin_; }

  bool WaitToRead() const {
    if (WaitFor(POLLIN, std::min(Clock::now() + read_timeout_, deadline_))) return true;
    if (Clock::now() >= deadline_) expired_ = true;
    return false;
  }

  bool WaitFor(short events, Clock::time_point limit) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  template <typename Query>
  void Address(Query query, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), serv,
                      sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(serv);
  }

  const int sock_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point request_deadline_ = Clock::time_point::max();
  mutable bool expired_ = false;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The stream the calling thread serves, for the route wrappers: once a handler runs, its
// request has arrived whole and the deadline no longer applies to it.
thread_local DeadlineStream* t_stream = nullptr;

// Called on a serving thread once a request's headers are read (before its body).
thread_local std::function<void()>* t_headers_read = nullptr;

// Brackets a handler call on a serving thread.
struct HandlerRunning {
  HandlerRunning() {
    if (t_stream != nullptr) t_stream->SetDeadline(Clock::time_point::max());
  }
  ~HandlerRunning() = default;
  HandlerRunning(const HandlerRunning&) = delete;
  HandlerRunning& operator=(const HandlerRunning&) = delete;
};

constexpr int kListenBacklog = 128;

// A fixed set of threads taking accepted connections in order. Unlike httplib's pool its queue
// is bounded: at `max_pending` waiting connections the accepting thread waits too, and further
// clients wait in the kernel's listen queue, where they hold no descriptor of ours.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t threads, std::size_t max_pending)
      : max_pending_(std::max<std::size_t>(1, max_pending)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }

  void enqueue(std::function<void()> fn) override {
    MutexLock lock(mu_);
    room_.Wait(mu_, [this]() REQUIRES(mu_) { return jobs_.size() < max_pending_ || shutdown_; });
    jobs_.push_back(std::move(fn));
    work_.NotifyOne();
  }

  void shutdown() override {
    {
      MutexLock lock(mu_);
      shutdown_ = true;
    }
    work_.NotifyAll();
    room_.NotifyAll();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu_);
        work_.Wait(mu_, [this]() REQUIRES(mu_) { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;  // shutting down, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        room_.NotifyOne();
      }
      fn();
    }
  }

  const std::size_t max_pending_;
  Mutex mu_;
  CondVar work_;  // a job or the shutdown
  CondVar room_;  // room in the queue or the shutdown
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// How the server serves each connection.
struct ConnectionLimits {
  std::size_t max_connections = 0;  // 0: no cap
  std::chrono::milliseconds request_deadline{0};
  std::chrono::milliseconds header_deadline{0};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  std::chrono::milliseconds keep_alive_timeout{0};
  std::size_t keep_alive_max_count = 0;
};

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

  // httplib listens with a backlog of 5. Connections beyond it are not refused but left for
  // the kernel to retry, a second and more later: a handful of idle clients would delay a probe
  // that way. Listening again on the bound socket only changes the backlog.
  void WidenBacklog() {
    const socket_t sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) ::listen(sock, kListenBacklog);
  }

  // Set before the server starts; read-only afterwards.
  ConnectionLimits limits;

 private:
  // Serves one connection like httplib does (requests kept alive up to a count, each after a
  // bounded idle wait), with the request deadline on every read and the connection cap.
  // A connection being served. Its socket stays open while it is listed, so that another
  // thread may shut it down (to make room) without hitting a reused descriptor.
  struct Slot {
    socket_t sock;
    Clock::time_point waiting_since;  // when its current request was first awaited
    bool awaiting_headers = true;     // true until the current request's headers are read
    bool replaced = false;            // shut down to make room for a newer connection
  };

  bool process_and_close_socket(socket_t sock) override {
    bool served = false;
    if (Slot* slot = Admit(sock); slot != nullptr) {
      served = Serve(sock, *slot);
      Release(slot);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  // A place for `sock`, or null when it is to be closed at once: the server is shutting down, or
  // the cap is reached and no connection is waiting for its headers.
  Slot* Admit(socket_t sock) {
    const auto now = Clock::now();
    MutexLock lock(open_mu_);
    if (svr_sock_ == INVALID_SOCKET) return nullptr;
    if (limits.max_connections != 0 && slots_.size() - replaced_ >= limits.max_connections) {
      Slot* oldest = nullptr;
      for (Slot& slot : slots_) {
        if (slot.awaiting_headers && !slot.replaced &&
            (oldest == nullptr || slot.waiting_since < oldest->waiting_since)) {
          oldest = &slot;
        }
      }
      if (oldest == nullptr) return nullptr;
      oldest->replaced = true;
      ++replaced_;
      // Its thread sees the end of the stream at once and lets the connection go.
      ::shutdown(oldest->sock, SHUT_RDWR);
    }
    return &slots_.emplace_back(Slot{sock, now});
  }

  void Release(Slot* slot) {
    MutexLock lock(open_mu_);
    if (slot->replaced) --replaced_;
    slots_.remove_if([slot](const Slot& s) { return &s == slot; });
  }

  void AwaitingHeaders(Slot& slot, Clock::time_point since) {
    MutexLock lock(open_mu_);
    slot.waiting_since = since;
    slot.awaiting_headers = true;
  }

  void HeadersRead(Slot& slot) {
    MutexLock lock(open_mu_);
    slot.awaiting_headers = false;
  }

  static Clock::time_point After(Clock::time_point start, std::chrono::milliseconds limit) {
    return limit > std::chrono::milliseconds::zero() ? start + limit : Clock::time_point::max();
  }

  bool Serve(socket_t sock, Slot& slot) {
    DeadlineStream stream(sock, limits.read_timeout, limits.write_timeout);
    std::function<void()> headers_read = [this, &stream, &slot] {
      stream.HeadersRead();
      HeadersRead(slot);
    };
    t_stream = &stream;
    t_headers_read = &headers_read;
    bool served = false;
    for (std::size_t left = std::max<std::size_t>(1, limits.keep_alive_max_count); left > 0;
         --left) {
      const auto waiting_since = Clock::now();
      const auto headers_by = After(waiting_since, limits.header_deadline);
      stream.SetDeadlines(headers_by, After(waiting_since, limits.request_deadline));
      AwaitingHeaders(slot, waiting_since);
      if (!AwaitRequest(sock, std::min(waiting_since + limits.keep_alive_timeout, headers_by))) {
        break;
      }
      bool closed = false;
      served = process_request(stream, left == 1, closed, nullptr);
      if (!served || closed || stream.Expired()) break;
    }
    t_headers_read = nullptr;
    t_stream = nullptr;
    return served;
  }

  // Waits until the next request's first bytes arrive; false at `limit`, when the peer has
  // gone, or once the server is shutting down (so idle connections do not hold the shutdown).
  bool AwaitRequest(socket_t sock, Clock::time_point limit) const {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    for (;;) {
      if (svr_sock_ == INVALID_SOCKET) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  Mutex open_mu_;
  // Also guards the fields of every Slot in slots_.
  std::list<Slot> slots_ GUARDED_BY(open_mu_);
  std::size_t replaced_ GUARDED_BY(open_mu_) = 0;  // slots_ marked replaced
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
  Mutex shutdown_mu;

  // Guards phase and port, for WaitListening().
  Mutex state_mu;
  CondVar state_cv;
  enum class Phase { kStarting, kListening, kEnded } phase GUARDED_BY(state_mu) = Phase::kStarting;
  int port GUARDED_BY(state_mu) = 0;

  // Declared last: it is joined before the state it reads goes away.
  std::jthread thread;

  void SetPhase(Phase p, int bound_port = 0) {
    MutexLock lock(state_mu);
    phase = p;
    if (p == Phase::kListening) port = bound_port;
    state_cv.NotifyAll();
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
    server.WidenBacklog();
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
    std::size_t threads = impl->options.threads == 0 ? 1 : impl->options.threads;
    ConnectionLimits limits;
    limits.max_connections = impl->options.max_connections;
    limits.request_deadline = impl->options.request_deadline;
    limits.header_deadline = impl->options.header_deadline;
    limits.read_timeout = impl->options.read_timeout;
    limits.write_timeout = impl->options.write_timeout;
    limits.keep_alive_timeout = std::chrono::seconds(CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND);
    limits.keep_alive_max_count = CPPHTTPLIB_KEEPALIVE_MAX_COUNT;
    impl->server.limits = limits;
    if (limits.max_connections != 0) {
      // A thread for every connection allowed, and spares for those that replace one.
      svr.new_task_queue = [threads = limits.max_connections + kHttpSpareThreads,
                            pending = impl->options.max_pending] {
        return new BoundedPool(threads, pending);
      };
    } else {
      svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    }
    // Runs once the headers are read, before any body: the rest of the request has until the
    // request deadline, and the connection is no longer the one to make room at the cap.
    svr.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      if (t_headers_read != nullptr) (*t_headers_read)();
      return httplib::Server::HandlerResponse::Unhandled;
    });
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
          const HandlerRunning running;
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
          const HandlerRunning running;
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
  MutexLock lock(s.shutdown_mu);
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
  MutexLock lock(s.state_mu);
  s.state_cv.WaitFor(s.state_mu, timeout,
                     [&]() REQUIRES(s.state_mu) { return s.phase != Impl::Phase::kStarting; });
  if (s.phase != Impl::Phase::kListening) return std::nullopt;
  return s.port;
}

}  // namespace agg::service
