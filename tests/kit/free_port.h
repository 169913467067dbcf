// Small helpers the black-box suites share when they start instances of the service beside one
// another: a loopback port for an instance's own health or profiling server, and the split of a
// comma-separated host list from the stack's env file.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace agg::testing {

// A loopback TCP port that was free a moment ago (the kernel's pick), or 0 when none could be
// had. Another process may take it before the caller binds it: use it for servers whose start-up
// fails loudly on a taken port.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// "a,b,c" as {"a", "b", "c"}; empty entries are kept, so "" is {""}.
inline std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type comma = list.find(',', start);
    out.push_back(
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace agg::testing
