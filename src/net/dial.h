#pragma once

// Opening TCP connections, and the "host:port" address form used by the dialers.

#include <chrono>
#include <string>
#include <string_view>

#include "ctserr/result.h"
#include "net/unique_fd.h"

namespace agg::net {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // digits, 1 to 65535
};

// Splits "host:port" or "[v6-literal]:port". Fails when the host is empty, the port is not a
// number from 1 to 65535, or an IPv6 literal lacks its brackets.
Result<HostPort> SplitHostPort(std::string_view address);

// Joins host and port, bracketing IPv6 literals.
std::string JoinHostPort(std::string_view host, std::string_view port);

// True when `host` is an IPv4 or IPv6 literal rather than a name.
bool IsIPLiteral(std::string_view host);

// Resolves `host` and connects to the first address that answers, all within `timeout`
// (name resolution itself is not bounded by it). The socket comes back connected, blocking
// mode unchanged, close-on-exec.
Result<UniqueFd> DialTCP(std::string_view host, std::string_view port,
                         std::chrono::milliseconds timeout);

// Waits until `fd` shows one of `events` (poll(2) flags) or the deadline passes. Returns false
// on time-out. Interrupted waits are resumed.
Result<bool> WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace agg::net
