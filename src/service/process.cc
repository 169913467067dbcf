/*
 * Does the process-wide set-up and parses the two environment values that main reads: the
 * profiling address and the test watchdog period. The profiling parser returns a ProfilingAddress
 * or an error naming the variable; the period parser returns nullopt for anything it does not
 * accept.
 */
#include "service/process.h"

#include <curl/curl.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "ctserr/error.h"
#include "net/dial.h"

namespace agg::service {
namespace {

constexpr long long kLongestTestPeriodMs = 30000;

}  // namespace

Result<void> PrepareProcess() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return Err::Plain(std::string("cannot ignore SIGPIPE: ") + std::strerror(errno));
  }
  if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Err::Plain(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
  }
  return Ok();
}

Result<ProfilingAddress> ParseProfilingAddress(std::string_view value) {
  ProfilingAddress out;
  // Each byte is compared with its 0x20 bit set, so "off", "OFF" and "Off" all switch the server
  // off.
  if (value.size() == 3 && (value[0] | 0x20) == 'o' && (value[1] | 0x20) == 'f' &&
      (value[2] | 0x20) == 'f') {
    out.on = false;
    return out;
  }
  std::string address(value);
  // ":6060" keeps all interfaces, as the default does.
  if (address.starts_with(':')) address = "0.0.0.0" + address;
  auto hp = net::SplitHostPort(address);
  if (!hp) {
    return Err::Plain(std::string(kEnvProfilingAddress) + " \"" + std::string(value) +
                      "\": want host:port or off (" + hp.error().String() + ")");
  }
  out.host = hp->host;
  out.port = std::stoi(hp->port);
  return out;
}

std::optional<std::chrono::milliseconds> TestWatchdogPeriod(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be digits: "500" gives 500 ms, while "", "500ms" and "1.5" give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A value out of range, such as "0", "-5" or "60000", also leaves the service on its own period.
  if (ms < 1 || ms > kLongestTestPeriodMs) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace agg::service
