#include "aggregation/lanes.h"

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "aggregation/documents.h"
#include "aggregation/internal/json_codec.h"
#include "clog/clog.h"
#include "common/ascii.h"

namespace agg::aggregation {
namespace {

constexpr std::string_view kVolumeIDKey = "volumeID";
// Deeper nesting than the decoders accept ends the walk.
constexpr int kMaxDepth = 1001;
// The largest copy of a payload the message loop keeps between events.
constexpr std::size_t kMaxKeptCopy = 4u << 20;

// Walks a payload once to find its top-level volumeID.
struct LaneFinder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LaneFinder> {
  int depth = 0;
  bool volume_next = false;  // the next value is the volume's
  std::string volume;

  // A value that is not an object or an array.
  bool Scalar(bool is_string, const char* s, rapidjson::SizeType n) {
    // A null leaves the decoded field as it was; a number is no volume. Invalid UTF-8 becomes
    // U+FFFD, as the decoders keep it.
    if (volume_next && is_string) {
      const std::string_view text(s, n);
      if (internal::IsValidUTF8(text)) {
        volume.assign(text);
      } else {
        volume.clear();
        internal::AppendValidUTF8(volume, text);
      }
    }
    volume_next = false;
    return true;
  }
  bool Null() { return Scalar(false, "", 0); }
  bool Bool(bool) { return Scalar(false, "", 0); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar(false, s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Scalar(true, s, n); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    volume_next = depth == 1 && EqualFoldASCII({s, n}, kVolumeIDKey);
    return true;
  }
  bool Start() {
    // Deeper than the decoder reads: the event fails its decoding and writes nothing, so any
    // lane will do, and the recursive walk stops here.
    if (depth >= kMaxDepth) return false;
    volume_next = false;
    ++depth;
    return true;
  }
  bool End() {
    --depth;
    return true;
  }
  bool StartObject() { return Start(); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool StartArray() { return Start(); }
  bool EndArray(rapidjson::SizeType) { return End(); }
};

}  // namespace

Lane LaneOf(metrics::EventType type, std::string_view payload) {
  switch (type) {
    case metrics::EventType::kStatusUpdate:
      return {"", true, nullptr};
    case metrics::EventType::kOther:
      return {"", false, nullptr};
    case metrics::EventType::kVolumeSummary:
    case metrics::EventType::kFileInfo:
    case metrics::EventType::kStatus:
      break;
  }
  LaneFinder finder;
  // The walk reads a copy in place: unescaping strings where they lie is about twice as fast
  // as copying each one out, and the payload itself stays as it came for the decoder. The
  // copy's buffer is kept by the thread (the message loop), so an event costs no allocation.
  // Like the stream over the payload, the copy ends at its first NUL byte.
  thread_local std::string copy;
  copy.assign(payload);
  rapidjson::InsituStringStream stream(copy.data());
  rapidjson::Reader reader;
  // Recursive, which is faster than the iterative walk; the finder bounds its depth. Numbers
  // are left as text: none is read.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  const bool failed = reader.Parse<kFlags>(stream, finder).IsError();
  if (copy.capacity() > kMaxKeptCopy) std::string().swap(copy);
  if (failed) return {"vol:", false, nullptr};
  return {"vol:" + finder.volume, false, nullptr};
}

Lane ChunkLane(const fileChunks& chunk) {
  Lane lane{"vol:" + chunk.VolumeID, false, nullptr};
  // Without a record there is no run to compare; it writes nothing, and waits its turn.
  if (chunk.Files.empty()) return lane;
  auto footprint = std::make_shared<ChunkFootprint>();
  // The run its recount counts: the first record's, as decoded, so that chunks which schedule
  // the same recount compare equal however their payloads spell it.
  footprint->scanner_run_id = chunk.Files.front().ScannerRunID;
  footprint->run_id = chunk.Files.front().RunID;
  footprint->files.reserve(chunk.Files.size());
  for (const FileJSON& file : chunk.Files) {
    // A record without a file ID is not written.
    if (!file.FileID.empty()) {
      footprint->files.push_back(std::hash<std::string_view>{}(file.FileID));
    }
  }
  std::vector<std::uint64_t>& files = footprint->files;
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  lane.chunk = std::move(footprint);
  return lane;
}

class Sequencer::Runner final : public pool::Task {
 public:
  Runner(std::shared_ptr<Sequencer> sequencer, Turn turn)
      : sequencer_(std::move(sequencer)), turn_(std::move(turn)) {}

