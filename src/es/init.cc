/*
 * Fills an ElasticSearch's Config and Auth from the settings, checking each one before the HTTP
 * client is built. The host list comes first, from the store or, failing that, from the
 * environment, together with the secure mode from the same place. Then come the host list's form,
 * the dialect and the credentials. Last comes initClient. InitSources supplies both readers, so
 * the store and the environment can be replaced; the default reads through czk's retrying getter
 * and std::getenv.
 */
#include "es/init.h"

#include <cstdlib>

#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "czk/params.h"
#include "net/dial.h"

namespace agg::es {
namespace {

// Only exactly two letters match, so "n", "nope" or " no" leave secure mode on.
bool isNo(std::string_view text) {
  return text.size() == 2 && (text[0] == 'n' || text[0] == 'N') &&
         (text[1] == 'o' || text[1] == 'O');
}

// An unset variable and one set to empty both read as "".
std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The callback logs each failed attempt. The final error is kept in ParamRead rather than
// returned, so Init can fall back to the environment.
ParamRead getConfigParamWithRetry(std::string_view name) {
  const clog::LogFields log{"ELASTICSEARCH", "INIT"};
  Result<std::string> value = czk::GetConfigParamWithRetry(
      name, [&log](const Err& err, std::chrono::milliseconds pause, int attempt) {
        log.Errorf("%s, retrying in %v for the %d time", err, pause, attempt);
      });
  if (!value) return {{}, value.error()};
  return {std::move(value).value(), std::nullopt};
}

// The first entry of the host list that is not "host[:port]" (spaces around it allowed),
// named by its place. Such an entry could only fail every probe, much later and less clearly.
std::optional<std::string> malformedEntry(const std::string& uris) {
  // Walks the comma-separated entries, numbered from 1: in "a:9200,,b" entry 2 is empty, and a
  // trailing comma yields an empty last entry.
  std::size_t start = 0;
  for (int n = 1;; ++n) {
    const std::size_t comma = uris.find(',', start);
    std::string_view entry(uris);
    entry =
        entry.substr(start, comma == std::string::npos ? std::string_view::npos : comma - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) return strfmt::Sprintf("host list entry %d is empty", n);
    if (entry.find('/') != std::string_view::npos) {
      return strfmt::Sprintf("host list entry %d %q: give host[:port], without scheme or path", n,
                             entry);
    }
    std::string address(entry);
    // Only the form is checked here; a missing port is the scheme's default.
    if (address.find(':') == std::string::npos || address.back() == ']') address += ":1";
    if (auto hp = net::SplitHostPort(address); !hp) {
      return strfmt::Sprintf("host list entry %d %q: %s", n, entry, hp.error());
    }
    if (comma == std::string::npos) return std::nullopt;
    start = comma + 1;
  }
}

}  // namespace

// Matches the shape built for a malformed host list or conflicting credentials: ErrESInitFailed
// with a single ErrInvalidInput cause. The dialect error wraps an uncoded error, so it does not
// match.
bool IsInvalidSetting(const Err& err) {
  return err.IsCoded() && err.Code() == ctserr::ErrESInitFailed && err.Causes().size() == 1 &&
         err.Causes()[0].IsCoded() && err.Causes()[0].Code() == ctserr::ErrInvalidInput;
}

InitSources DefaultInitSources() { return {&getConfigParamWithRetry, &getEnv}; }

Result<void> Init() { return Init(ESClient(), DefaultInitSources()); }

Result<void> Init(ElasticSearch& es, const InitSources& sources) {
  const clog::LogFields log{"ELASTICSEARCH", "INIT"};
  es.Config.IsSecure = true;

  ParamRead uris = sources.get_config_param(kParamESURI);
  es.Config.URIs = uris.value;
  std::string secure_mode;
  // Host list and secure mode come from the same source. When "esuri" fails or is empty, both are
  // read from the environment.
  if (!uris.error && !uris.value.empty()) {
    // An error here leaves the text empty, which keeps secure mode on.
    secure_mode = sources.get_config_param(kParamESSecureMode).value;
  } else {
    es.Config.URIs = sources.getenv(kEnvESURI);
    secure_mode = sources.getenv(kEnvESSecureMode);
  }

  if (es.Config.URIs.empty()) {
    log.Errorf("Invalid ES details\n");
    // The store's read error, if there was one, becomes the cause.
    return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details", std::move(uris.error));
  }
  if (std::optional<std::string> wrong = malformedEntry(es.Config.URIs)) {
    log.Errorf("Invalid ES details: %v\n", *wrong);
    return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details",
                       ctserr::New(ctserr::ErrInvalidInput, *wrong));
  }
  if (isNo(secure_mode)) es.Config.IsSecure = false;

  Result<std::optional<APIDialect>> dialect = ParseDialectSetting(sources.getenv(kEnvESAPIDialect));
  if (!dialect) {
    log.Errorf("Invalid ES details: %s: %v\n", kEnvESAPIDialect, dialect.error());
    return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details", dialect.error());
  }
  es.Config.ForcedDialect = *dialect;

  Result<Credentials> auth = CredentialsFromSettings(sources.getenv);
  if (!auth) {
    log.Errorf("Invalid ES details: %v\n", auth.error());
    // The credentials' error is rewrapped as ErrInvalidInput carrying its text, so that
    // IsInvalidSetting recognises it.
    return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details",
                       ctserr::New(ctserr::ErrInvalidInput, auth.error().String()));
  }
  es.Auth = std::move(auth).value();

  // initClient's error, for example unreadable TLS material or credentials, is returned as it is,
  // without the "Invalid ES details" wrapper.
  if (Result<void> built = es.initClient(); !built) {
    log.Errorf("Error while initializing http client\n");
    return built;
  }
  log.Debugf("Successfully configured elastic search params\n");
  return Ok();
}

}  // namespace agg::es
