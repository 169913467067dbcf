/*
 * Parses and builds "host:port" addresses and opens TCP client connections. DialTCP resolves the
 * name, then tries each address in turn with a non-blocking connect, all against one deadline. The
 * first address that connects is returned, with Nagle off. SplitHostPort and JoinHostPort agree on
 * the bracketed IPv6 form.
 */
#include "net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/format.h"

namespace agg::net {
namespace {

using Clock = std::chrono::steady_clock;

ctserr::ErrorT DialError(std::string_view host, std::string_view port, std::string_view why) {
  return ctserr::ErrorT::Plain(strfmt::Sprintf("dial tcp %s: %s", JoinHostPort(host, port), why));
}

bool ValidPort(std::string_view port) {
  // At most five digits keeps the sum below 100000, so the int below cannot overflow. Leading
  // zeros pass, so "080" is port 80, while "0" and "65536" fail the range check.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int value = 0;
  for (char c : port) value = value * 10 + (c - '0');
  return value >= 1 && value <= 65535;
}

struct AddrInfoFree {
  void operator()(addrinfo* p) const noexcept { freeaddrinfo(p); }
};

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view port;
  // A leading '[' selects the IPv6 form: "[::1]:443" gives host "::1" and port "443". "[::1]"
  // alone, or anything but ':' right after ']', is refused as missing a port.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) {
      return ctserr::ErrorT::Plain(strfmt::Sprintf("address %q: missing ']'", address));
    }
    hp.host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      return ctserr::ErrorT::Plain(strfmt::Sprintf("address %q: missing port", address));
    }
    port = rest.substr(1);
  } else {
    auto colon = address.find(':');
    if (colon == std::string_view::npos) {
      return ctserr::ErrorT::Plain(strfmt::Sprintf("address %q: missing port", address));
    }
    // A second colon means an unbracketed IPv6 literal such as "::1:80", which is ambiguous, so it
    // is refused.
    if (address.find(':', colon + 1) != std::string_view::npos) {
      return ctserr::ErrorT::Plain(
          strfmt::Sprintf("address %q: too many colons (IPv6 addresses need brackets)", address));
    }
    hp.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  if (hp.host.empty()) {
    return ctserr::ErrorT::Plain(strfmt::Sprintf("address %q: missing host", address));
  }
  if (!ValidPort(port)) {
    return ctserr::ErrorT::Plain(strfmt::Sprintf("address %q: invalid port", address));
  }
  hp.port = std::string(port);
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Any colon marks an IPv6 literal: ("::1", "443") gives "[::1]:443", the form SplitHostPort
  // reads back.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

bool IsIPLiteral(std::string_view host) {
  // The copy supplies the NUL terminator inet_pton needs, and the buffer is sized for the larger
  // IPv6 address.
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Result<bool> WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a sub-millisecond remainder from becoming a zero-time poll. The cap keeps
    // the value inside poll's int timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r > 0) return true;
    if (r == 0) {
      // poll can return slightly before the steady-clock deadline, so only a time-out at or past
      // it yields false.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno == EINTR) continue;
    return ctserr::ErrorT::Plain(strfmt::Sprintf("poll: %s", std::strerror(errno)));
  }
}

Result<UniqueFd> DialTCP(std::string_view host, std::string_view port,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  std::string h(host);
  std::string p(port);
  int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  if (rc != 0) {
    return DialError(host, port, strfmt::Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  // Holds the error of the latest failed address, so the final error says why the last attempt
  // failed.
  std::string last = "no addresses";
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      auto ready = WaitFd(fd.get(), POLLOUT, deadline);
      if (!ready) return ready.error();
      // A time-out ends the whole dial rather than trying the next address, since every address
      // shares the one deadline.
      if (!*ready) return DialError(host, port, "i/o timeout");
      int err = 0;
      socklen_t len = sizeof(err);
      // Writability only means the connect finished. SO_ERROR tells whether it succeeded; for
      // example, ECONNREFUSED moves the loop on to the next address.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Requests and replies are small; waiting to coalesce them only adds latency.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  }
  return DialError(host, port, last);
}

}  // namespace agg::net
