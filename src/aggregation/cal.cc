#include "aggregation/cal.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "aggregation/documents.h"
#include "aggregation/recounter.h"
#include "aggregation/worker_task.h"
#include "clog/clog.h"
#include "metrics/metrics.h"

namespace agg::aggregation {
namespace {

// What a waiting recount takes beside its event's payload, for the bound on what is held.
constexpr std::size_t kRecountHeldBytes = 512;

// Runs the recounts that are due, for a context driven by a scheduler of its own.
class RunDueRecounts final : public pool::Task {
 public:
  explicit RunDueRecounts(std::weak_ptr<Aggregator> aggregator)
      : aggregator_(std::move(aggregator)) {}
  void Execute() override {
    if (std::shared_ptr<Aggregator> alive = aggregator_.lock(); alive && alive->recounter) {
      alive->recounter->RunDue();
    }
  }
  std::string String() const override { return "{recounts due}"; }

 private:
  const std::weak_ptr<Aggregator> aggregator_;
};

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

std::int64_t HeldBound(std::string_view name, const char* env_value, std::int64_t fallback) {
  if (env_value == nullptr) return fallback;
  const std::string_view text(env_value);
  std::int64_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && parsed >= 1) {
    return parsed;
  }
  clog::LogFields{"AGGCAL", "INIT"}.Warnf(
      "Ignoring %s=%q: not a whole number of at least 1, using %d", name, text, fallback);
  return fallback;
}

Supersession RecountSupersession(const char* env_value) {
  if (env_value == nullptr) return Supersession::kLast;
  const std::string_view text(env_value);
  if (text == kRecountSupersedeLast) return Supersession::kLast;
  if (text == kRecountSupersedeVolume) return Supersession::kVolume;
  clog::LogFields{"AGGCAL", "INIT"}.Warnf("Ignoring %s=%q: neither %q nor %q, using %q",
                                          kEnvRecountSupersede, text, kRecountSupersedeLast,
                                          kRecountSupersedeVolume, kRecountSupersedeLast);
  return Supersession::kLast;
}

std::size_t HeldBytes(std::string_view key, std::string_view payload, const fileChunks* decoded) {
  std::size_t bytes = key.size() + payload.size();
  if (decoded == nullptr) return bytes;
  // The strings' own buffers, beyond what a record holds in place.
  const std::size_t in_place = std::string().capacity();
  const auto text = [in_place](const std::string& s) {
    return s.capacity() > in_place ? s.capacity() + 1 : 0;
  };
  bytes +=
      sizeof(fileChunks) + text(decoded->VolumeID) + decoded->Files.capacity() * sizeof(FileJSON);
  for (const FileJSON& f : decoded->Files) {
    bytes += text(f.FileID) + text(f.ParentID) + text(f.VolumeID) + text(f.Name) + text(f.UID) +
             text(f.UserName) + text(f.Type) + text(f.Action);
  }
  return bytes;
}

CAL::~CAL() {
  // Its thread writes through the aggregator, which may outlive this context in a task.
  if (aggregator && aggregator->recounter) (void)aggregator->recounter->Stop();
  CAL* self = this;
  contextHandle().compare_exchange_strong(self, nullptr);
}

void CAL::Stop() {
  // Events waiting to be tried again give up at once: the next run of the service delivers
  // them again.
  if (aggregator) aggregator->StopRetries();
  if (aggregator && aggregator->recounter) {
    if (const std::size_t dropped = aggregator->recounter->Stop(); dropped > 0) {
      clog::LogFields{"AGGCAL", "STOP"}.Warnf(
          "Dropped %d volume stat updates not yet run: the events that scheduled them are "
          "delivered again at the next start",
          dropped);
    }
  }
  if (sequencer) {
    // Events behind others in their lanes never reached the pool: they are dropped here, and
    // delivered again at the next start, since nothing marked them done.
    if (const std::size_t dropped = sequencer->Drop(); dropped > 0) {
      clog::LogFields{"AGGCAL", "STOP"}.Warnf(
          "Shutting down with %v events waiting in their lanes of %s: they are not marked done, "
          "and the next start delivers them again",
          dropped, kAggregatorPoolName);
    }
  }
  if (AggregatorBrokers) AggregatorBrokers->Stop();
  clog::LogFields{"AGGCAL", "STOP"}.Debugf("Aggregator Brokers Pool stopped");
}

void CAL::StoreHealthy() {
  if (gate) gate->Hold(false);
}

Result<void> CAL::HandleEvent(mq::Message message) {
  DeliveredBy by = DeliveredByConsumer(AggConsumer.load(), message.Partition, message.Offset);
  return HandleEvent(std::move(message), std::move(by.done), std::move(by.abandoned));
}

Result<void> CAL::HandleEvent(mq::Message message, MarkDone done, std::function<bool()> abandoned) {
  // The key is classified here, once: the lane, the task and the metrics take the type.
  const metrics::EventType type = metrics::EventTypeOf(message.Key);
  metrics::EventConsumed(type);
  Lane lane;
  std::optional<fileChunks> chunk;
  if (type == metrics::EventType::kFileInfo) {
    // Read once, here, where the value lies (a delivered value keeps room after its text): the
    // lane is taken from the records and the task writes them.
    if (Result<fileChunks> decoded = DecodeFileChunks(message.Value, message.Value.capacity());
        decoded) {
      chunk = std::move(decoded).value();
      lane = ChunkLane(*chunk);
    } else {
      // The task decodes it again and fails as any undecodable chunk does, in the same words.
      lane = LaneOf(type, message.Value);
    }
  } else {
    lane = LaneOf(type, message.Value);
  }
  const std::size_t bytes = HeldBytes(message.Key, message.Value, chunk ? &*chunk : nullptr);
  auto task = std::make_shared<WorkerTask>(
      aggregator, std::move(message.Value), std::move(message.Key), type, std::move(done),
      message.Offset, std::move(abandoned), message.Timestamp, std::move(chunk));
  if (sequencer) {
    if (gate) gate->Acquire(bytes);
    // A refusal by the pool is logged by the pool; the message then stays undone.
    sequencer->Submit(task, std::move(lane), [gate = gate, bytes] {
      if (gate) gate->Release(bytes);
    });
  }
  clog::LogFields{"AGGREST", "HANDLER"}.Debugf("Added %s request to aggregator pool for processing",
                                               task->eventType);
  return Ok();
}

std::unique_ptr<CAL> NewCAL() {
  CALOptions options;
  options.dead_letters = std::make_shared<mq::DeadLetters>();
  // A malformed mode never gets here: the service refuses to start with it.
  const Result<mq::ConsumerMode> mode =
      mq::ParseConsumerMode(std::getenv(std::string(mq::kEnvConsumerMode).c_str()));
  options.cross_partition_status = mode && *mode == mq::ConsumerMode::kGroup;
  return NewCAL(options);
}

std::unique_ptr<CAL> NewCAL(const CALOptions& options) {
  const std::int64_t workers =
      options.workers > 0
          ? options.workers
          : AggregatorThreads(std::getenv(std::string(kEnvAggregatorThreads).c_str()));
  auto cal = std::make_unique<CAL>();
  const bool simulated = options.run_task && options.run_at && options.clock;
  QueueTask run_task = options.run_task;
  if (!simulated) {
    pool::WorkerPoolOptions pool_options = options.pool_options;
    if (pool_options.dropped_tasks_note.empty()) {
      pool_options.dropped_tasks_note =
          "their events are not marked done, and the next start delivers them again";
    }
    cal->AggregatorBrokers = pool::NewWorkerPool(workers, pool_options);
    run_task = [brokers = cal->AggregatorBrokers.get()](std::shared_ptr<pool::Task> task) {
      return brokers->AddTask(std::move(task));
    };
  }
  cal->aggregator =
      std::make_shared<Aggregator>(options.client != nullptr ? *options.client : es::ESClient());
  cal->aggregator->clock = options.clock;
  cal->aggregator->retry = options.retry;
  cal->aggregator->cross_partition_status = options.cross_partition_status;
  if (options.retry.dead_letter_after == RetryPolicy{}.dead_letter_after) {
    cal->aggregator->retry.dead_letter_after = std::chrono::seconds(
        HeldBound(kEnvDeadLetterAfter, std::getenv(std::string(kEnvDeadLetterAfter).c_str()),
                  kDefaultDeadLetterAfterSeconds));
  }
  cal->dead_letters = options.dead_letters;
  if (cal->dead_letters) {
    cal->aggregator->dead_letter = [letters = cal->dead_letters](const DeadLetterNote& note) {
      mq::DeadLetter letter;
      letter.key = std::string(note.key);
      letter.value = std::string(note.value);
      letter.reason = std::string(note.reason);
      letter.status = note.status;
      letter.offset = note.offset;
      if (Result<void> written = letters->Write(letter); !written) {
        clog::LogFields{"AGGCAL", "DEADLETTER"}.Errorf(
            "Could not write the dead letter of the %s event at offset %d: %v", letter.key,
            letter.offset, written.error());
        return false;
      }
      return true;
    };
  }
  mq::FlowGate::Limits limits;
  limits.max_events =
      options.max_held_events > 0
          ? options.max_held_events
          : static_cast<std::size_t>(HeldBound(kEnvMaxHeldEvents,
                                               std::getenv(std::string(kEnvMaxHeldEvents).c_str()),
                                               kDefaultMaxHeldEvents));
  limits.max_bytes = options.max_held_bytes > 0
                         ? options.max_held_bytes
                         : static_cast<std::size_t>(HeldBound(
                               kEnvMaxHeldBytes, std::getenv(std::string(kEnvMaxHeldBytes).c_str()),
                               kDefaultMaxHeldBytes));
  cal->gate = std::make_shared<mq::FlowGate>(limits);
  // A write that fails in a way that may pass holds consumption until a write succeeds, so
  // that the backlog stays in Kafka while nothing can be written.
  cal->aggregator->on_write = [gate = cal->gate](bool ok) { gate->Hold(!ok); };
  // ... and no longer than some event is failing: once the last one is written, in the dead
  // letters or given up for redelivery, the hold goes with it.
  cal->aggregator->on_failures_over = [gate = cal->gate] { gate->Hold(false); };
  // A waiting recount keeps its event in flight: it counts as held until it has run.
  cal->aggregator->on_recount_pending = [gate = cal->gate](int delta, std::size_t bytes) {
    if (delta > 0) {
      gate->Acquire(kRecountHeldBytes + bytes);
    } else {
      gate->Release(kRecountHeldBytes + bytes);
    }
  };
  // Recounts run on the recounter's own thread, one at a time: their searches then never pile
  // up beside the bulk writes (each counts a whole volume), and they take no worker from the
  // events.
  Recounter::Options recounts;
  recounts.delay = options.recount_delay;
  recounts.supersession =
      options.supersession
          ? *options.supersession
          : RecountSupersession(std::getenv(std::string(kEnvRecountSupersede).c_str()));
  if (simulated) {
    recounts.wake_at = [run_at = options.run_at,
                        aggregator = std::weak_ptr<Aggregator>(cal->aggregator)](
                           std::chrono::steady_clock::time_point due) {
      (void)run_at(due, std::make_shared<RunDueRecounts>(aggregator));
    };
  }
  cal->aggregator->recounter = std::make_unique<Recounter>(*cal->aggregator, std::move(recounts));
  cal->sequencer = std::make_shared<Sequencer>(run_task);
  if (cal->AggregatorBrokers) cal->AggregatorBrokers->Do(std::string(kAggregatorPoolName));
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
