#pragma once

// The watched log level of the configuration store, as the logger consumes it.

#include <memory>
#include <string>

#include "common/channel.h"
#include "ctserr/result.h"

namespace agg::czk {

struct LogLevelWatch {
  // The text of the log-level node when it was read.
  std::string level;
  // Every later value of the node arrives here, in order, also when it repeats the previous
  // one. Closed when the store stops following the node: when a re-read after a change fails
  // (for example because the node was deleted). Holds at most one value: the watch task waits
  // until the reader has taken it.
  std::shared_ptr<Channel<std::string>> changes;
};

// Reads the log-level node and keeps a watch on it. Connects to the store first when no
// connection exists yet (InitCZK, with its pauses). Fails with InitCZK's error, or with the
// client's error when the node cannot be read (it is not created here).
//
// On success a watch task runs for the rest of the process: after every event of the watch
// (a change, the node's deletion, or the end of the watch when the session expired) it reads
// the node again with a new watch and hands the content over on `changes`.
Result<LogLevelWatch> GetLogLevelW();

}  // namespace agg::czk
