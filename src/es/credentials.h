#pragma once

// The credentials the client presents to the search store besides its client certificate:
// basic authentication (a user and a file holding the password) or an API key (a file holding
// the encoded key), sent as the Authorization header of every request, the host and version
// probes included.
//
// The files are read when the client is set up, and again whenever one changes on disk (one
// stat per request tells), so that credentials replaced by a rotation are used from the next
// request on without a restart. The secrets never appear in logs, errors or metrics: every text
// built here names the setting and the file, never the content.

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctserr/result.h"

namespace agg::es {

inline constexpr std::string_view kEnvESUsername = "ES_USERNAME";
inline constexpr std::string_view kEnvESPasswordFile = "ES_PASSWORD_FILE";
inline constexpr std::string_view kEnvESAPIKeyFile = "ES_API_KEY_FILE";

// Which credentials are configured, and where the secret is read from.
struct Credentials {
  enum class Kind { kNone, kBasic, kAPIKey };
  Kind kind = Kind::kNone;
  // The user of basic authentication; empty for the other kinds.
  std::string username;
  // The file holding the password (kBasic) or the encoded API key (kAPIKey).
  std::string file;
};

// Reads ES_USERNAME, ES_PASSWORD_FILE and ES_API_KEY_FILE through `getenv` (unset reads as "").
// None set: Kind::kNone. Fails, with a text that names the settings, when both kinds are set,
// when only one of ES_USERNAME and ES_PASSWORD_FILE is, or when the user holds ':' (basic
// authentication joins user and password with it). Reads no file.
Result<Credentials> CredentialsFromSettings(
    const std::function<std::string(std::string_view name)>& getenv);

// What identifies one version of a file on disk.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileStamp& other) const;
};

// One reading of the secret: the header line to send, and the texts that must never be shown.
struct Secret {
  FileStamp stamp;
  // "Authorization: Basic <base64 of user:password>" or "Authorization: ApiKey <key>".
  std::string header;
  // The secret as read, and as encoded in the header.
  std::vector<std::string> hidden;

  // Replaces every occurrence of the hidden texts in `text` with "<redacted>".
  void Mask(std::string& text) const;
};

// The configured credentials as they are on disk. Safe to call from any thread at once.
class CredentialSource {
 public:
  // REQUIRES: settings.kind != Kind::kNone.
  explicit CredentialSource(Credentials settings);

  // The secret as the file holds it now: read again only when the file's identity, size or
  // times changed since the last reading. One trailing line feed (or CR LF) is not part of the
  // secret. Fails, naming the setting and the file but never its content, when the file cannot
  // be read, is empty or too large, or (an API key) holds a control character, which could not
  // go into a header; the next call tries again.
  Result<std::shared_ptr<const Secret>> Current();

  // The last secret read, if any (for masking texts); never reads the file.
  std::shared_ptr<const Secret> Last() const { return last_.load(std::memory_order_acquire); }

  const Credentials& settings() const { return settings_; }

 private:
  const Credentials settings_;
  // Replaced whole when the file changes; concurrent readers may both read it, which is
  // harmless.
  std::atomic<std::shared_ptr<const Secret>> last_;
};

}  // namespace agg::es
