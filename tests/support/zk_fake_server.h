#pragma once

// A tiny scripted server on 127.0.0.1 (plain TCP or TLS with a required client certificate)
// for wire-level faults a real ZooKeeper never shows: cut-short replies, absurd lengths,
// refused sessions. Each accepted connection is handed to the handler on the server's thread,
// one at a time; reads are bounded (5 s) so a handler never hangs the test. The destructor
// stops the thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "czk/zk/jute.h"
#include "net/stream.h"

namespace agg::testsupport {

class FakeConn {
 public:
  FakeConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool ReadExact(std::string& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
      char buf[4096];
      std::size_t want = std::min(sizeof(buf), n - out.size());
      long got =
          ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(want)) : ::recv(fd_, buf, want, 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  // One frame's payload (without its length).
  bool ReadFrame(std::string& payload) {
    std::string len;
    if (!ReadExact(len, 4)) return false;
    czk::zk::Decoder d(len);
    std::int32_t n = d.Int();
    return n >= 0 && ReadExact(payload, static_cast<std::size_t>(n));
  }

  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                               : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

class FakeServer {
 public:
  using Handler = std::function<void(FakeConn&)>;

  // `tls_dir`: a directory with server.crt, server.key and ca.crt (clients must present a
  // certificate of that CA); empty for plain TCP.
  FakeServer(Handler handler, const std::string& tls_dir = "") : handler_(std::move(handler)) {
    if (!tls_dir.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, (tls_dir + "/server.crt").c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, (tls_dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_load_verify_locations(ctx_, (tls_dir + "/ca.crt").c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  int handshake_failures() const { return handshake_failures_.load(); }

 private:
  void Loop() {
    net::BlockSigpipeInThisThread();
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      SSL* ssl = nullptr;
      bool ok = true;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          ++handshake_failures_;
          ok = false;
        }
        ERR_clear_error();
      }
      if (ok) {
        FakeConn conn(fd, ssl);
        handler_(conn);
      }
      if (ssl != nullptr) {
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> handshake_failures_{0};
  std::thread thread_;
};

// Wire pieces for handlers.
namespace zkwire {

inline std::string Frame(const std::string& payload) {
  czk::zk::Encoder e;
  e.Int(static_cast<std::int32_t>(payload.size()));
  return e.bytes() + payload;
}

// A ConnectResponse granting `timeout_ms` (0: the session is refused as expired).
inline std::string ConnectResponse(std::int32_t timeout_ms, std::int64_t session_id) {
  czk::zk::Encoder e;
  e.Int(0);
  e.Int(timeout_ms);
  e.Long(session_id);
  e.Bytes(std::string(16, timeout_ms > 0 ? 'p' : '\0'));
  e.Bool(false);
  return Frame(e.bytes());
}

inline std::string ReplyHeader(std::int32_t xid, std::int64_t zxid, std::int32_t err) {
  czk::zk::Encoder e;
  e.Int(xid);
  e.Long(zxid);
  e.Int(err);
  return e.bytes();
}

// The xid of a request payload.
inline std::int32_t Xid(const std::string& payload) {
  czk::zk::Decoder d(payload);
  return d.Int();
}

}  // namespace zkwire
}  // namespace agg::testsupport
