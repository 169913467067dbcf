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
constexpr std::string_view kFilesKey = "files";
constexpr std::string_view kFileIDKey = "fileid";
constexpr std::string_view kRunKeys[] = {"scannerrunid", "runid"};
// Deeper nesting than the decoders accept ends the walk.
constexpr int kMaxDepth = 1001;
// The largest copy of a payload the message loop keeps between events.
constexpr std::size_t kMaxKeptCopy = 4u << 20;

// Walks a payload once: finds its top-level volumeID and, for a file chunk, its footprint.
// Numbers come as their text, so that the run fields are compared as written.
struct LaneFinder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LaneFinder> {
  enum class Next { kNone, kVolume, kFiles, kFileID, kRun };

  explicit LaneFinder(bool chunk) : file_chunk(chunk) {}

  const bool file_chunk;
  int depth = 0;
  Next next = Next::kNone;  // what the next value is
  std::string volume;

  // The footprint. The decoder takes the last "files" member; a chunk with more than one, or
  // with anything it could read otherwise than this walk does, runs alone (`odd`).
  int files_members = 0;
  int files_depth = -1;  // the depth inside the "files" array, while the walk is in it
  int records = 0;
  bool odd = false;
  std::string run_field;  // the run member whose value comes next
  ChunkFootprint footprint;

  std::string text;  // a file ID as decoded

  bool InRecord() const { return files_depth >= 0 && depth == files_depth + 1; }

  // A string as the decoders keep it: invalid UTF-8 becomes U+FFFD, so that payloads whose IDs
  // differ only in invalid bytes, which decode to the same document, share its lane.
  static void AssignDecoded(std::string& out, std::string_view s) {
    if (internal::IsValidUTF8(s)) {
      out.assign(s);
    } else {
      out.clear();
      internal::AppendValidUTF8(out, s);
    }
  }

  // A value that is not an object or an array; `kind` tells strings, numbers and the rest
  // apart.
  bool Scalar(char kind, const char* s, rapidjson::SizeType n) {
    switch (next) {
      case Next::kVolume:
        // A null leaves the decoded field as it was; a number is no volume.
        if (kind == 's') AssignDecoded(volume, {s, n});
        break;
      case Next::kFiles:
        // No array of records: the decoder writes nothing or refuses the chunk.
        odd = true;
        break;
      case Next::kFileID:
        // A null leaves the record without an ID, and it is not written.
        if (kind == 's') {
          AssignDecoded(text, {s, n});
          footprint.files.push_back(std::hash<std::string_view>{}(text));
        } else if (kind != 'z') {
          odd = true;
        }
        break;
      case Next::kRun:
        footprint.run.append(run_field).push_back(kind);
        footprint.run.append(s, n).push_back('\n');
        break;
      case Next::kNone:
        // A record that is not an object.
        if (files_depth >= 0 && depth == files_depth) odd = true;
        break;
    }
    next = Next::kNone;
    return true;
  }
  bool Null() { return Scalar('z', "", 0); }
  bool Bool(bool b) { return Scalar('b', b ? "true" : "false", b ? 4 : 5); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Scalar('n', s, n); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Scalar('s', s, n); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    const std::string_view key(s, n);
    next = Next::kNone;
    if (depth == 1) {
      if (EqualFoldASCII(key, kVolumeIDKey)) {
        next = Next::kVolume;
      } else if (file_chunk && EqualFoldASCII(key, kFilesKey)) {
        next = Next::kFiles;
        ++files_members;
      }
    } else if (file_chunk && InRecord()) {
      if (EqualFoldASCII(key, kFileIDKey)) {
        next = Next::kFileID;
      } else if (records == 1) {
        for (std::string_view run_key : kRunKeys) {
          if (EqualFoldASCII(key, run_key)) {
            next = Next::kRun;
            run_field = run_key;
          }
        }
      }
    }
    return true;
  }
  bool Start(bool array) {
    // Deeper than the decoder reads: the event fails its decoding and writes nothing, so any
    // lane will do, and the recursive walk stops here.
    if (depth >= kMaxDepth) return false;
    if (next == Next::kFiles && array) {
      files_depth = depth + 1;
    } else if (next == Next::kFiles || next == Next::kFileID || next == Next::kRun) {
      odd = true;
    } else if (next == Next::kNone && files_depth >= 0 && depth == files_depth) {
      if (array) odd = true;  // a record that is not an object
      ++records;
    }
    next = Next::kNone;
    ++depth;
    return true;
  }
  bool End() {
    --depth;
    if (depth + 1 == files_depth) files_depth = -1;
    return true;
  }
  bool StartObject() { return Start(false); }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool StartArray() { return Start(true); }
  bool EndArray(rapidjson::SizeType) { return End(); }
};

// True when the two chunks write no file in common: one walk over both sorted lists, which
// costs less than keeping a lane's files in a hash set as its chunks start and end.
bool Disjoint(const ChunkFootprint& a, const ChunkFootprint& b) {
  auto i = a.files.begin();
  auto j = b.files.begin();
  while (i != a.files.end() && j != b.files.end()) {
    if (*i == *j) return false;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return true;
}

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
  LaneFinder finder(type == metrics::EventType::kFileInfo);
  // The walk reads a copy in place: unescaping strings where they lie is about twice as fast
  // as copying each one out, and the payload itself stays as it came for the decoder. The
  // copy's buffer is kept by the thread (the message loop), so a chunk costs no allocation.
  // Like the stream over the payload, the copy ends at its first NUL byte.
  thread_local std::string copy;
  copy.assign(payload);
  rapidjson::InsituStringStream stream(copy.data());
  rapidjson::Reader reader;
  // Recursive, which is faster than the iterative walk; the finder bounds its depth.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  const bool failed = reader.Parse<kFlags>(stream, finder).IsError();
  if (copy.capacity() > kMaxKeptCopy) std::string().swap(copy);
  if (failed) return {"vol:", false, nullptr};
  Lane lane{"vol:" + finder.volume, false, nullptr};
  if (finder.file_chunk) lane.records = static_cast<std::size_t>(finder.records);
  if (finder.file_chunk && finder.files_members == 1 && !finder.odd) {
    std::vector<std::uint64_t>& files = finder.footprint.files;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    lane.chunk = std::make_shared<const ChunkFootprint>(std::move(finder.footprint));
  }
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
      // when all of them are such chunks.
      const bool all_chunks = std::all_of(lane.started.begin(), lane.started.end(),
                                          [](const Entry& e) { return e.chunk != nullptr; });
      if (!all_chunks || next.chunk == nullptr || next.chunk->run != lane.run ||
          !std::all_of(lane.started.begin(), lane.started.end(),
                       [&next](const Entry& e) { return Disjoint(*next.chunk, *e.chunk); })) {
        return;
      }
    }
    if (next.chunk != nullptr) lane.run = next.chunk->run;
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
      lane.started.erase(done);
      --in_lanes_;
      if (lane.started.empty()) lane.run.clear();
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