  void Execute() override {
    try {
      turn_.task->Execute();
    } catch (const std::exception& e) {
      // The tasks handle their own failures; one that escapes anyway must not stop the lane.
      clog::LogFields{"AGGREST", "HANDLER"}.Errorf("A task threw: %s; task: %s", e.what(),
                                                   turn_.task->String().substr(0, 4096));
    } catch (...) {
      clog::LogFields{"AGGREST", "HANDLER"}.Errorf("A task threw; task: %s",
                                                   turn_.task->String().substr(0, 4096));
    }
    sequencer_->Finished(turn_.key, turn_.barrier, turn_.id);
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
    MutexLock lock(mu_);
    Entry entry{std::move(task), std::move(lane.key), lane.barrier, std::move(lane.chunk),
                std::move(finished)};
    if (!held_.empty() || entry.barrier) {
      held_.push_back(std::move(entry));
      MaybeStartBarrierLocked(turns);
    } else {
      EnterLaneLocked(std::move(entry), turns);
    }
  }
  QueueAll(turns);
}

void Sequencer::EnterLaneLocked(Entry entry, std::vector<Turn>& turns) {
  LaneState& lane = lanes_[entry.key];
  lane.waiting.push_back(std::move(entry));
  ++in_lanes_;
  StartWaitingLocked(lane, turns);
}

void Sequencer::StartWaitingLocked(LaneState& lane, std::vector<Turn>& turns) {
  while (!lane.waiting.empty()) {
    Entry& next = lane.waiting.front();
    if (!lane.started.empty()) {
      // Beside others only a chunk of their run that writes none of their files, and only
      // when all of them are such chunks (one that runs alone runs by itself, so the first
      // started entry tells).
      if (lane.started[0].chunk == nullptr || next.chunk == nullptr ||
          !next.chunk->SameRun(*lane.started[0].chunk) ||
          std::any_of(next.chunk->files.begin(), next.chunk->files.end(),
                      [&lane](std::uint64_t file) { return lane.files.Contains(file); })) {
        return;
      }
    }
    if (next.chunk != nullptr) {
      for (const std::uint64_t file : next.chunk->files) lane.files.Insert(file);
    }
    next.id = ++next_id_;
    turns.push_back({next.task, next.key, false, next.id});
    lane.started.push_back(std::move(next));
    lane.waiting.pop_front();
  }
}

void Sequencer::MaybeStartBarrierLocked(std::vector<Turn>& turns) {
  if (barrier_running_ || in_lanes_ != 0 || held_.empty() || !held_.front().barrier) return;
  barrier_running_ = true;
  turns.push_back({held_.front().task, held_.front().key, true, 0});
}

void Sequencer::Finished(const std::string& key, bool barrier, std::uint64_t id) {
  std::function<void()> finished;
  std::vector<Turn> turns;
  {
    MutexLock lock(mu_);
    if (barrier) {
      if (held_.empty()) return;  // dropped meanwhile
      finished = std::move(held_.front().finished);
      held_.pop_front();
      barrier_running_ = false;
      // What waited behind the barrier goes to its lanes, up to the next barrier.
      while (!held_.empty() && !held_.front().barrier) {
        Entry entry = std::move(held_.front());
        held_.pop_front();
        EnterLaneLocked(std::move(entry), turns);
      }
    } else {
      auto it = lanes_.find(key);
      if (it == lanes_.end()) return;  // dropped meanwhile
      LaneState& lane = it->second;
      auto done = std::find_if(lane.started.begin(), lane.started.end(),
                               [id](const Entry& e) { return e.id == id; });
      if (done == lane.started.end()) return;  // dropped meanwhile
      finished = std::move(done->finished);
      if (done->chunk != nullptr) {
        for (const std::uint64_t file : done->chunk->files) lane.files.Erase(file);
      }
      lane.started.erase(done);
      --in_lanes_;
      StartWaitingLocked(lane, turns);
      if (lane.started.empty() && lane.waiting.empty()) lanes_.erase(it);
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
    MutexLock lock(mu_);
    for (auto& [key, lane] : lanes_) {
      // Those that started are on the pool already, or running.
      waiting += lane.waiting.size();
      for (Entry& e : lane.started) finished.push_back(std::move(e.finished));
      for (Entry& e : lane.waiting) finished.push_back(std::move(e.finished));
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
  MutexLock lock(mu_);
  return in_lanes_ + held_.size();
}

}  // namespace agg::aggregation
