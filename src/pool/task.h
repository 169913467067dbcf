#pragma once

// The unit of work a WorkerPool runs.
//
// A task reports its own failures (it logs them): the pool learns nothing about the outcome
// of Execute and goes on with the next task. Tasks travel through the pool as
// std::shared_ptr<Task>: the submitter makes the task, the pool holds a reference until a
// worker has executed it, and the object lives as long as any holder needs it.
//
// Execute runs on one of the pool's worker threads, once. String() may be called from any
// thread (the pool's log lines use it), also while Execute runs, so it must only read state
// that is safe to read concurrently.

#include <string>

namespace agg::pool {

class Task {
 public:
  virtual ~Task() = default;

  // Does the work. Must not throw: errors are handled, or logged, inside the task.
  virtual void Execute() = 0;

  // A short text that identifies the task in log lines. The default is the task's type name.
  virtual std::string String() const;

 protected:
  Task() = default;
  Task(const Task&) = default;
  Task& operator=(const Task&) = default;
};

}  // namespace agg::pool
