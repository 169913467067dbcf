#pragma once

// A flood of slow clients for the black-box tests: connections that each send half a request
// and hold it, and reconnect as soon as the server lets them go; and probes that count as
// answered only with a 200 within their time limit, connecting included. Every wait is bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/aggregator_process.h"

namespace agg::blackbox {

inline constexpr int kSlowClients = 200;
inline constexpr auto kFloodFor = 60s;
inline constexpr std::string_view kHalfRequest =
    "POST /api/v1/aggregator/isalive HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// A non-blocking socket connecting to 127.0.0.1:`port`; -1 when none could be made.
inline int ConnectNonBlocking(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `count` slow clients against `port` on a thread of their own, until Stop().
class Flood {
 public:
  Flood(int port, int count) : port_(port), fds_(static_cast<std::size_t>(count), -1) {
    thread_ = std::thread([this] { Run(); });
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Connections the server let go (closed or reset), each followed by a new one.
  long dropped() const { return dropped_; }

 private:
  void Run() {
    std::vector<bool> sent(fds_.size(), false);
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          fds_[i] = ConnectNonBlocking(port_);
          sent[i] = false;
        }
        polled[i] = {fds_[i], static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0};
      }
      if (::poll(polled.data(), polled.size(), 50) < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        const short got = polled[i].revents;
        if (fds_[i] < 0 || got == 0) continue;
        bool drop = (got & (POLLERR | POLLHUP)) != 0;
        if (!drop && !sent[i] && (got & POLLOUT) != 0) {
          drop = ::send(fds_[i], kHalfRequest.data(), kHalfRequest.size(), MSG_NOSIGNAL) < 0;
          sent[i] = true;
        } else if (!drop && (got & POLLIN) != 0) {
          char buf[1024];
          const ssize_t n = ::recv(fds_[i], buf, sizeof(buf), 0);
          drop = n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR));
        }
        if (drop) {
          ::close(fds_[i]);
          fds_[i] = -1;
          ++dropped_;
        }
      }
    }
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  const int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> dropped_{0};
  std::thread thread_;
};

// One request on a connection of its own; true when it was answered 200 within `limit`,
// connecting included. Never waits much longer than `limit`.
inline bool AnsweredWithin(int port, std::string_view method, std::string_view path,
                           std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const int fd = ConnectNonBlocking(port);
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  const bool connected =
      ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLERR | POLLHUP)) == 0;
  if (!connected) {
    ::close(fd);
    return false;
  }
  const std::string request = std::string(method) + " " + std::string(path) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: 0\r\n\r\n";
  std::string got;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  while (ok && got.find("\r\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
    pollfd in{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&in, 1, static_cast<int>(left.count())) != 1) break;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.rfind("HTTP/1.1 200 ", 0) == 0 && Clock::now() - start <= limit;
}

inline std::string LastLines(Aggregator& agg) {
  const std::vector<std::string> lines = agg.Lines();
  std::string out;
  for (const std::string& l : lines) {
    if (l.find("level=\"debug\"") == std::string::npos) out += l.substr(0, 300) + "\n";
  }
  return out;
}

struct Tally {
  int probes = 0;
  int answered = 0;
  int metrics = 0;
  int metrics_answered = 0;
};

// Probes the health port once a second for `duration`: liveness every time, metrics every
// fifth time.
inline Tally ProbeFor(std::chrono::seconds duration) {
  Tally t;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    const auto round = Clock::now();
    ++t.probes;
    t.answered += AnsweredWithin(kHealthPort, "POST", kLiveness, 1s) ? 1 : 0;
    if (t.probes % 5 == 0) {
      ++t.metrics;
      t.metrics_answered += AnsweredWithin(kHealthPort, "GET", "/metrics", 2s) ? 1 : 0;
    }
    std::this_thread::sleep_until(round + 1s);
  }
  return t;
}

inline void ExpectMostAnswered(const Tally& t, long dropped) {
  std::printf(
      "liveness probes answered 200 within 1 s: %d of %d; metrics: %d of %d; "
      "slow connections dropped and reopened: %ld\n",
      t.answered, t.probes, t.metrics_answered, t.metrics, dropped);
  EXPECT_GE(t.answered * 100, t.probes * 95) << t.answered << " of " << t.probes;
  EXPECT_GE(t.metrics_answered * 100, t.metrics * 80) << t.metrics_answered << " of " << t.metrics;
}

}  // namespace agg::blackbox
