#pragma once

// Routing of the termination signals, SIGINT and SIGTERM, into the service's signal queue, and
// SIGHUP, which is ignored.
//
// main() blocks the three signals before any thread starts, so every thread inherits the block
// and none of them ends the process by default. One SignalReader thread takes them. It offers
// SIGINT and SIGTERM to a queue of capacity 1 without waiting: a signal that arrives while one
// is still waiting in the queue is dropped. Each of them also raises the process's stop request
// (common/stop.h), which cuts short the pauses between start-up retries. Once nobody reads the
// queue (during the shutdown), further signals change nothing.
//
// SIGHUP (by convention "reload", and what a closed terminal sends) is logged at info and
// otherwise ignored: the service has nothing to re-read on demand. Certificates are read for
// every new connection and the log level follows the store as it changes, and every other
// setting is read once at start-up, so a reload would be a restart.

#include <memory>

#include "common/channel.h"
#include "ctserr/result.h"

namespace agg::service {

// Holds signal numbers; made with capacity kSignalQueueCapacity.
using SignalQueue = Channel<int>;
inline constexpr std::size_t kSignalQueueCapacity = 1;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; threads it starts later inherit the
// block. Call it first thing in main(), before any thread exists.
Result<void> BlockTerminationSignals();

// Unblocks SIGINT and SIGTERM for the calling thread, so that they end the process again by
// default. The fallback when no reader can be started. SIGHUP stays blocked: pending and never
// delivered, so it stays ignored.
Result<void> UnblockTerminationSignals();

class SignalReader {
 public:
  // Starts the reading thread. Fails when the kernel objects it reads through cannot be made.
  // REQUIRES: SIGINT, SIGTERM and SIGHUP are blocked in every thread (see above), and `queue`
  // outlives the reader.
  static Result<std::unique_ptr<SignalReader>> Start(SignalQueue& queue);

  // Stops and joins the reading thread. Signals that come later stay pending (blocked).
  ~SignalReader();

  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

 private:
  struct Impl;
  explicit SignalReader(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace agg::service
