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
  // Every later value of the node arrives here, in order. Closed when the store stops
  // following the node.
  std::shared_ptr<Channel<std::string>> changes;
};

// Reads the log-level node and keeps a watch on it. Connects to the store first when no
// connection exists yet. Fails with ErrConfigReadFailed when the store is not configured or
// cannot be reached.
Result<LogLevelWatch> GetLogLevelW();

}  // namespace agg::czk
