/*
 * Turns the credential settings into one choice, either an API key file or a user with a password
 * file, and turns the named secret file into a ready Authorization header line.
 * CredentialsFromSettings checks the settings. CredentialSource::Current reads the file and keeps
 * the result in last_, which it publishes with release ordering and reads with acquire ordering.
 * It returns that cached Secret while the file's stamp is unchanged and reads the file again
 * otherwise. Secret::Mask hides the secret's values in a text before it is shown.
 */
#include "es/credentials.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "net/unique_fd.h"

namespace agg::es {
namespace {

// A password or a key is a line; anything longer is not one.
constexpr std::size_t kMaxSecretFile = 64 << 10;

std::string_view settingOf(Credentials::Kind kind) {
  return kind == Credentials::Kind::kBasic ? kEnvESPasswordFile : kEnvESAPIKeyFile;
}

// Device and inode catch a file replaced by rename even when its size and times match the old one.
FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads the whole file named by `setting`, with the stamp of what was read.
Result<std::pair<std::string, FileStamp>> readSecretFile(std::string_view setting,
                                                         const std::string& path) {
  net::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return Err::Plain(strfmt::Sprintf("cannot read the file named by %s: open %s: %s", setting,
                                      path, std::strerror(errno)));
  }
  // fstat on the open descriptor stamps the very file being read, not one swapped in after the
  // open.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Err::Plain(strfmt::Sprintf("cannot read the file named by %s: stat %s: %s", setting,
                                      path, std::strerror(errno)));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err::Plain(strfmt::Sprintf("cannot read the file named by %s: read %s: %s", setting,
                                        path, std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit counts the raw bytes before the line ending is stripped. A 65536-byte secret
    // followed by "\n" is 65537 bytes and is refused.
    if (out.size() > kMaxSecretFile) {
      return Err::Plain(strfmt::Sprintf("the file %s named by %s is too large", path, setting));
    }
  }
  // Editors and `echo` end the file with a line feed that is not part of the secret.
  if (out.ends_with("\r\n")) {
    out.resize(out.size() - 2);
  } else if (out.ends_with('\n')) {
    out.pop_back();
  }
  if (out.empty()) {
    return Err::Plain(strfmt::Sprintf("the file %s named by %s is empty", path, setting));
  }
  return std::pair{std::move(out), stampOf(st)};
}

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes plus a NUL. For 5 bytes the buffer
  // is 4*((5+2)/3)+1 = 9, and the call returns 8, so the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<Credentials> CredentialsFromSettings(
    const std::function<std::string(std::string_view name)>& getenv) {
  Credentials out;
  const std::string user = getenv(kEnvESUsername);
  const std::string password_file = getenv(kEnvESPasswordFile);
  const std::string key_file = getenv(kEnvESAPIKeyFile);
  // Either the user or the password file alone selects basic auth; the checks below then demand
  // both.
  const bool basic = !user.empty() || !password_file.empty();
  if (basic && !key_file.empty()) {
    return Err::Plain(
        strfmt::Sprintf("%s and %s/%s are both set: give an API key or a user, not both",
                        kEnvESAPIKeyFile, kEnvESUsername, kEnvESPasswordFile));
  }
  if (!key_file.empty()) {
    out.kind = Credentials::Kind::kAPIKey;
    out.file = key_file;
    return out;
  }
  // With no setting at all the default-constructed Credentials is returned.
  if (!basic) return out;
  if (user.empty()) {
    return Err::Plain(
        strfmt::Sprintf("%s is set but %s is not", kEnvESPasswordFile, kEnvESUsername));
  }
  if (password_file.empty()) {
    return Err::Plain(
        strfmt::Sprintf("%s is set but %s is not", kEnvESUsername, kEnvESPasswordFile));
  }
  // Basic auth joins user and password with ':', so a colon in the user would move the split
  // point.
  if (user.find(':') != std::string::npos) {
    return Err::Plain(strfmt::Sprintf("%s must not contain ':'", kEnvESUsername));
  }
  out.kind = Credentials::Kind::kBasic;
  out.username = user;
  out.file = password_file;
  return out;
}

bool FileStamp::operator==(const FileStamp& other) const {
  return dev == other.dev && ino == other.ino && size == other.size &&
         sameTime(mtime, other.mtime) && sameTime(ctime, other.ctime);
}

void Secret::Mask(std::string& text) const {
  static constexpr std::string_view kMask = "<redacted>";
  for (const std::string& h : hidden) {
    if (h.empty()) continue;
    // The next search starts past the inserted mask, so a hidden value that occurs inside
    // "<redacted>" cannot be matched again and again.
    for (std::size_t at = text.find(h); at != std::string::npos;
         at = text.find(h, at + kMask.size())) {
      text.replace(at, h.size(), kMask);
    }
  }
}

CredentialSource::CredentialSource(Credentials settings) : settings_(std::move(settings)) {}

Result<std::shared_ptr<const Secret>> CredentialSource::Current() {
  std::shared_ptr<const Secret> last = last_.load(std::memory_order_acquire);
  // The cached secret is used only while the file's current stamp equals the one read.
  if (last) {
    struct stat st {};
    // A file that cannot be looked at now is read below, which names the reason.
    if (::stat(settings_.file.c_str(), &st) == 0 && stampOf(st) == last->stamp) return last;
  }
  const std::string_view setting = settingOf(settings_.kind);
  auto read = readSecretFile(setting, settings_.file);
  if (!read) return read.error();
  auto& [text, stamp] = *read;
  auto secret = std::make_shared<Secret>();
  secret->stamp = stamp;
  if (settings_.kind == Credentials::Kind::kAPIKey) {
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      // The key goes into the header as it is, so a line break would split the header. A basic
      // password is base64-encoded below and needs no such check.
      if (c < 0x20 || c == 0x7f) {
        return Err::Plain(
            strfmt::Sprintf("the file %s named by %s holds a control character or a second line",
                            settings_.file, setting));
      }
    }
    secret->header = "Authorization: ApiKey " + text;
    secret->hidden = {text};
  } else {
    std::string encoded = base64(settings_.username + ":" + text);
    secret->header = "Authorization: Basic " + encoded;
    secret->hidden = {text, std::move(encoded)};
  }
  std::shared_ptr<const Secret> out = std::move(secret);
  // A failed read returns before this store and leaves last_ as it was. Its stamp no longer
  // matches, so each later call reads the file again.
  last_.store(out, std::memory_order_release);
  return out;
}

}  // namespace agg::es
