#pragma once

// A TCP forwarder the end-to-end tests put between the service and the stack's Elasticsearch
// proxy, so that they can take Elasticsearch away from the service, and give it back, without
// touching the shared servers. Bytes pass through untouched (TLS included). Stop() closes the
// listening socket and every forwarded connection: the service then sees its connections cut
// and new ones refused. Resume() listens again on the same port.
//
// One thread accepts; each connection has a thread per direction. Methods are called by one
// test thread.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace agg::e2e {

class TcpForwarder {
 public:
  // Forwards 127.0.0.1:<any free port> to 127.0.0.1:`upstream_port`; null if it cannot listen.
  static std::unique_ptr<TcpForwarder> Start(int upstream_port) {
    std::unique_ptr<TcpForwarder> f(new TcpForwarder(upstream_port));
    if (!f->Listen(0)) return nullptr;
    return f;
  }

  ~TcpForwarder() { Stop(); }
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int port() const { return port_; }
  bool running() const { return thread_.joinable(); }

  // Closes the listener and every forwarded connection, and waits for the thread to end.
  void Stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_fd_);
    wake_fd_ = -1;
  }

  // Listens on the same port again; false if the port cannot be taken back.
  bool Resume() {
    if (thread_.joinable()) return true;
    return Listen(port_);
  }

  // Connections accepted since the start.
  int accepted() const { return accepted_.load(); }

 private:
  explicit TcpForwarder(int upstream_port) : upstream_port_(upstream_port) {}

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  bool Listen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr = Loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 64) != 0) {
      ::close(fd);
      return false;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      ::close(fd);
      return false;
    }
    thread_ = std::thread([this, fd] { Serve(fd); });
    return true;
  }

  int ConnectUpstream() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = Loopback(upstream_port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Writes everything; false once the peer is gone.
  static bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // One forwarded connection: a thread per direction with blocking I/O, so that a slow reader
  // on one connection never holds up another. Either direction ending ends both.
  struct Connection {
    int client = -1;
    int upstream = -1;
    std::atomic<int> pumps_running{2};
    std::thread to_upstream;
    std::thread to_client;

    void Pump(int from, int to) {
      char buf[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !WriteAll(to, buf, static_cast<std::size_t>(n))) break;
      }
      Cut();
      --pumps_running;
    }
    // Wakes both pumps; the descriptors stay open until they are joined.
    void Cut() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(upstream, SHUT_RDWR);
    }
    void Join() {
      Cut();
      if (to_upstream.joinable()) to_upstream.join();
      if (to_client.joinable()) to_client.join();
      ::close(client);
      ::close(upstream);
    }
  };

  void Serve(int listen_fd) {
    std::vector<std::unique_ptr<Connection>> connections;
    for (;;) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted_;
      const int upstream = ConnectUpstream();
      if (upstream < 0) {
        ::close(client);
        continue;
      }
      // Connections that have ended are released as new ones come.
      std::erase_if(connections, [](const std::unique_ptr<Connection>& c) {
        if (c->pumps_running.load() != 0) return false;
        c->Join();
        return true;
      });
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->upstream = upstream;
      Connection* raw = c.get();
      c->to_upstream = std::thread([raw] { raw->Pump(raw->client, raw->upstream); });
      c->to_client = std::thread([raw] { raw->Pump(raw->upstream, raw->client); });
      connections.push_back(std::move(c));
    }
    ::close(listen_fd);
    for (auto& c : connections) c->Join();
  }

  const int upstream_port_;
  int port_ = 0;
  int wake_fd_ = -1;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace agg::e2e
