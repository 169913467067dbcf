#pragma once

// A connected byte stream (plain TCP or TLS) driven by a poll loop.
//
// Streams are non-blocking: Read and Write never wait. When they cannot make progress they say
// which readiness of fd() to wait for. A stream is used by one thread at a time; TLS streams in
// particular must not be read and written from two threads at once.
//
// Writing to a peer that has gone away raises SIGPIPE on Linux for TLS streams (OpenSSL writes
// with write(2)); threads doing stream I/O call BlockSigpipeInThisThread() first.

#include <cstddef>
#include <memory>
#include <span>

#include "ctserr/result.h"
#include "net/unique_fd.h"

namespace agg::net {

enum class Want {
  kNothing,  // progress was made (or the peer closed)
  kRead,     // wait until fd() is readable, then call again
  kWrite,    // wait until fd() is writable, then call again
};

struct IoStatus {
  std::size_t n = 0;  // bytes transferred
  Want want = Want::kNothing;
  bool eof = false;  // Read only: the peer closed its side
};

class Stream {
 public:
  virtual ~Stream() = default;

  // The descriptor to poll.
  virtual int fd() const = 0;
  // Reads up to buf.size() bytes. Fails on a broken connection or a TLS error.
  virtual Result<IoStatus> Read(std::span<char> buf) = 0;
  // Writes up to buf.size() bytes. After want != kNothing, call again with the same bytes.
  virtual Result<IoStatus> Write(std::span<const char> buf) = 0;
};

// A plain TCP stream over a connected socket. Puts the socket into non-blocking mode.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(UniqueFd fd);

  // net::Stream
  int fd() const override { return fd_.get(); }
  Result<IoStatus> Read(std::span<char> buf) override;
  Result<IoStatus> Write(std::span<const char> buf) override;

 private:
  UniqueFd fd_;
};

// Blocks SIGPIPE for the calling thread, so a write to a closed peer fails with EPIPE.
void BlockSigpipeInThisThread();

}  // namespace agg::net
