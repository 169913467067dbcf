#include "czk/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/mutex.h"
#include "common/stop.h"
#include "common/thread_annotations.h"
#include "czk/internal/store_internal.h"
#include "czk/tls_material.h"
#include "net/dial.h"
#include "net/tls.h"
#include "net/unique_fd.h"

namespace agg::czk {
namespace {

// A server that accepts the TCP connection but stalls the TLS handshake is given up after this
// long; the dialer's own time-out bounds only the TCP connect.
constexpr std::chrono::milliseconds kTLSHandshakeTimeout{10000};
// A password file is a line; anything longer is not one.
constexpr std::size_t kMaxPasswordFile = 64 << 10;

struct Credentials {
  std::string user;
  std::string password;
};

// The store lock guards the connection handle; InitCZK holds it for a whole connection
// attempt, pauses included. Taken after the logger's initialisation lock, never before it.
struct Store {
  Mutex mu;
  std::optional<internal::StoreConn> conn GUARDED_BY(mu);
  StoreOptions options GUARDED_BY(mu);
};

Store& TheStore() {
  static auto* s = new Store();
  return *s;
}

std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

Err ConfigError(std::string message) {
  return ctserr::New(ctserr::ErrConfigReadFailed, std::move(message));
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  net::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return ConfigError(strfmt::Sprintf("cannot read the file named by %s: open %s: %s",
                                       kDigestPasswordFileEnv, path, std::strerror(errno)));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConfigError(strfmt::Sprintf("cannot read the file named by %s: read %s: %s",
                                         kDigestPasswordFileEnv, path, std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxPasswordFile) {
      return ConfigError(
          strfmt::Sprintf("the file named by %s is too large", kDigestPasswordFileEnv));
    }
  }
  // Editors and `echo` end the file with a line feed that is not part of the password.
  if (out.ends_with("\r\n")) {
    out.resize(out.size() - 2);
  } else if (out.ends_with('\n')) {
    out.pop_back();
  }
  return out;
}

Result<Credentials> ReadCredentials() {
  Credentials c;
  c.user = Env(kDigestUserEnv);
  if (c.user.empty()) return ConfigError(strfmt::Sprintf("%s is not set", kDigestUserEnv));
  // The digest scheme joins user and password with ':'.
  if (c.user.find(':') != std::string::npos) {
    return ConfigError(strfmt::Sprintf("%s must not contain ':'", kDigestUserEnv));
  }
  std::string file = Env(kDigestPasswordFileEnv);
  if (!file.empty()) {
    auto pw = ReadPasswordFile(file);
    if (!pw) return pw.error();
    if (pw->empty()) {
      return ConfigError(strfmt::Sprintf("the file named by %s is empty", kDigestPasswordFileEnv));
    }
    c.password = std::move(*pw);
    return c;
  }
  c.password = Env(kDigestPasswordEnv);
  if (c.password.empty()) {
    return ConfigError(
        strfmt::Sprintf("neither %s nor %s is set", kDigestPasswordFileEnv, kDigestPasswordEnv));
  }
  return c;
}

std::vector<std::string> SplitServers(const std::string& uri) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t comma = uri.find(',', pos);
    if (comma == std::string::npos) {
      out.push_back(uri.substr(pos));
      return out;
    }
    out.push_back(uri.substr(pos, comma - pos));
    pos = comma + 1;
  }
}

// The first entry of `servers` the client would refuse, named by its place in ZK_URI.
std::optional<std::string> MalformedEntry(const std::vector<std::string>& servers) {
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string& entry = servers[i];
    if (entry.empty()) return strfmt::Sprintf("%s entry %d is empty", kZKURIEnv, i + 1);
    if (!zk::ParseServers({entry})) {
      // Only the part of the address that is wrong: the client's text repeats the whole list.
      std::string address = entry;
      if (address.find(':') == std::string::npos || address.back() == ']') address += ":2181";
      auto hp = net::SplitHostPort(address);
      return strfmt::Sprintf("%s entry %d %q: %s", kZKURIEnv, i + 1, entry,
                             hp ? std::string("invalid server address") : hp.error().String());
    }
  }
  return std::nullopt;
}

