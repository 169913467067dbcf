#pragma once

// OpenSSL handles with RAII, and TLS client streams.
//
// An SSL_CTX is built once per set of settings and may be shared read-only by many
// connections; each connection has its own SSL inside its TlsStream.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ctserr/result.h"
#include "net/stream.h"
#include "net/unique_fd.h"

namespace agg::net {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free_all(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Takes the calling thread's OpenSSL error queue and turns it into text, leaving the queue
// empty. `what` is put first ("what: reason; reason"). Without queued errors the text is
// `what` alone.
std::string TakeOpenSSLErrors(std::string_view what);

// A TLS client connection. Non-blocking once made; see net::Stream.
class TlsStream final : public Stream {
 public:
  // Runs the client handshake on the connected socket `fd` within `timeout`. The server
  // certificate must chain to a root trusted by `ctx` (which must verify peers) and be valid
  // for `server_name`: a DNS name (also sent as SNI) or an IP address literal.
  // Fails with the handshake or verification error.
  static Result<std::unique_ptr<TlsStream>> Handshake(UniqueFd fd, SSL_CTX& ctx,
                                                      std::string_view server_name,
                                                      std::chrono::milliseconds timeout);

  // The negotiated protocol, e.g. "TLSv1.3".
  std::string Version() const;

  // net::Stream
  int fd() const override { return fd_.get(); }
  Result<IoStatus> Read(std::span<char> buf) override;
  Result<IoStatus> Write(std::span<const char> buf) override;

 private:
  TlsStream(UniqueFd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}

  UniqueFd fd_;  // outlives ssl_, which refers to it
  SslPtr ssl_;
};

}  // namespace agg::net
