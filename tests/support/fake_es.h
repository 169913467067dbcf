#pragma once

// Stand-ins for Elasticsearch in unit tests: an HTTP server on 127.0.0.1 that records what it
// receives and answers as the test tells it, a raw TCP server for answers no HTTP library would
// send, and a local address with nothing listening on it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace agg::testing {

struct Received {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body = "{}";
};

// An HTTP/1.1 server on 127.0.0.1 (any free port) standing in for Elasticsearch. It records
// every request and answers it with the current responder (200 and "{}" by default). The host
// probe (HEAD /) is answered with 200 and not recorded, unless the server is made with
// Probes::kRecorded, for tests that count or fail the probes. Stopped and joined when destroyed.
class FakeES {
 public:
  // Answers from what was received.
  using Responder = std::function<Reply(const Received&)>;
  // Answers from the request itself, for headers and statuses without a body.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  enum class Probes { kAnswered, kRecorded };

  explicit FakeES(Probes probes = Probes::kAnswered) {
    auto handler = [this, probes](const httplib::Request& req, httplib::Response& res) {
      if (probes == Probes::kAnswered && req.method == "HEAD" && req.path == "/") {
        res.status = 200;
        return;
      }
      Handler current;
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.method, req.target, req.body, req.headers, req.remote_port});
        current = handler_;
      }
      if (current) {
        current(req, res);
      } else {
        Send(res, Reply{});
      }
    };
    server_.Get(".*", handler);  // also serves HEAD
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.set_keep_alive_max_count(100000);
    // Answers go out in several writes; without this, Nagle's algorithm and delayed
    // acknowledgements hold each exchange for tens of milliseconds.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would be lost, and the destructor would wait for good.
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeES() {
    server_.stop();
    thread_.join();
  }
  FakeES(const FakeES&) = delete;
  FakeES& operator=(const FakeES&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void Respond(Responder r) {
    Handle([r = std::move(r)](const httplib::Request& req, httplib::Response& res) {
      Send(res, r(Received{req.method, req.target, req.body, req.headers, req.remote_port}));
    });
  }
  void Handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Answers HEAD "/" (the host probe) with `probe_status` and everything else with `status`
  // and `body`.
  void Answer(int probe_status, int status = 200, std::string body = "{}") {
    Handle([=](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD" && req.target == "/") {
        res.status = probe_status;
      } else {
        Send(res, Reply{status, body});
      }
    });
  }

  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Requests whose target contains `part`.
  std::vector<Received> Requests(std::string_view part) const {
    std::vector<Received> out;
    for (Received& r : Requests()) {
      if (r.target.find(part) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    received_.clear();
  }

  static void Send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Received> received_;  // guarded by mu_
  Handler handler_;                 // guarded by mu_
  std::thread thread_;
};

// A TCP server that answers HEAD with an empty 200 and any other request with fixed bytes,
// then closes the connection: for answers no HTTP library would send.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~CannedServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      for (int i = 0; i < 200 && request.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10) <= 0) continue;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string out =
          request.rfind("HEAD ", 0) == 0
              ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
              : reply_;
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A local address with nothing listening on it.
inline std::string DeadHost() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace agg::testing
