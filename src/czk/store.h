#pragma once

// The configuration store: the process's one ZooKeeper connection, over TLS with the client
// certificate of tls_material.h, authenticated with the digest scheme, and the product's node
// tree under /halvane/quelta.
//
// Settings (environment):
//   ZK_URI                   the servers, "host[:port]" entries separated by ","; an entry
//                            without a port gets 2181
//   ZK_DIGEST_USER           the digest user: authentication and the ACL of every node made
//   ZK_DIGEST_PASSWORD_FILE  a file holding that user's password (one trailing newline is
//                            ignored); preferred over
//   ZK_DIGEST_PASSWORD       the password itself
// The credentials never appear in logs or errors.
//
// Nothing here logs: the logger's level comes from the store, and its first entry may be what
// connects to it, so failures are returned to the caller.
// All functions are safe to call from any thread.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctserr/result.h"
#include "czk/zk/client.h"

namespace agg::czk {

inline constexpr std::string_view kZKURIEnv = "ZK_URI";
inline constexpr std::string_view kDigestUserEnv = "ZK_DIGEST_USER";
inline constexpr std::string_view kDigestPasswordFileEnv = "ZK_DIGEST_PASSWORD_FILE";
inline constexpr std::string_view kDigestPasswordEnv = "ZK_DIGEST_PASSWORD";

inline constexpr std::string_view kConfigNode = "/halvane/quelta/config";
inline constexpr std::string_view kLogLevelNode = "/halvane/quelta/config/loglevel";

struct TreeNode {
  std::string_view path;
  std::string_view content;
};

// The product's node tree, in creation order (parents first).
inline constexpr std::array<TreeNode, 8> kNodeTree = {{
    {"/halvane", ""},
    {"/halvane/quelta", ""},
    {"/halvane/quelta/config", ""},
    {"/halvane/quelta/config/loglevel", "error"},
    {"/halvane/quelta/config/recovery", ""},
    {"/halvane/quelta/config/mediavolume", ""},
    {"/halvane/quelta/config/mediavolume/mediavolpath", ""},
    {"/halvane/quelta/config/mediavolume/servername", ""},
}};

// Makes sure the store connection exists: returns at once when it does; otherwise reads the
// settings, connects (3 attempts, each failure followed by a 3 s pause, the last one too),
// authenticates and creates the missing nodes of the tree with the digest ACL (all
// permissions). Existing nodes are left untouched.
//
// Fails, with no connection held afterwards:
//   - ErrConfigReadFailed "Invalid ZK details" when ZK_URI is unset or empty, at once;
//   - ErrConfigReadFailed "Invalid ZK details: ZK_URI entry N ..." naming the first malformed
//     entry (empty, bad port, malformed host), at once;
//   - ErrConfigReadFailed naming the missing setting when the digest credentials are missing
//     or unreadable, at once;
//   - the certificate files' error (naming the file) when they cannot be read, at once;
//   - the client's error when authentication or a node fails (e.g. no server reachable).
// Holds the store lock throughout, pauses included: concurrent callers wait for the outcome.
// The pauses between connect attempts end early once the service is asked to stop.
Result<void> InitCZK();

// True while the store connection exists and has a session up. Never waits: while a connection
// attempt holds the store, it answers false.
bool Connected();

// True for the errors of InitCZK that no retry can cure because the store's settings are
// missing or malformed (ErrConfigReadFailed): callers go on without the store at once.
bool StoreNotConfigured(const Err& err);

// Fails with InitCZK's error when ZK_URI is set but malformed; an unset or empty ZK_URI (no
// store) and a well-formed one pass. Reads only the environment.
Result<void> CheckZKURI();

// "user:" + base64(SHA-1("user:password")): the digest scheme's ACL identity.
std::string DigestID(std::string_view user, std::string_view password);

// The store's dialer: builds the TLS settings with initTLS (so the certificate files are read
// again for every connection), connects to `address` within `timeout` and runs the TLS
// handshake, verifying the server against the dialled host. Only network "tcp".
Result<std::unique_ptr<net::Stream>> TLSDialer(std::string_view network, std::string_view address,
                                               std::chrono::milliseconds timeout);

// Pauses and limits of the store. The defaults are the service's; tests shorten them.
struct StoreOptions {
  std::chrono::milliseconds session_timeout{1000};  // requested; servers may grant more
  int connect_attempts = 3;
  std::chrono::milliseconds connect_pause{3000};
  int param_attempts = 3;  // GetConfigParamWithRetry
  std::chrono::milliseconds param_retry_pause{60000};
  zk::Options client;  // per-server connect time-out 1 s, ...
  zk::Dialer dialer;   // empty: TLSDialer
};

namespace testing {
void SetOptions(StoreOptions options);
StoreOptions Options();
// Closes and forgets the store connection, stops the log-level watch tasks (closing their
// queues) and restores the default options.
void Reset();
}  // namespace testing

}  // namespace agg::czk
