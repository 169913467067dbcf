/*
 * Builds a reproducible event stream from a seed. Generator keeps one Volume per simulated volume
 * and, event by event, either moves a randomly picked volume through its run (start, chunks,
 * summaries, statuses, close) or emits a poison event. Every random choice goes through Rng, and
 * timestamps come from the count of events emitted, so the output depends only on the seed and
 * options. Chunk and Record share a marker-and-patch step that puts unsigned values above 2^31
 * into the JSON text. ExpectedOf replays the events into a Model to get what the store should end
 * up holding.
 */
#include "sim/generator.h"

#include <random>
#include <string>
#include <utility>

#include "aggregation/documents.h"

namespace agg::sim {
namespace {

namespace ag = agg::aggregation;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // In [0, n); the slight bias of the modulo does not matter here.
  std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : engine_() % n; }
  // True for draws 0..chance-1 out of 0..999, e.g. PerMille(300) holds on 30% of calls.
  bool PerMille(std::uint64_t chance) { return Below(1000) < chance; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    // Below(size) keeps the index inside a non-empty vector, with each item equally likely.
    return items[Below(items.size())];
  }

 private:
  std::mt19937_64 engine_;
};

// Kept so that later records can update, rename or delete the same file with the same ID and
// directory flag.
struct File {
  std::string id;
  bool dir = false;
};

struct Volume {
  std::string id;  // as the scanner sends it, without prefix
  std::string server;
  std::string name;
  std::string pool;
  std::string agent;
  std::uint32_t next_run_id = 1;
  // Stays 0 until a full (non-incremental) run finishes; Record copies it into the records of
  // incremental runs.
  std::uint32_t last_full_run_id = 0;
  bool active = false;
  bool incremental = false;
  // Taken from the generator-wide next_scanner_run_, so it is unique across volumes, while run_id
  // counts per volume.
  std::uint32_t scanner_run = 0;
  std::uint32_t run_id = 0;
  // Never reset, so chunk numbers keep rising across all of the volume's runs.
  std::int64_t chunk_no = 0;
  int next_file = 0;
  std::vector<File> files;
  std::string file_prefix;  // of new file IDs; the volume ID when empty
};

class Generator {
 public:
  Generator(std::uint64_t seed, const GeneratorOptions& options) : rng_(seed), options_(options) {
    // There is at least one volume even when the options ask for none. With i % 2 and i % 3,
    // volumes share two servers, three pools and two agents; e.g. volume 3 is on server-1, pool-0,
    // agent-1.
    for (int i = 0; i < std::max(1, options.volumes); ++i) {
      Volume v;
      v.id = "v" + std::to_string(i);
      v.server = "server-" + std::to_string(i % 2);
      v.name = "volume-" + std::to_string(i);
      v.pool = "pool-" + std::to_string(i % 3);
      v.agent = "agent-" + std::to_string(i % 2);
      volumes_.push_back(std::move(v));
    }
  }

  std::vector<SimEvent> Run() {
    // Step can emit two events (a completed status plus a summary), so the stream may overshoot.
    // E.g. with events = 200 and 199 already emitted, it can reach 201, and the resize cuts it
    // back to 200.
    while (static_cast<int>(out_.size()) < options_.events) {
      if (options_.poison_per_mille > 0 && rng_.PerMille(options_.poison_per_mille)) {
        Poisoned();
      } else {
        Step(volumes_[rng_.Below(volumes_.size())]);
      }
    }
    out_.resize(static_cast<std::size_t>(options_.events));
    return std::move(out_);
  }

 private:
  void Emit(std::string_view key, std::string value, Poison poison = Poison::kNone) {
    SimEvent e;
    e.event.key = std::string(key);
    e.event.value = std::move(value);
    // The offset is the event's position in the stream, so offsets run 0, 1, 2... with no gaps.
    e.event.offset = static_cast<std::int64_t>(out_.size());
    e.poison = poison;
    out_.push_back(std::move(e));
  }

