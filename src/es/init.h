#pragma once

// Start-up configuration of the Elasticsearch client: where its host list and secure mode come
// from, and the building of its HTTP client.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ctserr/result.h"
#include "es/client.h"

namespace agg::es {

inline constexpr std::string_view kParamESURI = "esuri";
inline constexpr std::string_view kParamESSecureMode = "essecuremode";
inline constexpr std::string_view kEnvESURI = "ES_URI";
inline constexpr std::string_view kEnvESSecureMode = "ES_SECURE_MODE";
inline constexpr std::string_view kEnvESAPIDialect = "ES_API_DIALECT";

// A parameter read from the configuration store: the value, and the read's error if it failed
// (the value is then whatever the store returned, normally empty).
struct ParamRead {
  std::string value;
  std::optional<Err> error;
};

// Where Init takes its settings from.
struct InitSources {
  // Reads a store parameter with the store's retries (3 attempts, 60 seconds apart).
  std::function<ParamRead(std::string_view name)> get_config_param;
  // Reads an environment variable; unset reads as "".
  std::function<std::string(std::string_view name)> getenv;
};

// The configuration store and the process environment.
InitSources DefaultInitSources();

// Configures ESClient() from the store ("esuri", "essecuremode"), falling back to the
// environment (ES_URI, ES_SECURE_MODE) when "esuri" cannot be read or is empty, and builds its
// HTTP client. Secure mode is on unless the secure-mode text is "no" in any letter case. Never
// contacts Elasticsearch; blocks while the store is retried (up to 3 minutes). ES_API_DIALECT
// (environment only: "6", "7", "auto" or unset) forces the wire dialect. The credentials come
// from the environment only (ES_USERNAME with ES_PASSWORD_FILE, or ES_API_KEY_FILE; see
// credentials.h): file paths belong to the host the service runs on, not to the shared store.
// Their file is read when the HTTP client is built, which fails (and is retried like the TLS
// material) when it cannot be read or is empty. Fails with
// ErrESInitFailed / "Invalid ES details" (wrapping the store's error, if any) when no host list
// is configured or ES_API_DIALECT is invalid, or wrapping an ErrInvalidInput that names the entry
// when an entry of the list is malformed or the credentials' settings conflict (IsInvalidSetting),
// or with the TLS material's or the credentials file's error; each failure is logged.
// REQUIRES: called on the main thread before any other thread uses ESClient().
Result<void> Init();

// True for Init's error about a malformed host list (an empty entry, a scheme or path, a bad
// port) or conflicting credential settings: no retry can cure it.
bool IsInvalidSetting(const Err& err);

// Init applied to `es`, with the settings taken from `sources`.
Result<void> Init(ElasticSearch& es, const InitSources& sources);

}  // namespace agg::es
