#include "aggregation/lanes.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <utility>

#include "aggregation/documents.h"
#include "common/ascii.h"

namespace agg::aggregation {
namespace {

constexpr std::string_view kVolumeIDKey = "volumeID";

// Finds the top-level volumeID of a payload while the reader walks it; keeps nothing else.
struct VolumeIDFinder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, VolumeIDFinder> {
  int depth = 0;
  bool value_is_volume = false;  // the next value belongs to a top-level volumeID member
  std::string volume;

  bool Default() {
    value_is_volume = false;
    return true;
  }
  bool Null() {
    // A null leaves the decoded field as it was.
    value_is_volume = false;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (value_is_volume) volume.assign(s, n);
    value_is_volume = false;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    value_is_volume = depth == 1 && EqualFoldASCII({s, n}, kVolumeIDKey);
    return true;
  }
  bool StartObject() {
    value_is_volume = false;
    ++depth;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool StartArray() { return StartObject(); }
  bool EndArray(rapidjson::SizeType n) { return EndObject(n); }
};

}  // namespace

Lane LaneOf(std::string_view event_type, std::string_view payload) {
  if (event_type == kEventStatusUpdate) return {"", true};
  if (event_type != kEventVolumeSummary && event_type != kEventFileInfo &&
      event_type != kEventStatus) {
    return {"", false};
  }
  VolumeIDFinder finder;
  rapidjson::MemoryStream stream(payload.data(), payload.size());
  rapidjson::Reader reader;
  // Nested deeper than any payload should be: the decoder refuses it anyway, and the walk's
  // own stack stays small.
  if (reader.Parse<rapidjson::kParseIterativeFlag>(stream, finder).IsError()) finder.volume.clear();
  return {"vol:" + finder.volume, false};
}

class Sequencer::Runner final : public pool::Task {
 public:
  Runner(std::shared_ptr<Sequencer> sequencer, Turn turn)
      : sequencer_(std::move(sequencer)), turn_(std::move(turn)) {}

  void Execute() override {
    turn_.task->Execute();
    sequencer_->Finished(turn_.key, turn_.barrier);
  }
  std::string String() const override { return turn_.task->String(); }

 private:
  const std::shared_ptr<Sequencer> sequencer_;
  Turn turn_;
};

Sequencer::Sequencer(QueueTask queue) : queue_(std::move(queue)) {}

void Sequencer::Submit(std::shared_ptr<pool::Task> task, Lane lane,
                       std::function<void()> finished) {
  std::vector<Turn> turns;
  {
    std::lock_guard lock(mu_);
    Entry entry{std::move(task), std::move(lane.key), lane.barrier, std::move(finished)};
    if (!held_.empty() || entry.barrier) {
      held_.push_back(std::move(entry));
      MaybeStartBarrierLocked(turns);
    } else {
      std::deque<Entry>& q = lanes_[entry.key];
      q.push_back(std::move(entry));
      ++in_lanes_;
      if (q.size() == 1) turns.push_back({q.front().task, q.front().key, false});
    }
  }
  QueueAll(turns);
}

void Sequencer::MaybeStartBarrierLocked(std::vector<Turn>& turns) {
  if (barrier_running_ || in_lanes_ != 0 || held_.empty() || !held_.front().barrier) return;
  barrier_running_ = true;
  turns.push_back({held_.front().task, held_.front().key, true});
}

void Sequencer::Finished(const std::string& key, bool barrier) {
  std::function<void()> finished;
  std::vector<Turn> turns;
  {
    std::lock_guard lock(mu_);
    if (barrier) {
      if (held_.empty()) return;  // dropped meanwhile
      finished = std::move(held_.front().finished);
      held_.pop_front();
      barrier_running_ = false;
      // What waited behind the barrier goes to its lanes, up to the next barrier.
      while (!held_.empty() && !held_.front().barrier) {
        Entry entry = std::move(held_.front());
        held_.pop_front();
        std::deque<Entry>& q = lanes_[entry.key];
        q.push_back(std::move(entry));
        ++in_lanes_;
        if (q.size() == 1) turns.push_back({q.front().task, q.front().key, false});
      }
    } else {
      auto it = lanes_.find(key);
      if (it == lanes_.end() || it->second.empty()) return;  // dropped meanwhile
      finished = std::move(it->second.front().finished);
      it->second.pop_front();
      --in_lanes_;
      if (it->second.empty()) {
        lanes_.erase(it);
      } else {
        turns.push_back({it->second.front().task, key, false});
      }
    }
    MaybeStartBarrierLocked(turns);
  }
  if (finished) finished();
  QueueAll(turns);
}

void Sequencer::QueueAll(std::vector<Turn>& turns) {
  for (Turn& turn : turns) {
    if (!queue_(std::make_shared<Runner>(shared_from_this(), std::move(turn)))) {
      // The pool is stopping: nothing admitted here will run any more.
      (void)Drop();
      return;
    }
  }
}

std::size_t Sequencer::Drop() {
  std::vector<std::function<void()>> finished;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, q] : lanes_) {
      // The front of a lane is on the pool already, or running.
      waiting += q.size() - 1;
      for (Entry& e : q) finished.push_back(std::move(e.finished));
    }
    waiting += held_.size() - (barrier_running_ && !held_.empty() ? 1 : 0);
    for (Entry& e : held_) finished.push_back(std::move(e.finished));
    lanes_.clear();
    held_.clear();
    in_lanes_ = 0;
    barrier_running_ = false;
  }
  for (auto& f : finished) {
    if (f) f();
  }
  return waiting;
}

std::size_t Sequencer::size() const {
  std::lock_guard lock(mu_);
  return in_lanes_ + held_.size();
}

}  // namespace agg::aggregation
