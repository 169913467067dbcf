#include "net/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "net/dial.h"

namespace agg::net {
namespace {

using Clock = std::chrono::steady_clock;

ctserr::ErrorT TlsError(std::string_view what) {
  return ctserr::ErrorT::Plain(TakeOpenSSLErrors(what));
}

enum class IoDirection { kRead, kWrite };

// What a read or write that moved nothing means (SSL_get_error): wait for the socket, the end
// of the peer's stream, or an error named after the direction. Only a read can meet the end:
// the peer's close_notify, or a socket closed without one (the protocol on top tells whether
// anything was cut short).
Result<IoStatus> unmovedIo(SSL* ssl, IoDirection direction) {
  const bool reading = direction == IoDirection::kRead;
  const char* what = reading ? "tls: read" : "tls: write";
  constexpr IoStatus kEnd{0, Want::kNothing, true};
  switch (SSL_get_error(ssl, 0)) {
    case SSL_ERROR_WANT_READ:
      return IoStatus{0, Want::kRead, false};
    case SSL_ERROR_WANT_WRITE:
      return IoStatus{0, Want::kWrite, false};
    case SSL_ERROR_ZERO_RETURN:
      if (reading) return kEnd;
      return TlsError(what);
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) return TlsError(what);
      if (errno != 0) {
        return ctserr::ErrorT::Plain(strfmt::Sprintf("%s: %s", what, std::strerror(errno)));
      }
      if (reading) return kEnd;
      return ctserr::ErrorT::Plain("tls: write: connection closed");
    default:
      if (reading && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return kEnd;
      }
      return TlsError(what);
  }
}

// One SSL_read_ex or SSL_write_ex (`op`, storing what it moved): the queue of errors and errno
// are cleared first, so that what remains afterwards belongs to this call.
template <typename Op>
Result<IoStatus> transfer(SSL* ssl, IoDirection direction, Op op) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  if (op(&n) == 1) return IoStatus{n, Want::kNothing, false};
  return unmovedIo(ssl, direction);
}

}  // namespace

std::string TakeOpenSSLErrors(std::string_view what) {
  std::string out(what);
  bool first = true;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    out += first ? ": " : "; ";
    first = false;
    // Keep only the reason: the library and function parts of the text mean nothing to an
    // operator.
    std::string_view text(buf);
    auto reason = text.rfind(':');
    out += reason == std::string_view::npos ? text : text.substr(reason + 1);
  }
  return out;
}

Result<std::unique_ptr<TlsStream>> TlsStream::Handshake(UniqueFd fd, SSL_CTX& ctx,
                                                        std::string_view server_name,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (server_name.empty()) return ctserr::ErrorT::Plain("tls: empty server name");
  ERR_clear_error();
  SslPtr ssl(SSL_new(&ctx));
  if (!ssl) return TlsError("tls: cannot create connection");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return ctserr::ErrorT::Plain(strfmt::Sprintf("tls: fcntl: %s", std::strerror(errno)));
  }
  if (SSL_set_fd(ssl.get(), fd.get()) != 1) return TlsError("tls: cannot attach socket");
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Verification is forced on here whatever the context says: a stream that trusts any peer
  // must not be possible by accident.
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  std::string name(server_name);
  if (IsIPLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) {
      return TlsError("tls: invalid server address");
    }
  } else {
    if (SSL_set1_host(ssl.get(), name.c_str()) != 1) return TlsError("tls: invalid server name");
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SSL_set_tlsext_host_name, without the macro's C cast.
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(name.c_str()));
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return ctserr::ErrorT::Plain(strfmt::Sprintf("tls: certificate verify failed: %s",
                                                     X509_verify_cert_error_string(verify)));
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return ctserr::ErrorT::Plain(strfmt::Sprintf(
            "tls: handshake: %s", errno != 0 ? std::strerror(errno) : "connection closed by peer"));
      }
      return TlsError("tls: handshake failed");
    }
    auto ready = WaitFd(fd.get(), events, deadline);
    if (!ready) return ready.error();
    if (!*ready) return ctserr::ErrorT::Plain("tls: handshake timed out");
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(fd), std::move(ssl)));
}

std::string TlsStream::Version() const { return SSL_get_version(ssl_.get()); }

Result<IoStatus> TlsStream::Read(std::span<char> buf) {
  return transfer(ssl_.get(), IoDirection::kRead, [&](std::size_t* n) {
    return SSL_read_ex(ssl_.get(), buf.data(), buf.size(), n);
  });
}

Result<IoStatus> TlsStream::Write(std::span<const char> buf) {
  return transfer(ssl_.get(), IoDirection::kWrite, [&](std::size_t* n) {
    return SSL_write_ex(ssl_.get(), buf.data(), buf.size(), n);
  });
}

}  // namespace agg::net
