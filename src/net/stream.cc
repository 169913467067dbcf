/*
 * Implements the plain TCP Stream: the constructor makes the socket non-blocking. Read and Write
 * each make one recv or send, retrying only on EINTR and turning EAGAIN into a Want for the poll
 * loop.
 */
#include "net/stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/format.h"

namespace agg::net {

TcpStream::TcpStream(UniqueFd fd) : fd_(std::move(fd)) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

Result<IoStatus> TcpStream::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return IoStatus{static_cast<std::size_t>(n), Want::kNothing, false};
    // recv returning zero means the peer shut down its side, reported as end of stream.
    if (n == 0) return IoStatus{0, Want::kNothing, true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus{0, Want::kRead, false};
    return ctserr::ErrorT::Plain(strfmt::Sprintf("read: %s", std::strerror(errno)));
  }
}

Result<IoStatus> TcpStream::Write(std::span<const char> buf) {
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // whatever the thread's signal mask.
    ssize_t n = ::send(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return IoStatus{static_cast<std::size_t>(n), Want::kNothing, false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus{0, Want::kWrite, false};
    return ctserr::ErrorT::Plain(strfmt::Sprintf("write: %s", std::strerror(errno)));
  }
}

void BlockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace agg::net
