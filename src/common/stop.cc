/*
 * Keeps one process-wide stop flag behind a mutex, and a condition variable that RequestStop
 * notifies to cut StopAwareSleep short; the state is made on first use and never destroyed.
 */
#include "common/stop.h"

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace agg {
namespace {

struct StopState {
  Mutex mu;
  CondVar cv;
  bool requested GUARDED_BY(mu) = false;
};

StopState& State() {
  static auto* s = new StopState();
  return *s;
}

}  // namespace

void RequestStop() {
  StopState& s = State();
  {
    MutexLock lock(s.mu);
    s.requested = true;
  }
  // Notifying after the lock's scope ends lets woken sleepers take the mutex at once.
  s.cv.NotifyAll();
}

bool StopRequested() {
  StopState& s = State();
  MutexLock lock(s.mu);
  return s.requested;
}

bool StopAwareSleep(std::chrono::milliseconds duration) {
  StopState& s = State();
  MutexLock lock(s.mu);
  return !s.cv.WaitFor(s.mu, duration, [&]() REQUIRES(s.mu) { return s.requested; });
}

namespace testing {
void ResetStop() {
  StopState& s = State();
  MutexLock lock(s.mu);
  s.requested = false;
}
}  // namespace testing

}  // namespace agg
