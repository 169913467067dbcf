/*
 * Builds the store's client TLS settings from three PEM files. Each file is located in the working
 * directory or else under the installed certificate directory, read with a size cap, split into
 * PEM blocks and parsed with OpenSSL. initTLS gathers the root pool, then loads the client chain
 * and its unencrypted key, checking the key against the leaf. It keeps PEM re-encodings of all
 * three beside the parsed objects. TLSConfig::NewSSLContext turns a loaded config into a fresh
 * client SSL_CTX that trusts only those roots. The installed directory is process-wide state
 * behind a mutex.
 */
#include "czk/tls_material.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "net/unique_fd.h"

namespace agg::czk {
namespace {

// Certificate and key files are a few kilobytes; the cap only stops a misnamed device or log
// file from being read into memory.
constexpr std::size_t kMaxPemFile = 4 << 20;

struct InstalledDir {
  Mutex mu;
  std::string dir GUARDED_BY(mu);  // empty = kInstalledCertDir
};

InstalledDir& Installed() {
  // Allocated once and never deleted, so it stays usable during static destruction.
  static auto* d = new InstalledDir();
  return *d;
}

std::string InstalledPath(std::string_view relative) {
  InstalledDir& d = Installed();
  MutexLock lock(d.mu);
  // An empty override falls back to kInstalledCertDir; e.g. "certs/a.pem" with no override becomes
  // kInstalledCertDir + "/certs/a.pem".
  std::string out = d.dir.empty() ? std::string(kInstalledCertDir) : d.dir;
  out += '/';
  out += relative;
  return out;
}

// The certificate-file lookup: working directory first, then the installed copy, else the
// relative path (whose read then reports the error).
std::string Locate(std::string_view relative) {
  std::string rel(relative);
  // The working-directory copy wins even when an installed copy also exists.
  if (doesFileExists(rel)) return rel;
  std::string installed = InstalledPath(relative);
  if (doesFileExists(installed)) return installed;
  return rel;
}

Result<std::string> ReadFile(const std::string& path) {
  net::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return ctserr::ErrorT::Plain(strfmt::Sprintf("open %s: %s", path, std::strerror(errno)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ctserr::ErrorT::Plain(strfmt::Sprintf("read %s: %s", path, std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The check follows each append, so reading stops at most one buffer past the cap rather than
    // taking a whole oversized file.
    if (out.size() > kMaxPemFile) {
      return ctserr::ErrorT::Plain(strfmt::Sprintf("read %s: file too large", path));
    }
  }
  return out;
}

struct PemBlock {
  std::string type;
  std::string_view text;  // from the BEGIN line to the end of the END line
};

// Every complete "-----BEGIN T-----" ... "-----END T-----" block, in order. Text between
// blocks and a BEGIN without its END are skipped.
std::vector<PemBlock> PemBlocks(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  for (;;) {
    std::size_t begin = data.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    std::size_t type_start = begin + kBegin.size();
    std::size_t type_end = data.find(kDashes, type_start);
    std::size_t line_end = data.find('\n', type_start);
    // The type must end on the BEGIN line itself: with no closing dashes, or a newline before
    // them, this BEGIN is skipped and the search resumes just after it.
    if (type_end == std::string_view::npos ||
        (line_end != std::string_view::npos && line_end < type_end)) {
      pos = type_start;
      continue;
    }
    std::string type(data.substr(type_start, type_end - type_start));
    std::string end_marker = "-----END " + type + "-----";
    // Only an END of the same type closes the block; e.g. "-----BEGIN CERTIFICATE-----" closes
    // only at "-----END CERTIFICATE-----", and any other END in between stays inside the block
    // text.
    std::size_t end = data.find(end_marker, type_end + kDashes.size());
    if (end == std::string_view::npos) {
      // Resuming just past this BEGIN, not at the end of the data, lets a later complete block
      // still be found.
      pos = type_start;
      continue;
    }
    std::size_t stop = end + end_marker.size();
    // The view points into `data`, so blocks are valid only while the caller's text lives.
    blocks.push_back({std::move(type), data.substr(begin, stop - begin)});
    pos = stop;
  }
  return blocks;
}

// Refuses to ask for a pass phrase: without this OpenSSL would prompt on the terminal for an
// encrypted key.
int NoPassphrase(char*, int, int, void*) { return 0; }

net::BioPtr MemBio(std::string_view text) {
  // The BIO reads the view's bytes in place, so it must not outlive `text`; the int cast is sound
  // because ReadFile caps every file at kMaxPemFile.
  return net::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::shared_ptr<X509> ParseCert(std::string_view block) {
  net::BioPtr bio = MemBio(block);
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
  return cert == nullptr ? nullptr : std::shared_ptr<X509>(cert, net::X509Free());
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // A zero or negative length yields an empty string, so CertsToPem of an empty list gives empty
  // text.
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

Result<std::string> CertsToPem(const std::vector<std::shared_ptr<X509>>& certs) {
  net::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: out of memory"));
  for (const auto& c : certs) {
    if (PEM_write_bio_X509(bio.get(), c.get()) != 1) {
      return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: cannot encode certificate"));
    }
  }
  return BioText(bio.get());
}

Result<std::string> KeyToPem(EVP_PKEY* key) {
  net::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: out of memory"));
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: cannot encode private key"));
  }
  return BioText(bio.get());
}

ctserr::ErrorT KeyPairError(std::string text) {
  // Used for failures this code detects itself; clearing the queue leaves no stale OpenSSL entries
  // for a later TakeOpenSSLErrors text.
  ERR_clear_error();
  return ctserr::ErrorT::Plain(std::move(text));
}

// Loads the chain and its key; the key must belong to the leaf.
Result<void> LoadKeyPair(TLSConfig& cfg) {
  // Both files are read before any parsing, so an unreadable key file fails even when the
  // certificate file is also bad.
  auto cert_text = ReadFile(cfg.cert_path);
  if (!cert_text) return cert_text.error();
  auto key_text = ReadFile(cfg.key_path);
  if (!key_text) return key_text.error();

  for (const PemBlock& b : PemBlocks(*cert_text)) {
    // Other block types are skipped, but a CERTIFICATE block that fails to parse fails the whole
    // load, unlike in the root pool.
    if (b.type != "CERTIFICATE") continue;
    auto cert = ParseCert(b.text);
    if (!cert) {
      return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors(
          strfmt::Sprintf("tls: cannot parse certificate in %s", cfg.cert_path)));
    }
    // File order is kept: the first certificate is the leaf, the rest become the chain sent to the
    // server.
    cfg.chain.push_back(std::move(cert));
  }
  if (cfg.chain.empty()) {
    return KeyPairError(
        strfmt::Sprintf("tls: failed to find any PEM certificate in %s", cfg.cert_path));
  }

  const PemBlock* key_block = nullptr;
  auto key_blocks = PemBlocks(*key_text);
  for (const PemBlock& b : key_blocks) {
    // The first block typed "PRIVATE KEY" or ending in " PRIVATE KEY" (e.g. "RSA PRIVATE KEY", "EC
    // PRIVATE KEY") is used; later ones are ignored.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      key_block = &b;
      break;
    }
  }
  if (key_block == nullptr) {
    return KeyPairError(
        strfmt::Sprintf("tls: failed to find any PEM private key in %s", cfg.key_path));
  }
  // Encrypted PKCS#8 keys are refused by their type before parsing; NoPassphrase covers any other
  // encrypted key that reaches the parser.
  if (key_block->type == "ENCRYPTED PRIVATE KEY") {
    return KeyPairError(strfmt::Sprintf(
        "tls: private key in %s is encrypted, which is not supported", cfg.key_path));
  }
  net::BioPtr bio = MemBio(key_block->text);
  EVP_PKEY* raw =
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  if (raw == nullptr) {
    return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors(
        strfmt::Sprintf("tls: cannot parse private key in %s", cfg.key_path)));
  }
  // Ownership moves into cfg before the match check, so the key is released on every later return.
  cfg.key = std::shared_ptr<EVP_PKEY>(raw, net::EvpPkeyFree());
  // The leaf is chain.front(), which exists because an empty chain has already failed.
  if (X509_check_private_key(cfg.chain.front().get(), cfg.key.get()) != 1) {
    return KeyPairError(strfmt::Sprintf("tls: private key in %s does not match certificate in %s",
                                        cfg.key_path, cfg.cert_path));
  }
  return Ok();
}

}  // namespace

bool doesFileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT counts as absent; e.g. EACCES on a parent directory returns true, so the later
  // read reports the real error.
  return errno != ENOENT;
}

Result<TLSConfig> initTLS(TLSFailure* failed_step) {
  // Reset first, so success leaves kNone.
  if (failed_step != nullptr) *failed_step = TLSFailure::kNone;
  TLSConfig cfg;
  // Each path is located independently, so the CA may come from the working directory and the key
  // from the installed copy.
  cfg.ca_path = Locate(kRootCAFile);
  cfg.cert_path = Locate(kClientCertFile);
  cfg.key_path = Locate(kClientKeyFile);
  cfg.min_version = TLS1_2_VERSION;
  cfg.max_version = TLS1_3_VERSION;

  auto ca_text = ReadFile(cfg.ca_path);
  if (!ca_text) {
    if (failed_step != nullptr) *failed_step = TLSFailure::kReadCA;
    return ca_text.error();
  }
  // Blocks of other types, and certificates that do not parse, are left out of the pool.
  for (const PemBlock& b : PemBlocks(*ca_text)) {
    if (b.type != "CERTIFICATE") continue;
    if (auto cert = ParseCert(b.text)) cfg.roots.push_back(std::move(cert));
  }
  // Failed root parses leave entries in OpenSSL's queue; clearing them keeps them out of
  // LoadKeyPair's error texts.
  ERR_clear_error();

  auto loaded = LoadKeyPair(cfg);
  if (loaded) {
    // All three encodings run; the first failure in CA, chain, key order is the one kept.
    auto ca_pem = CertsToPem(cfg.roots);
    auto cert_pem = CertsToPem(cfg.chain);
    auto key_pem = KeyToPem(cfg.key.get());
    if (!ca_pem) loaded = ca_pem.error();
    if (loaded && !cert_pem) loaded = cert_pem.error();
    if (loaded && !key_pem) loaded = key_pem.error();
    if (loaded) {
      cfg.ca_pem = std::move(*ca_pem);
      cfg.cert_pem = std::move(*cert_pem);
      cfg.key_pem = std::move(*key_pem);
    }
  }
  // Any failure after the CA read, PEM encoding included, is reported as kLoadKeyPair.
  if (!loaded) {
    if (failed_step != nullptr) *failed_step = TLSFailure::kLoadKeyPair;
    return loaded.error();
  }
  // An empty root pool is not an error here; a context built from it trusts no server.
  return cfg;
}

Result<net::SslCtxPtr> TLSConfig::NewSSLContext() const {
  // Cleared first, so the error texts taken below hold only this call's errors.
  ERR_clear_error();
  net::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: cannot create context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), max_version) != 1) {
    return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: cannot set protocol versions"));
  }
  // Only the root CA file is trusted; the system's default roots are never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& root : roots) {
    X509_STORE_add_cert(store, root.get());  // a duplicate is harmless
  }
  ERR_clear_error();
  // A config not filled by a successful initTLS has no chain or key and is refused here.
  if (chain.empty() || !key) return ctserr::ErrorT::Plain("tls: no client certificate");
  if (SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1) {
    return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: cannot use client certificate"));
  }
  // Index 0 is the leaf set above; the rest are added as intermediates in file order, each with
  // its own reference held by the context.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) != 1) {
      return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: cannot use certificate chain"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return ctserr::ErrorT::Plain(net::TakeOpenSSLErrors("tls: cannot use private key"));
  }
  // With no callback, a server certificate that does not verify against the roots ends the
  // handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

namespace testing {
// An empty string restores kInstalledCertDir; only later Locate calls see the change.
void SetInstalledCertDir(std::string dir) {
  InstalledDir& d = Installed();
  MutexLock lock(d.mu);
  d.dir = std::move(dir);
}
}  // namespace testing

}  // namespace agg::czk
