#pragma once

// TLS client material shared by the three outside connections (ZooKeeper, Kafka,
// Elasticsearch): which certificate files are used, and the client settings built from them.
//
// Three files, each looked up on its own every time initTLS runs: the copy under the working
// directory wins whenever it is there, else the installed copy under /etc, else the relative
// path is used anyway (and reading it fails):
//
//   root CA (one or more PEM certificates)  certs/rootCAs/SSCert.pem
//   client certificate chain (PEM)          certs/servercert.pem
//   client private key (PEM)                certs/serverkey.pem
//
// Nothing is cached: every call reads the files again, so replaced files are picked up by the
// next connection. All functions are safe to call from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctserr/result.h"
#include "net/tls.h"

namespace agg::czk {

inline constexpr std::string_view kRootCAFile = "certs/rootCAs/SSCert.pem";
inline constexpr std::string_view kClientCertFile = "certs/servercert.pem";
inline constexpr std::string_view kClientKeyFile = "certs/serverkey.pem";
// The installed copies live under this directory, at the same relative paths.
inline constexpr std::string_view kInstalledCertDir = "/etc/opt/trevick/quelta";

// TLS client settings: TLS 1.2 to 1.3, the root CA file's certificates as the only trusted
// roots, one client certificate with its key, server verification against the dialled host.
//
// Holds a private key: never print, log or copy it anywhere but into a TLS library.
struct TLSConfig {
  // Where each file was read from (relative or installed path).
  std::string ca_path;
  std::string cert_path;
  std::string key_path;

  // PEM texts for libraries that take PEM (librdkafka's ssl.*.pem, libcurl's *_BLOB options):
  // every certificate of the trust pool, the certificate chain (leaf first) and the private
  // key (PKCS#8). ca_pem is empty when the pool is.
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;

  // Parsed material for OpenSSL streams. Shared so that the settings stay copyable; nothing
  // modifies them after initTLS.
  std::vector<std::shared_ptr<X509>> roots;
  std::vector<std::shared_ptr<X509>> chain;  // leaf first
  std::shared_ptr<EVP_PKEY> key;

  // TLS1_2_VERSION and TLS1_3_VERSION.
  int min_version = 0;
  int max_version = 0;

  // A client context with these settings and peer verification on. The server name is set per
  // connection (net::TlsStream::Handshake). Fails only when OpenSSL refuses the material.
  Result<net::SslCtxPtr> NewSSLContext() const;
};

// Why initTLS failed: callers report the two steps with different messages.
enum class TLSFailure {
  kNone,
  kReadCA,       // the root CA file could not be read
  kLoadKeyPair,  // the certificate chain or key could not be loaded, or they do not match
};

// False only when the status query of `path` fails because it does not exist; true when it
// exists and also when the query fails for any other reason (e.g. permission denied on a
// directory of the path), so that the read reports the real problem.
bool doesFileExists(const std::string& path);

// Reads the three files and builds the settings. A root CA file with no usable certificate
// gives an empty pool, not an error (every handshake then fails verification). Fails with the
// file-system, PEM or key-pair error, naming the path used; `failed_step` (when given) tells
// which step failed. Never returns partial settings.
Result<TLSConfig> initTLS(TLSFailure* failed_step = nullptr);

namespace testing {
// Replaces the installed certificate directory (default kInstalledCertDir); empty restores it.
void SetInstalledCertDir(std::string dir);
}  // namespace testing

}  // namespace agg::czk
