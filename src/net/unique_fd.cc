#include "net/unique_fd.h"

#include <unistd.h>

namespace agg::net {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // close(2) releases the descriptor even when it reports EINTR; retrying could close a
  // descriptor another thread has just been given.
  if (old >= 0) ::close(old);
}

}  // namespace agg::net
