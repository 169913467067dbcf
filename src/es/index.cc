#include "es/index.h"

#include <rapidjson/document.h>

#include "clog/clog.h"
#include "common/mutex.h"
#include "ctserr/error.h"
#include "es/internal/json.h"

namespace agg::es {
namespace {

clog::LogFields indexLog() { return clog::LogFields{"ELASTICSEARCH", "INIT"}; }

bool isNotFound(const Err& err) {
  const std::optional<int> code = UnsuccessfulStatusCode(err);
  return code && *code == 404;
}

Result<void> parseObject(std::string_view json, rapidjson::Document& doc) {
  if (auto parsed = internal::Parse(json, doc); !parsed) return parsed.error();
  if (!doc.IsObject()) return Err::Plain("cannot decode answer: not a JSON object");
  return Ok();
}

// Waits until `deadline` or a stop request; true when it is time to go on.
bool sleepUntil(std::stop_token st, std::chrono::steady_clock::time_point deadline) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  cv.WaitUntil(mu, st, deadline, [] { return false; });
  return !st.stop_requested();
}

// The polling task of a reindex run: one task poll per interval until the task completes or a
// poll fails; then the error queue and the progress queue are closed, in that order.
void pollReindex(std::stop_token st, ElasticSearch& es, std::string task_id,
                 std::chrono::milliseconds interval,
                 std::shared_ptr<Channel<ESReindexResponse>> progress,
                 std::shared_ptr<Channel<Err>> errors) {
  TaskResponse kept;
  auto next = std::chrono::steady_clock::now() + interval;
  while (sleepUntil(st, next)) {
    ESTaskGetRequest poll;
    poll.ID = task_id;
    poll.Filterpath = "completed,response";
    ExecResult answer = es.Exec(poll);
    if (!answer.ok()) {
      errors->Send(*answer.error);
      break;
    }
    if (auto decoded = DecodeTaskResponse(answer.body, kept); !decoded) {
      errors->Send(decoded.error());
      break;
    }
    if (!progress->Send(kept.Response)) break;  // the handle is gone
    if (kept.Completed) {
      // The task's result record would otherwise stay in .tasks for good.
      ESDeleteRequest cleanup;
      cleanup.Index = ".tasks";
      cleanup.DocType = "task";
      cleanup.ID = task_id;
      (void)es.Send(cleanup);
      break;
    }
    // Like a ticker that keeps one pending tick: a poll that overran its interval is followed
    // by the next one at once, and the ticks missed meanwhile are dropped.
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
  errors->Close();
  progress->Close();
}

}  // namespace

Result<Task> DecodeTask(std::string_view json) {
  rapidjson::Document doc;
  if (auto ok = parseObject(json, doc); !ok) return ok.error();
  Task task;
  std::string error;
  internal::ObjectReader(doc, "task", error).String("task", task.ID);
  if (!error.empty()) return Err::Plain(std::move(error));
  // Without an identifier the polls would ask for the list of all tasks, never complete.
  if (task.ID.empty()) return Err::Plain("reindex answer names no task");
  return task;
}

Result<void> DecodeTaskResponse(std::string_view json, TaskResponse& into) {
  rapidjson::Document doc;
  if (auto ok = parseObject(json, doc); !ok) return ok.error();
  std::string error;
  internal::ObjectReader r(doc, "task response", error);
  r.Bool("completed", into.Completed);
  if (const rapidjson::Value* response = r.Object("response")) {
    internal::ObjectReader rr(*response, "response", error);
    rr.Double("total", into.Response.Total);
    rr.Double("updated", into.Response.Updated);
    rr.Double("created", into.Response.Created);
    rr.Double("deleted", into.Response.Deleted);
  }
  if (!error.empty()) return Err::Plain(std::move(error));
  return Ok();
}

ReindexProgress::ReindexProgress()
    : progress_(std::make_shared<Channel<ESReindexResponse>>(1)),
      errors_(std::make_shared<Channel<Err>>(1)) {}

ReindexProgress::~ReindexProgress() {
  if (!poller_.joinable()) return;
  poller_.request_stop();
  // Wakes a poller waiting for room on a queue nobody reads any more.
  errors_->Close();
  progress_->Close();
  poller_.join();
}

Result<void> ElasticSearch::CheckAndCreateIndex(std::string_view index, std::string_view mapping,
                                                std::string_view typeless_mapping) {
  ESIndexExistsRequest exists;
  exists.Index = std::string(index);
  ExecResult answer = Exec(exists);
  if (answer.ok()) {
    indexLog().Debugf("Index %s already exists", index);
    return Ok();
  }
  if (!isNotFound(*answer.error)) {
    indexLog().Errorf("Failed to check if index %s exists: %v", index, *answer.error);
    return ctserr::New(ctserr::ErrESInitFailed, "Failed to check if index exists", *answer.error);
  }
  ESIndexCreateRequest create;
  create.Index = std::string(index);
  create.Mapping = std::string(mapping);
  create.TypelessMapping = std::string(typeless_mapping);
  if (ExecResult created = Exec(create); !created.ok()) {
    // Another process (or a second start of this one) may create the index between the check
    // and the creation: that index exists as asked and is left unchanged.
    if (UnsuccessfulStatusCode(*created.error) == 400 &&
        created.body.find("resource_already_exists_exception") != std::string::npos) {
      indexLog().Debugf("Index %s already exists", index);
      return Ok();
    }
    return ctserr::New(ctserr::ErrESInitFailed, "Failed to create mapping for index",
                       *created.error);
  }
  return Ok();
}

Result<void> ElasticSearch::CheckAndDeleteIndex(std::string_view index) {
  ESIndexExistsRequest exists;
  exists.Index = std::string(index);
  ExecResult answer = Exec(exists);
  if (!answer.ok()) {
    if (isNotFound(*answer.error)) {
      indexLog().Debugf("Index %s already deleted", index);
      return Ok();
    }
    indexLog().Errorf("Failed to check if index %s exists: %v", index, *answer.error);
    return ctserr::New(ctserr::ErrESInitFailed, "Failed to check if index exists", *answer.error);
  }
  ESIndexDeleteRequest del;
  del.Index = std::string(index);
  if (ExecResult deleted = Exec(del); !deleted.ok()) {
    return ctserr::New(ctserr::ErrESInitFailed, "Failed to delete index", *deleted.error);
  }
  indexLog().Debugf("Index %s deleted", index);
  return Ok();
}

ReindexProgress ElasticSearch::ReindexandSendProgress(const ESReindexRequest& request,
                                                      std::chrono::milliseconds interval) {
  ReindexProgress run;
  ESReindexRequest copy = request;
  copy.ProceedOnConflicts = true;
  copy.CreateNewOnly = true;
  copy.RunAsync = true;

  auto fail = [&run](Err err) {
    run.errors_->Send(std::move(err));
    run.errors_->Close();
    run.progress_->Close();
  };
  ExecResult answer = Exec(copy);
  if (!answer.ok()) {
    fail(*answer.error);
    return run;
  }
  Result<Task> task = DecodeTask(answer.body);
  if (!task) {
    fail(task.error());
    return run;
  }
  run.poller_ = std::jthread(pollReindex, std::ref(*this), std::move(task->ID), interval,
                             run.progress_, run.errors_);
  return run;
}

}  // namespace agg::es
