#pragma once

// The watched log level of the configuration store, as the logger consumes it: the service
// hands LogLevelSource() to clog::SetLevelSource before the first entry.

#include "clog/clog.h"
#include "ctserr/result.h"

namespace agg::czk {

// Reads the log-level node and keeps a watch on it. The result's `level` is the text of the
// node when it was read. Every later value of the node arrives on `changes`, in order, also
// when it repeats the previous one; the channel is closed when the store stops following the
// node: when a re-read after a change fails (for example because the node was deleted). It
// holds at most one value: the watch task waits until the reader has taken it.
// Connects to the store first when no
// connection exists yet (InitCZK, with its pauses). Fails with InitCZK's error, or with the
// client's error when the node cannot be read (it is not created here).
//
// On success a watch task runs for the rest of the process: after every event of the watch
// (a change, the node's deletion, or the end of the watch when the session expired) it reads
// the node again with a new watch and hands the content over on `changes`.
Result<clog::LevelWatch> GetLogLevelW();

// The logger's level source: GetLogLevelW, giving up for good when the store is not configured
// (StoreNotConfigured), and trying again at the next entry on any other failure.
clog::LevelSource LogLevelSource();

}  // namespace agg::czk
