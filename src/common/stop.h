#pragma once

// The process's stop request, as the start-up sees it.
//
// The signal reader raises it on SIGINT or SIGTERM. Waits that only pace retries (the store's
// connection attempts, the reads of a store parameter, the Elasticsearch configuration) end
// early once it is raised, so that a supervisor's stop during a long start-up is served in
// seconds instead of after minutes of retries. It is never lowered again.
// All functions are safe to call from any thread.

#include <chrono>

namespace agg {

// Raises the stop request and wakes every StopAwareSleep.
void RequestStop();

// True once RequestStop has been called.
bool StopRequested();

// Sleeps for `duration` or until the stop request is raised, whichever comes first. Returns
// false when the stop request cut the sleep short (or was already raised).
bool StopAwareSleep(std::chrono::milliseconds duration);

namespace testing {
// Lowers the stop request again, for tests that raise it.
void ResetStop();
}  // namespace testing

}  // namespace agg