// Body of InitCZK.
Result<void> InitLocked(Store& s) REQUIRES(s.mu) {
  if (s.conn) return Ok();
  std::string uri = Env(kZKURIEnv);
  if (uri.empty()) return ConfigError("Invalid ZK details");
  std::vector<std::string> servers = SplitServers(uri);
  // A malformed list cannot get better by trying again: say which entry is wrong, at once.
  if (auto wrong = MalformedEntry(servers)) return ConfigError("Invalid ZK details: " + *wrong);
  auto creds = ReadCredentials();
  if (!creds) return creds.error();
  const StoreOptions opt = s.options;
  zk::Dialer dialer = opt.dialer ? opt.dialer : zk::Dialer(TLSDialer);
  if (!opt.dialer) {
    // The dialer reads the certificate files for every connection; a file that cannot be read
    // now would only make every server "unreachable". Report the file itself, without the
    // connection attempts.
    auto tls = initTLS();
    if (!tls) return tls.error();
  }

  std::unique_ptr<zk::Client> client;
  std::optional<Err> last;
  for (int attempt = 0; attempt < opt.connect_attempts; ++attempt) {
    auto c = zk::Client::Connect(servers, opt.session_timeout, dialer, opt.client);
    if (c) {
      client = std::move(*c);
      break;
    }
    last = c.error();
    // A stop of the service ends the attempts: nobody waits for the store any more.
    if (!StopAwareSleep(opt.connect_pause)) break;
  }
  if (!client) return last ? *last : ConfigError("no connect attempt made");

  internal::StoreConn conn;
  conn.client = std::move(client);
  conn.acl = {zk::ACL{zk::kPermAll, "digest", DigestID(creds->user, creds->password)}};
  s.conn = conn;

  auto fail = [&s](Err err) REQUIRES(s.mu) -> Result<void> {
    s.conn->client->Close();
    s.conn.reset();
    return err;
  };
  auto auth = conn.client->AddAuth("digest", creds->user + ":" + creds->password);
  if (!auth) return fail(auth.error());
  for (const TreeNode& node : kNodeTree) {
    auto made = internal::initzNode(conn, node.path, node.content);
    if (!made) return fail(made.error());
  }
  return Ok();
}

}  // namespace

bool StoreNotConfigured(const Err& err) {
  return err.IsCoded() && err.Code() == ctserr::ErrConfigReadFailed;
}

Result<void> CheckZKURI() {
  std::string uri = Env(kZKURIEnv);
  if (uri.empty()) return Ok();
  if (auto wrong = MalformedEntry(SplitServers(uri))) {
    return ConfigError("Invalid ZK details: " + *wrong);
  }
  return Ok();
}

Result<void> InitCZK() {
  Store& s = TheStore();
  MutexLock lock(s.mu);
  return InitLocked(s);
}

std::string DigestID(std::string_view user, std::string_view password) {
  std::string joined = std::string(user) + ":" + std::string(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
  OPENSSL_cleanse(joined.data(), joined.size());
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(user) + ":" + std::string(reinterpret_cast<char*>(b64), n);
}

Result<std::unique_ptr<net::Stream>> TLSDialer(std::string_view network, std::string_view address,
                                               std::chrono::milliseconds timeout) {
  if (network != "tcp") {
    return ctserr::ErrorT::Plain(strfmt::Sprintf("dial %s: unsupported network", network));
  }
  auto tls = initTLS();
  if (!tls) return tls.error();
  auto ctx = tls->NewSSLContext();
  if (!ctx) return ctx.error();
  auto hp = net::SplitHostPort(address);
  if (!hp) return hp.error();
  auto fd = net::DialTCP(hp->host, hp->port, timeout);
  if (!fd) return fd.error();
  auto stream = net::TlsStream::Handshake(std::move(*fd), **ctx, hp->host, kTLSHandshakeTimeout);
  // The handshake's own text says why, not with whom: name the server that was refused.
  if (!stream) {
    return ctserr::ErrorT::Plain(strfmt::Sprintf("zk server %s: %s", address, stream.error()));
  }
  return std::unique_ptr<net::Stream>(std::move(*stream));
}

bool Connected() {
  Store& s = TheStore();
  if (!s.mu.TryLock()) return false;
  MutexLock lock(s.mu, std::adopt_lock);
  if (!s.conn || !s.conn->client) return false;
  return s.conn->client->state() == zk::State::kConnected;
}

namespace internal {

Result<StoreConn> Connection() {
  Store& s = TheStore();
  MutexLock lock(s.mu);
  if (!s.conn) {
    auto init = InitLocked(s);
    if (!init) return init.error();
  }
  return *s.conn;
}

StoreOptions CurrentOptions() {
  Store& s = TheStore();
  MutexLock lock(s.mu);
  return s.options;
}

Result<void> initzNode(const StoreConn& conn, std::string_view path, std::string_view content) {
  auto exists = conn.client->Exists(path);
  if (!exists) return exists.error();
  if (exists->has_value()) return Ok();
  auto created = conn.client->Create(path, content, zk::kFlagPersistent, conn.acl);
  // Another client (another service of the product, or a second task here) made it first:
  // the node exists, which is all that was asked.
  if (!created && !zk::Is(created.error(), zk::Code::kNodeExists)) return created.error();
  return Ok();
}

}  // namespace internal

namespace testing {

void SetOptions(StoreOptions options) {
  Store& s = TheStore();
  MutexLock lock(s.mu);
  s.options = std::move(options);
}

StoreOptions Options() { return internal::CurrentOptions(); }

void Reset() {
  std::shared_ptr<zk::Client> client;
  {
    Store& s = TheStore();
    MutexLock lock(s.mu);
    if (s.conn) client = s.conn->client;
    s.conn.reset();
    s.options = StoreOptions();
  }
  if (client) client->Close();
  internal::StopLevelWatches();
}

}  // namespace testing
}  // namespace agg::czk
