#include "aggregation/cal.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "aggregation/worker_task.h"
#include "clog/clog.h"

namespace agg::aggregation {
namespace {

// The process's aggregator context. Written by NewCAL and ~CAL, read by every HandleEvent.
std::atomic<CAL*>& contextHandle() {
  static std::atomic<CAL*> handle{nullptr};
  return handle;
}

}  // namespace

std::int64_t AggregatorThreads(const char* env_value) {
  std::int64_t count = kDefaultAggregatorThreads;
  if (env_value != nullptr) {
    std::string_view text(env_value);
    // A leading "+" is a valid sign in the integer syntax; from_chars accepts only "-".
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    std::int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) count = parsed;
  }
  return count < 1 ? 1 : count;
}

CAL::~CAL() {
  CAL* self = this;
  contextHandle().compare_exchange_strong(self, nullptr);
}

void CAL::Stop() {
  if (AggregatorBrokers) AggregatorBrokers->Stop();
  clog::LogFields{"AGGCAL", "STOP"}.Debugf("Aggregator Brokers Pool stopped");
}

Result<void> CAL::HandleEvent(mq::Message message) {
  std::shared_ptr<WorkerTask> task =
      ConstructAggTask(aggregator, std::move(message.Value), std::move(message.Key),
                       AggConsumer.load(), message.Offset);
  if (AggregatorBrokers) {
    // A refusal is logged by the pool; the message then stays undone.
    (void)AggregatorBrokers->AddTask(task);
  }
  clog::LogFields{"AGGREST", "HANDLER"}.Debugf("Added %s request to aggregator pool for processing",
                                               task->eventType);
  return Ok();
}

std::unique_ptr<CAL> NewCAL() { return NewCAL(CALOptions{}); }

std::unique_ptr<CAL> NewCAL(const CALOptions& options) {
  const std::int64_t workers =
      options.workers > 0
          ? options.workers
          : AggregatorThreads(std::getenv(std::string(kEnvAggregatorThreads).c_str()));
  auto cal = std::make_unique<CAL>();
  cal->AggregatorBrokers = pool::NewWorkerPool(workers, options.pool_options);
  pool::WorkerPool* brokers = cal->AggregatorBrokers.get();
  cal->aggregator = std::make_shared<Aggregator>(
      options.client != nullptr ? *options.client : es::ESClient(),
      [brokers](std::shared_ptr<pool::Task> task) { return brokers->AddTask(std::move(task)); },
      options.recount_delay);
  brokers->Do(std::string(kAggregatorPoolName));
  clog::LogFields{"AGGCAL", "INIT"}.Debugf("Aggregator Pool Inited with workers=%v\n", workers);
  contextHandle().store(cal.get());
  return cal;
}

CAL* AggregatorContext() { return contextHandle().load(); }

Result<void> HandleEvent(mq::Message message) {
  CAL* context = AggregatorContext();
  if (context == nullptr) {
    clog::LogFields{"AGGREST", "HANDLER"}.Errorf(
        "No aggregator context: %s request at offset %d is left for redelivery", message.Key,
        message.Offset);
    return Ok();
  }
  return context->HandleEvent(std::move(message));
}

}  // namespace agg::aggregation
