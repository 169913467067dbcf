#include "common/stop.h"

#include <condition_variable>
#include <mutex>

namespace agg {
namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false;  // guarded by mu
};

StopState& State() {
  static auto* s = new StopState();
  return *s;
}

}  // namespace

void RequestStop() {
  StopState& s = State();
  {
    std::lock_guard lock(s.mu);
    s.requested = true;
  }
  s.cv.notify_all();
}

bool StopRequested() {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  return s.requested;
}

bool StopAwareSleep(std::chrono::milliseconds duration) {
  StopState& s = State();
  std::unique_lock lock(s.mu);
  return !s.cv.wait_for(lock, duration, [&] { return s.requested; });
}

namespace testing {
void ResetStop() {
  StopState& s = State();
  std::lock_guard lock(s.mu);
  s.requested = false;
}
}  // namespace testing

}  // namespace agg
