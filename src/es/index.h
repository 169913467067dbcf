#pragma once

// Index management and reindexing: the records of a reindex run and the handle through which
// its caller reads progress. The operations themselves are members of ElasticSearch
// (CheckAndCreateIndex, CheckAndDeleteIndex, ReindexandSendProgress in client.h).

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/channel.h"
#include "ctserr/result.h"
#include "es/client.h"
#include "es/requests.h"

namespace agg::es {

// The answer to an asynchronous reindex: the background task's identifier.
struct Task {
  std::string ID;  // "task"
};

// Counts of a reindex run so far.
struct ESReindexResponse {
  double Total = 0;    // "total"
  double Updated = 0;  // "updated"
  double Created = 0;  // "created"
  double Deleted = 0;  // "deleted"
};

// One poll of the task ("completed" and "response").
struct TaskResponse {
  bool Completed = false;
  ESReindexResponse Response;
};

// Decoders; each fails on text that is not a JSON object or a member of the wrong type.
Result<Task> DecodeTask(std::string_view json);
// Decodes into `into`, so that members missing from this answer keep earlier values.
Result<void> DecodeTaskResponse(std::string_view json, TaskResponse& into);

// A running reindex. Read progress() until it is closed, then errors(): one error when the run
// failed, nothing when it completed. Both queues hold at most one value. Destroying the handle
// stops the polling task (after any request in flight) and closes both queues. Move-only.
class ReindexProgress {
 public:
  ReindexProgress();
  ReindexProgress(ReindexProgress&&) noexcept = default;
  ReindexProgress& operator=(ReindexProgress&&) = delete;
  ~ReindexProgress();

  Channel<ESReindexResponse>& progress() { return *progress_; }
  Channel<Err>& errors() { return *errors_; }

 private:
  friend class ElasticSearch;

  std::shared_ptr<Channel<ESReindexResponse>> progress_;
  std::shared_ptr<Channel<Err>> errors_;
  // Last: stopped and joined before the queues it writes go.
  std::jthread poller_;
};

}  // namespace agg::es