  // Synthetic time: 7 seconds per emitted event from a fixed base, e.g. 1,700,000,021 after three
  // events. No clock is read.
  std::int64_t Now() { return 1'700'000'000 + static_cast<std::int64_t>(out_.size()) * 7; }

  // An inactive volume only starts a run. Otherwise a draw r in 0..99 picks the event: below 55 a
  // file chunk, 55..64 a summary, 65..71 a running or queued status, 72..89 a completed status
  // (30% of the time followed by a summary) that closes the run, and 90..99 a failed or stopped
  // status update that also closes it.
  void Step(Volume& v) {
    if (!v.active) {
      Start(v);
      return;
    }
    const std::uint64_t r = rng_.Below(100);
    if (r < 55) {
      Emit(ag::kEventFileInfo, Chunk(v, nullptr));
    } else if (r < 65) {
      Emit(ag::kEventVolumeSummary, Summary(v));
    } else if (r < 72) {
      Emit(ag::kEventStatus, Status(v, rng_.PerMille(500) ? "running" : "queued"));
    } else if (r < 90) {
      Emit(ag::kEventStatus, Status(v, "completed"));
      if (rng_.PerMille(300)) Emit(ag::kEventVolumeSummary, Summary(v));
      Finish(v);
    } else {
      ag::VolumeScanStatusUpdate update;
      // Now and then one of the other agent, which closes nothing of this run.
      update.AgentName = rng_.PerMille(850) ? v.agent : v.agent + "-other";
      update.ScannerRunID = v.scanner_run;
      update.EndTime = Now();
      update.Status = rng_.PerMille(500) ? "failed" : "stopped";
      update.Description = "closed by the scanner at event " + std::to_string(out_.size());
      Emit(ag::kEventStatusUpdate, ag::Encode(update));
      Finish(v);
    }
  }

  void Start(Volume& v) {
    v.active = true;
    // The first run is incremental now and then: its recounts find no full run.
    v.incremental = v.last_full_run_id != 0 ? rng_.PerMille(400) : rng_.PerMille(100);
    // Run IDs advance only when a run starts, so each run of a volume has its own ID. The run
    // opens with a running status 60% of the time and with a summary otherwise.
    v.run_id = v.next_run_id++;
    v.scanner_run = next_scanner_run_++;
    if (rng_.PerMille(600)) {
      Emit(ag::kEventStatus, Status(v, "running"));
    } else {
      Emit(ag::kEventVolumeSummary, Summary(v));
    }
  }

  void Finish(Volume& v) {
    v.active = false;
    // Only a full run becomes the base that later incremental runs name as their last full run.
    if (!v.incremental) v.last_full_run_id = v.run_id;
  }

  std::string Summary(const Volume& v) {
    ag::volumeInfo s;
    s.ID = v.id;
    s.FileID = "root-" + v.id;
    s.ServerName = v.server;
    s.Name = v.name;
    s.PoolName = v.pool;
    s.Files = rng_.Below(50);
    s.Size = rng_.Below(1'000'000);
    s.NotInUseSize = rng_.Below(1000);
    s.UsedSize = rng_.Below(1'000'000);
    s.LastScannedTime = Now();
    s.IsIncr = v.incremental;
    s.ScannerRunID = v.scanner_run;
    s.RunID = v.run_id;
    return ag::Encode(s);
  }

  std::string Status(const Volume& v, std::string status) {
    ag::ScannerStatus s;
    s.AgentName = v.agent;
    s.VolumeID = v.id;
    s.VolumeName = v.name;
    s.LastScannedTime = Now();
    s.RunID = v.run_id;
    s.ScannerRunID = v.scanner_run;
    s.StartTime = Now() - 100;
    s.EndTime = status == "completed" ? Now() : 0;
    s.Status = std::move(status);
    s.Description = "scan " + s.Status;
    return ag::Encode(s);
  }

  // A chunk of 1..20 records of `v`'s current run; `poison`, when given, adds one bad record.
  std::string Chunk(Volume& v, const Poison* poison) {
    ag::fileChunks chunk;
    chunk.VolumeID = v.id;
    chunk.ChunkNo = v.chunk_no++;
    const int n = 1 + static_cast<int>(rng_.Below(20));
    // Values above 2^31 for the unsigned 32-bit members: the encoder would write them signed
    // (as the index stores them), so a marker stands in and is replaced in the text.
    std::vector<std::pair<std::string, std::string>> patches;
    // Returns a marker that fits in signed 32 bits and differs on each call (1,900,000,000 plus
    // the patch count), and records the text to swap in. E.g. a first call big("gid",
    // 3,000,000,000) returns 1,900,000,000, and "gid":1900000000 in the encoded text later becomes
    // "gid":3000000000.
    auto big = [&](std::string_view key, std::uint64_t value) {
      const auto marker = static_cast<std::uint32_t>(1'900'000'000 + patches.size());
      patches.emplace_back("\"" + std::string(key) + "\":" + std::to_string(marker),
                           "\"" + std::string(key) + "\":" + std::to_string(value));
      return marker;
    };
    for (int i = 0; i < n; ++i) chunk.Files.push_back(Record(v, big));
    if (poison != nullptr) {
      ag::FileJSON bad = Record(v, big);
      if (*poison == Poison::kLongFileID) {
        bad.FileID = v.id + "-" + std::string(600, 'L');
        bad.Action = "Create";
      } else {
        bad.GID = big("gid", (std::uint64_t{1} << 32) + 1 + rng_.Below(1000));
      }
      // Below(n + 1) gives 0..n, so the bad record can land first, last or anywhere between the
      // good ones.
      chunk.Files.insert(chunk.Files.begin() + static_cast<std::ptrdiff_t>(rng_.Below(n + 1)),
                         std::move(bad));
    }
    std::string text = ag::Encode(chunk);
    // Every marker in a chunk is distinct, so the first match found is the one written for that
    // value.
    for (const auto& [from, to] : patches) {
      if (const std::size_t at = text.find(from); at != std::string::npos) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }

  template <typename Big>
  ag::FileJSON Record(Volume& v, Big& big) {
    ag::FileJSON f;
    f.VolumeID = v.id;
    f.ScannerRunID = v.scanner_run;
    f.RunID = v.run_id;
    // Incremental records name the volume's last full run. Full-run records name their own run
    // half the time and 0 otherwise.
    f.LastFullRunID = v.incremental ? v.last_full_run_id : (rng_.PerMille(500) ? v.run_id : 0);
    const std::uint64_t r = rng_.Below(1000);
    // The draw r splits 0..999 into a new file below 400 (or whenever the volume has no files
    // yet), an update (80%) or rename for 400..699, a delete for 700..869, and a repeated create
    // of an existing file above that.
    if (v.files.empty() || r < 400) {
      File file{
          (v.file_prefix.empty() ? v.id : v.file_prefix) + "-f" + std::to_string(v.next_file++),
          rng_.PerMille(100)};
      v.files.push_back(file);
      f.FileID = file.id;
      f.IsDir = file.dir;
      f.Action = "Create";
    } else {
      const std::size_t at = rng_.Below(v.files.size());
      const File file = v.files[at];
      f.FileID = file.id;
      f.IsDir = file.dir;
      if (r < 700) {
        f.Action = rng_.PerMille(800) ? "Update" : "Rename";
      } else if (r < 870) {
        f.Action = "Delete";
        // Only half of the deletes drop the file from the list, so a deleted file can still be
        // named by later records.
        if (rng_.PerMille(500)) v.files.erase(v.files.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        f.Action = "Create";  // again: the stored document is kept
      }
    }
    if (rng_.PerMille(30)) f.FileID.clear();  // skipped by the service
    f.ParentID = v.id + "-root";
    f.Name = f.FileID.empty() ? "nameless" : "name-" + f.FileID;
    f.DeviceID = 64 + rng_.Below(4);
    f.Inode = 1000 + rng_.Below(1'000'000);
    f.NumLink = 1 + rng_.Below(3);
    f.Mode = rng_.PerMille(50) ? big("filemode", 0x80000000u + rng_.Below(0x7fffffff))
                               : static_cast<std::uint32_t>(0100644);
    f.UID = std::to_string(rng_.Below(2000));
    f.UserName = "user" + f.UID;
    f.GID = rng_.PerMille(50) ? big("gid", 0x80000000u + rng_.Below(0x7fffffff))
                              : static_cast<std::uint32_t>(rng_.Below(2000));
    // Sizes of 0 are left out of the document, so an update then keeps the stored size.
    f.Size = rng_.PerMille(100) ? 0 : static_cast<std::int64_t>(rng_.Below(10'000'000));
    f.BlockSize = 4096;
    // Counts 512-byte blocks, e.g. a size of 1,000,000 gives 1953.
    f.Blocks = f.Size / 512;
    f.Type = f.IsDir ? "directory" : "regular";
    f.AccessTime = Now();
    f.ModifiedTime = Now() - 50;
    f.CTime = Now() - 60;
    f.EFLID = {static_cast<std::int64_t>(rng_.Below(1000)),
               static_cast<std::int64_t>(rng_.Below(4'000'000'000)), rng_.PerMille(100) ? -1 : 0};
    return f;
  }

  void Poisoned() {
    // Below(4) + 1 maps onto the four poison kinds declared after kNone, in declaration order, so
    // kNone is never drawn.
    const auto kind = static_cast<Poison>(1 + rng_.Below(4));
    Volume& v = volumes_[rng_.Below(volumes_.size())];
    switch (kind) {
      case Poison::kLongFileID:
      case Poison::kGidTooLarge: {
        // A chunk of a run that never started: its recount would find a summary that the
        // stream does not hold, so a dead-lettered chunk cannot leave a trace elsewhere.
        Volume ghost = v;
        // The copy takes a fresh scanner run and a file prefix such as v0-ghost117, so its file
        // IDs collide with no real file. v itself is left unchanged, its chunk counter included.
        ghost.scanner_run = next_scanner_run_++;
        ghost.files.clear();
        ghost.next_file = 0;
        ghost.id = v.id;
        ghost.file_prefix = v.id + "-ghost" + std::to_string(ghost.scanner_run);
        Emit(ag::kEventFileInfo, Chunk(ghost, &kind), kind);
        return;
      }
      case Poison::kUndecodable: {
        // Each payload is malformed for its key: files that is not a list, truncated JSON, an
        // array instead of an object, and a string for the scanner run ID.
        static const std::vector<std::pair<std::string_view, std::string>> kBad = {
            {ag::kEventFileInfo, R"({"volumeID":"v0","files":"not a list"})"},
            {ag::kEventVolumeSummary, R"({"volumeID":)"},
            {ag::kEventStatus, "[]"},
            {ag::kEventStatusUpdate, R"({"scannerrunid":"seven"})"},
        };
        const auto& [key, value] = rng_.Pick(kBad);
        Emit(key, value, kind);
        return;
      }
      case Poison::kLongVolumeID: {
        Volume huge = v;
        // 9,000 characters, far beyond the 512 bytes the store accepts in a document ID.
        huge.id = std::string(9000, 'V');
        Emit(ag::kEventStatus, Status(huge, "running"), kind);
        return;
      }
      case Poison::kNone:
        break;
    }
  }

  Rng rng_;
  const GeneratorOptions options_;
  std::vector<Volume> volumes_;
  // Starts at 100 and is shared by all volumes and ghost runs, so every scanner run ID in a stream
  // is distinct.
  std::uint32_t next_scanner_run_ = 100;
  std::vector<SimEvent> out_;
};

}  // namespace

std::string_view PoisonName(Poison poison) {
  switch (poison) {
    case Poison::kNone:
      return "none";
    case Poison::kLongFileID:
      return "long_file_id";
    case Poison::kGidTooLarge:
      return "gid_too_large";
    case Poison::kUndecodable:
      return "undecodable";
    case Poison::kLongVolumeID:
      return "long_volume_id";
  }
  // Reached only for a value outside the declared enumerators.
  return "unknown";
}

std::vector<SimEvent> GenerateEvents(std::uint64_t seed, const GeneratorOptions& options) {
  return Generator(seed, options).Run();
}

// Poison events leave no trace in the model. The one exception is a long-file-ID chunk when the
// service writes its other records: it is applied with the model skipping overlong IDs, and the
// skip is turned off again right after that event.
Expectation ExpectedOf(const std::vector<SimEvent>& events, bool long_id_chunks_written) {
  Model model;
  for (const SimEvent& e : events) {
    if (e.poison == Poison::kNone) {
      model.Apply(e.event);
    } else if (e.poison == Poison::kLongFileID && long_id_chunks_written) {
      model.SkipOverlongFileIDs(true);
      model.Apply(e.event);
      model.SkipOverlongFileIDs(false);
    }
  }
  return model.Expected();
}

}  // namespace agg::sim
