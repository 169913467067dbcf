#include "czk/log_level.h"

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "czk/internal/store_internal.h"
#include "czk/zk/client.h"

namespace agg::czk {
namespace {

struct WatchTask {
  std::shared_ptr<Channel<std::string>> changes;
  std::jthread thread;
};

// The running watch tasks. Normally one, started by the logger, living until the process ends.
struct WatchTasks {
  Mutex mu;
  std::vector<WatchTask> tasks GUARDED_BY(mu);
};

WatchTasks& Tasks() {
  static auto* t = new WatchTasks();
  return *t;
}

void FollowLogLevel(std::stop_token st, std::shared_ptr<zk::Client> client, zk::Watch watch,
                    std::shared_ptr<Channel<std::string>> changes) {
  while (!st.stop_requested()) {
    // Whatever the event (change, deletion, end of the watch), the node is read again.
    (void)watch->Receive(st);
    if (st.stop_requested()) break;
    auto next = client->GetW(kLogLevelNode);
    // A failed read ends the following for good; the logger keeps its last level.
    if (!next) break;
    if (!changes->Send(std::move(next->data))) break;
    watch = std::move(next->watch);
  }
  changes->Close();
}

}  // namespace

Result<clog::LevelWatch> GetLogLevelW() {
  auto conn = internal::Connection();
  if (!conn) return conn.error();
  auto got = conn->client->GetW(kLogLevelNode);
  if (!got) return got.error();
  auto changes = std::make_shared<Channel<std::string>>(1);
  WatchTasks& t = Tasks();
  {
    MutexLock lock(t.mu);
    t.tasks.push_back(WatchTask{
        changes, std::jthread(FollowLogLevel, conn->client, std::move(got->watch), changes)});
  }
  return clog::LevelWatch{std::move(got->data), std::move(changes)};
}

clog::LevelSource LogLevelSource() { return clog::LevelSource{GetLogLevelW, StoreNotConfigured}; }

namespace internal {

void StopLevelWatches() {
  std::vector<WatchTask> tasks;
  {
    WatchTasks& t = Tasks();
    MutexLock lock(t.mu);
    tasks.swap(t.tasks);
  }
  for (WatchTask& task : tasks) {
    task.thread.request_stop();
    task.changes->Close();  // wakes a task waiting to hand a value over
  }
  // The jthreads join as `tasks` goes.
}

}  // namespace internal
}  // namespace agg::czk
