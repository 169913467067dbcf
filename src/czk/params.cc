/*
 * Maps catalogue parameter names onto nodes under kConfigNode. A case-insensitive lookup yields
 * the stored name and default, the shared store connection is fetched (connecting when none is
 * held), the node is created with its default when absent, and then read. GetConfigParamWithRetry
 * repeats that read with the attempts and pauses taken from the store's current options.
 */
#include "czk/params.h"

#include "common/stop.h"
#include "czk/internal/store_internal.h"
#include "czk/store.h"

namespace agg::czk {
namespace {

std::string ParamPath(std::string_view name) {
  std::string path(kConfigNode);
  path += '/';
  path += name;
  return path;
}

// ASCII letters only; every other byte passes through unchanged, so "LogLevel" matches "loglevel".
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

ParamLookup IsValidParamName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = Lower(c);
  for (const ConfParamT& p : kConfParams) {
    if (p.name == lower) return {std::string(p.name), std::string(p.defVal), true};
  }
  return {};
}

Result<void> initConfigParam(std::string_view name, std::string_view defVal) {
  auto conn = internal::Connection();
  if (!conn) return conn.error();
  return internal::initzNode(*conn, ParamPath(name), defVal);
}

Result<std::string> GetConfigParam(std::string_view name) {
  auto conn = internal::Connection();
  if (!conn) return conn.error();
  ParamLookup p = IsValidParamName(name);
  if (!p.found) return ctserr::ErrorT::Plain("Invalid config parameter");
  // Built from the catalogue's name, not the caller's, so "LOGLEVEL" and "loglevel" reach the same
  // node.
  const std::string path = ParamPath(p.name);
  auto made = internal::initzNode(*conn, path, p.defVal);
  if (!made) return made.error();
  auto got = conn->client->Get(path);
  if (!got) return got.error();
  return std::move(got->data);
}

Result<std::string> GetConfigParamWithRetry(std::string_view name, const ParamRetryReport& report) {
  const StoreOptions opt = internal::CurrentOptions();
  std::optional<Err> last;
  // A param_attempts of zero or less skips the loop and leaves `last` empty, which the check after
  // the loop turns into "no attempt made".
  for (int attempt = 1; attempt <= opt.param_attempts; ++attempt) {
    auto value = GetConfigParam(name);
    if (value) return value;
    last = value.error();
    // Without a store (or with its settings malformed) every attempt fails the same way.
    if (StoreNotConfigured(*last)) return *last;
    if (report) report(*last, opt.param_retry_pause, attempt);
    // A stop of the service ends the retries; the caller gets the error it has.
    if (!StopAwareSleep(opt.param_retry_pause)) break;
  }
  if (!last) return ctserr::ErrorT::Plain("no attempt made");
  return *last;
}

}  // namespace agg::czk
