#pragma once

// A TLS server for refusal tests: it serves one certificate on 127.0.0.1, on a port the kernel
// chooses, and may ask for a client certificate from a CA of the test's choice. It speaks no
// protocol above TLS: every connection is closed once its handshake has ended, either way, so
// a client that does verify never gets further. Connections are handled one at a time, each
// bounded by a short time-out; the destructor stops the server and joins its thread.

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace agg::testsupport {

class RefusalServer {
 public:
  struct Options {
    std::string cert;  // PEM files of the certificate served and its key
    std::string key;
    std::string client_ca;    // non-empty: a client certificate from this CA is required
    bool tls11_only = false;  // offer nothing newer than TLS 1.1
  };

  // Nullptr, with the reason in `why`, when the material cannot be loaded or no port opened.
  static std::unique_ptr<RefusalServer> Start(const Options& options, std::string& why) {
    std::unique_ptr<RefusalServer> s(new RefusalServer());
    s->ctx_ = SSL_CTX_new(TLS_server_method());
    if (s->ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(s->ctx_, options.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s->ctx_, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      why = "cannot load " + options.cert + " or its key";
      return nullptr;
    }
    if (options.tls11_only) {
      // TLS 1.1 needs the lowest security level even to be offered.
      SSL_CTX_set_security_level(s->ctx_, 0);
      SSL_CTX_set_min_proto_version(s->ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(s->ctx_, TLS1_1_VERSION);
      SSL_CTX_set_cipher_list(s->ctx_, "DEFAULT:@SECLEVEL=0");
    }
    if (!options.client_ca.empty()) {
      if (SSL_CTX_load_verify_locations(s->ctx_, options.client_ca.c_str(), nullptr) != 1) {
        why = "cannot load " + options.client_ca;
        return nullptr;
      }
      SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (s->listen_fd_ < 0 ||
        ::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(s->listen_fd_, 16) != 0 ||
        ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      why = "cannot listen on 127.0.0.1";
      return nullptr;
    }
    s->port_ = ntohs(addr.sin_port);
    s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (s->wake_fd_ < 0) {
      why = "eventfd failed";
      return nullptr;
    }
    s->thread_ = std::thread([p = s.get()] { p->Run(); });
    return s;
  }

  ~RefusalServer() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof(one));
      thread_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    SSL_CTX_free(ctx_);
  }

  RefusalServer(const RefusalServer&) = delete;
  RefusalServer& operator=(const RefusalServer&) = delete;

  int port() const { return port_; }
  // "localhost:<port>": the name the served certificates are made for (or, for the wrong
  // host name, are not).
  std::string address() const { return "localhost:" + std::to_string(port_); }

 private:
  RefusalServer() = default;

  void Run() {
    // A client that gives up mid-handshake must not end the test process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handshake(fd);
      ::close(fd);
    }
  }

  void Handshake(int fd) {
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // The client accepted the server: wait (bounded) for it to give up or close.
      char byte;
      (void)SSL_read(ssl, &byte, 1);
    }
    ERR_clear_error();
    SSL_free(ssl);
    // Closing with the client's data unread would reset the connection, and the client could
    // see the reset before the alert that says why. Half-close, then let the client go first.
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof(drain), 0) > 0) {
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace agg::testsupport
