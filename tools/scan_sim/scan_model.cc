/*
 * Generates a deterministic simulated full scan as a stream of keyed JSON events. For each volume,
 * GenerateScan walks its tree twice with identically seeded TreeWalkers, first to total the
 * summary and then to emit fileInfo chunks, and brackets those chunks with summary and status
 * events; one statusUpdate closes the run. Every random choice comes from Rng instances seeded
 * through Mix from the options' seed and the volume index, so equal options give byte-identical
 * output. CountScan predicts the counts GenerateScan produces.
 */
#include "scan_model.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace agg::scansim {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// File mode bits as the scanner agents report them: the permission bits plus type flags in the
// high bits (directory = bit 31, symlink = bit 27, setuid = bit 23). Directories therefore carry
// modes above 2^31; the payload sends the mode as an unsigned decimal number.
constexpr uint32_t kModeDir = 1u << 31;
constexpr uint32_t kModeSymlink = 1u << 27;
constexpr uint32_t kModeSetuid = 1u << 23;

constexpr int64_t kDay = 86400;

// SplitMix64: derives independent, well-mixed seeds for the per-volume streams.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A small deterministic generator (xorshift64*). The standard distributions are left alone on
// purpose: their output differs between standard libraries, and the same seed must give the
// same scan everywhere.
class Rng {
 public:
  // OR-ing in 1 keeps the state nonzero; from a zero state the xorshift steps in Next would stay
  // at zero forever.
  explicit Rng(uint64_t seed) : state_(Mix(seed) | 1) {}

  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545f4914f6cdd1dULL;
  }
  // Uniform in [0, n); n > 0. The modulo bias is far below anything a test could notice.
  uint64_t Below(uint64_t n) { return Next() % n; }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // True with probability p: p <= 0 never and p >= 1 always, since Unit lies in [0, 1).
  bool Chance(double p) { return Unit() < p; }
  template <typename T, size_t N>
  const T& Pick(const std::array<T, N>& items) {
    // Below(N) gives each element equal weight, so an element listed twice doubles its odds, as
    // 0644 does in kFilePerms.
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

struct User {
  const char* uid;
  const char* name;
  uint32_t gid;
};
constexpr std::array<User, 6> kUsers = {{{"0", "root", 0},
                                         {"1000", "alice", 1000},
                                         {"1001", "bob", 1001},
                                         {"1002", "carol", 1002},
                                         {"2001", "build", 2000},
                                         {"65534", "nobody", 65534}}};
constexpr std::array<const char*, 12> kWords = {"report", "data",    "build",   "image",
                                                "notes",  "archive", "backup",  "render",
                                                "config", "index",   "invoice", "model"};
constexpr std::array<const char*, 9> kExtensions = {".txt",    ".csv",  ".bin", ".jpg", ".log",
                                                    ".tar.gz", ".json", ".pdf", ".so"};
constexpr std::array<const char*, 8> kShares = {"projects", "home",    "scratch",  "builds",
                                                "media",    "finance", "research", "backup"};
constexpr std::array<uint32_t, 4> kFilePerms = {0644, 0644, 0600, 0664};

// One file record of a "fileInfo" chunk. Members that are zero (empty, 0, false) are left out
// of the payload, as the agents do; efl_id is always written.
struct FileRecord {
  std::array<int64_t, 3> efl_id{};
  std::string file_id;
  std::string parent_id;
  std::string volume_id;
  uint32_t last_full_run_id = 0;
  uint32_t scanner_run_id = 0;
  uint32_t run_id = 0;
  std::string name;
  bool is_dir = false;
  uint64_t device_id = 0;
  uint64_t inode = 0;
  uint64_t num_link = 0;
  uint32_t mode = 0;
  std::string uid;
  std::string user_name;
  uint32_t gid = 0;
  uint64_t rdevice_id = 0;
  int64_t size = 0;
  int64_t block_size = 0;
  int64_t blocks = 0;
  std::string type;
  int64_t access_time = 0;
  int64_t modified_time = 0;
  int64_t change_time = 0;
  std::string action;
};

void WriteString(JsonWriter& w, const char* key, const std::string& value) {
  // Empty strings are left out of the object, like zeros in WriteUint and WriteInt, so a reader
  // must take a missing member as its zero value.
  if (value.empty()) return;
  w.Key(key);
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}
void WriteUint(JsonWriter& w, const char* key, uint64_t value) {
  if (value == 0) return;
  w.Key(key);
  w.Uint64(value);
}
void WriteInt(JsonWriter& w, const char* key, int64_t value) {
  if (value == 0) return;
  w.Key(key);
  w.Int64(value);
}

void WriteFileRecord(JsonWriter& w, const FileRecord& r) {
  w.StartObject();
  w.Key("efl_id");
  w.StartArray();
  for (int64_t n : r.efl_id) w.Int64(n);
  w.EndArray();
  WriteString(w, "fileid", r.file_id);
  WriteString(w, "parentid", r.parent_id);
  WriteString(w, "volid", r.volume_id);
  WriteUint(w, "lastfullrunid", r.last_full_run_id);
  WriteUint(w, "scannerrunid", r.scanner_run_id);
  WriteUint(w, "runid", r.run_id);
  WriteString(w, "fileName", r.name);
  if (r.is_dir) {
    w.Key("isDir");
    w.Bool(true);
  }
  WriteUint(w, "dev", r.device_id);
  WriteUint(w, "inode", r.inode);
  WriteUint(w, "num_link", r.num_link);
  WriteUint(w, "filemode", r.mode);
  WriteString(w, "uid", r.uid);
  WriteString(w, "user_name", r.user_name);
  WriteUint(w, "gid", r.gid);
  WriteUint(w, "rdev", r.rdevice_id);
  WriteInt(w, "size", r.size);
  WriteInt(w, "blksize", r.block_size);
  WriteInt(w, "blocks", r.blocks);
  WriteString(w, "fileType", r.type);
  WriteInt(w, "accessTime", r.access_time);
  WriteInt(w, "modifiedTime", r.modified_time);
  WriteInt(w, "ctime", r.change_time);
  WriteString(w, "action", r.action);
  w.EndObject();
}

std::string Hex(uint64_t value, int digits) {
  char buf[17];
  // Zero-padded lower-case hex of at least `digits` digits; buf holds the 16 digits of any
  // uint64_t plus the terminator.
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(value));
  return buf;
}

// The fixed description of one volume: who holds it, when its scan runs.
struct Volume {
  int index = 0;
  std::string id;
  std::string name;
  std::string server;
  std::string pool;
  uint64_t device_id = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
};

Volume MakeVolume(const ScanOptions& o, int index, int64_t start_time) {
  // Seeded from the options' seed and the volume index only, so a volume's identity does not
  // depend on other volumes or on start_time.
  Rng rng(Mix(o.seed) ^ Mix(0x766f6c00ULL + static_cast<uint64_t>(index)));
  Volume v;
  v.index = index;
  // A random (version 4 style) UUID, as agents identify volumes.
  uint64_t a = rng.Next(), b = rng.Next();
  // The third group is the digit 4 followed by 12 random bits; the fourth sets bit 15 and keeps 14
  // random bits, so its first hex digit is 8, 9, a or b.
  v.id = Hex(a >> 32, 8) + "-" + Hex((a >> 16) & 0xffff, 4) + "-4" + Hex(a & 0xfff, 3) + "-" +
         Hex(0x8000 | ((b >> 48) & 0x3fff), 4) + "-" + Hex(b & 0xffffffffffffULL, 12);
  v.name = std::string("/export/") + rng.Pick(kShares) + std::to_string(index + 1);
  v.server = "fs" + std::to_string(1 + rng.Below(4)) + ".lab.example";
  v.pool = std::string("pool-") + static_cast<char>('a' + rng.Below(3));
  v.device_id = 2049 + static_cast<uint64_t>(index);
  // end_time adds 20 to 59 seconds plus files_per_volume / 250: 10000 files and Below(40) = 7 give
  // start_time + 67.
  v.start_time = start_time;
  // Roughly 250 records a second plus a fixed cost for walking the volume.
  v.end_time = start_time + 20 + static_cast<int64_t>(rng.Below(40)) + o.files_per_volume / 250;
  return v;
}

// Walks a made-up directory tree of one volume: the root directory first, then files and
// directories below the directories seen so far, favouring recent ones as a depth-first walk
// does. Two walkers with the same options and volume produce the same records.
class TreeWalker {
 public:
  // The generator depends only on the seed and the volume index, not on scanner_run_id, so
  // GenerateScan's counting walk and publishing walk draw the same numbers. o_ and v_ are
  // references and must outlive the walker.
  TreeWalker(const ScanOptions& o, const Volume& v, uint32_t scanner_run_id)
      : o_(o),
        v_(v),
        scanner_run_id_(scanner_run_id),
        rng_(Mix(o.seed + 0x7472656500ULL) ^ Mix(static_cast<uint64_t>(v.index))) {}

  // files_per_volume counts every record, including the root and deleted ones; with 0 the walker
  // is done at once and yields nothing.
  bool Done() const { return produced_ >= o_.files_per_volume; }

  FileRecord Next() {
    FileRecord r;
    // The first record is the root: the directory "/", owned by root, with no parent and never
    // deleted.
    const bool root = produced_ == 0;
    const int64_t now = v_.start_time;
    r.inode = next_inode_;
    // Inodes start at 2 and grow by 1 to 3 per record, so they are unique and increasing within a
    // volume; file_id joins the volume ID and the inode.
    next_inode_ += 1 + rng_.Below(3);
    r.file_id = v_.id + ":" + std::to_string(r.inode);
    r.volume_id = v_.id;
    r.last_full_run_id = o_.run_id;
    r.scanner_run_id = scanner_run_id_;
    r.run_id = o_.run_id;
    r.device_id = v_.device_id;
    // efl_id holds the device number, the inode's low 31 bits and a random value from 1 to 65535.
    r.efl_id = {static_cast<int64_t>(v_.device_id), static_cast<int64_t>(r.inode & 0x7fffffff),
                static_cast<int64_t>(1 + rng_.Below(65535))};
    r.block_size = 4096;

    const User& user = root ? kUsers[0] : rng_.Pick(kUsers);
    r.uid = user.uid;
    r.user_name = user.name;
    r.gid = user.gid;

    // The parent is picked before this record joins dirs_, so a directory never names itself as
    // its parent, and by now dirs_ holds at least the root.
    if (!root) r.parent_id = PickParent();
    // kind splits the records: below 12 a directory, 12 or 13 a symlink, otherwise a file, which
    // gives 12 %, 2 % and 86 %.
    const uint64_t kind = rng_.Below(100);
    if (root || kind < 12) {
      r.is_dir = true;
      r.type = "directory";
      r.name = root ? "/" : rng_.Pick(kWords) + std::string("_") + std::to_string(rng_.Below(100));
      r.mode = kModeDir | (rng_.Chance(0.8) ? 0755u : 0700u);
      r.num_link = 2 + rng_.Below(6);
      r.size = 4096;
      dirs_.push_back(r.file_id);
    } else if (kind < 14) {
      r.type = "symlink";
      r.name = std::string(rng_.Pick(kWords)) + "-latest";
      r.mode = kModeSymlink | 0777u;
      r.num_link = 1;
      r.size = 8 + static_cast<int64_t>(rng_.Below(56));  // length of the link target
    } else {
      r.type = "file";
      r.name = std::string(rng_.Pick(kWords)) + "_" + std::to_string(rng_.Below(10000)) +
               rng_.Pick(kExtensions);
      const uint64_t perm = rng_.Below(100);
      // perm below 8 gives 0755, exactly 8 gives setuid 0755, and the remaining 91 % pick from
      // kFilePerms.
      r.mode = perm < 8 ? 0755u : perm < 9 ? (kModeSetuid | 0755u) : rng_.Pick(kFilePerms);
      r.num_link = rng_.Chance(0.05) ? 2 : 1;
      // Sizes spread over orders of magnitude, from empty files to a few GiB.
      const int magnitude = static_cast<int>(rng_.Below(10));
      int64_t size = 0;
      if (magnitude > 0) {
        size = 1;
        for (int i = 0; i < magnitude; ++i) size *= 10;
        // For magnitude m the size lies in [10^m / 2, 10^m / 2 + 4 * 10^m): m = 3 gives 500 to
        // 4499 bytes. Magnitude 0, one file in ten, stays empty.
        size = size / 2 + static_cast<int64_t>(rng_.Below(static_cast<uint64_t>(size) * 4));
      }
      r.size = size;
    }
    // The size is rounded up to whole 4096-byte blocks, times 8: size 5000 gives 2 * 8 = 16, and a
    // directory's 4096 gives 8.
    r.blocks = r.type == "symlink" ? 0 : (r.size + 4095) / 4096 * 8;

    r.modified_time = now - static_cast<int64_t>(rng_.Below(3 * 365 * kDay));
    r.change_time = r.modified_time + static_cast<int64_t>(rng_.Below(kDay));
    // The change time falls at most a day after modification, but never after the scan start.
    if (r.change_time > now) r.change_time = now;
    r.access_time =
        r.modified_time +
        static_cast<int64_t>(rng_.Below(static_cast<uint64_t>(now - r.modified_time) + 1));
    // The root is always "Create"; any other record is "Delete" with probability delete_share.
    r.action = !root && rng_.Chance(o_.delete_share) ? "Delete" : "Create";
    ++produced_;
    return r;
  }

 private:
  std::string PickParent() {
    // Mostly one of the last few directories (a walk stays local), sometimes any directory.
    const size_t n = dirs_.size();
    // With more than 8 directories, 70 % of picks take one of the 8 newest; otherwise every
    // directory is equally likely. n is never 0, because the root is added first.
    if (n > 8 && rng_.Chance(0.7)) return dirs_[n - 1 - rng_.Below(8)];
    return dirs_[rng_.Below(n)];
  }

  const ScanOptions& o_;
  const Volume& v_;
  uint32_t scanner_run_id_;
  Rng rng_;
  int produced_ = 0;
  uint64_t next_inode_ = 2;  // inode 2 is the root of an ext4 file system
  std::vector<std::string> dirs_;
};

std::string VolumeSummaryPayload(const Volume& v, const std::string& root_id, uint64_t files,
                                 uint64_t used_size, uint32_t scanner_run_id, uint32_t run_id,
                                 uint64_t capacity_seed) {
  // Capacity: what is used plus 50 % to 300 % headroom, rounded up to whole GiB.
  constexpr uint64_t kGiB = 1ULL << 30;
  // The headroom is used/2 plus used * (seed % 250) / 100, that is 50 % to 299 %: 3 GiB used with
  // seed % 250 = 100 gives 7.5 GiB, stored as 8 GiB.
  uint64_t size = used_size + used_size / 2 + (used_size * (capacity_seed % 250)) / 100;
  // An exact multiple still moves up one GiB (4 GiB becomes 5 GiB, 0 becomes 1 GiB), so size
  // exceeds used_size.
  size = (size / kGiB + 1) * kGiB;
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("volumeID");
  w.String(v.id.c_str());
  w.Key("fileID");
  w.String(root_id.c_str());
  w.Key("serverName");
  w.String(v.server.c_str());
  w.Key("volumeName");
  w.String(v.name.c_str());
  w.Key("poolName");
  w.String(v.pool.c_str());
  w.Key("files");
  w.Uint64(files);
  w.Key("size");
  w.Uint64(size);
  w.Key("notInUseSize");
  w.Uint64(size - used_size);
  w.Key("usedSize");
  w.Uint64(used_size);
  w.Key("lastScannedTime");
  w.Int64(v.start_time);
  w.Key("is_incremental");
  w.Bool(false);
  w.Key("scannerrunid");
  w.Uint(scanner_run_id);
  if (run_id != 0) {
    w.Key("runid");
    w.Uint(run_id);
  }
  w.EndObject();
  return buf.GetString();
}

std::string StatusPayload(const ScanOptions& o, const Volume& v, uint32_t scanner_run_id,
                          bool completed, uint64_t files) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("agentName");
  w.String(o.agent_name.c_str());
  w.Key("volumeID");
  w.String(v.id.c_str());
  w.Key("volumeName");
  w.String(v.name.c_str());
  w.Key("lastScannedTime");
  w.Int64(v.start_time);
  w.Key("runid");
  w.Uint(o.run_id);
  w.Key("scannerrunid");
  w.Uint(scanner_run_id);
  w.Key("startTime");
  w.Int64(v.start_time);
  w.Key("endTime");
  w.Int64(completed ? v.end_time : 0);
  w.Key("status");
  w.String(completed ? "completed" : "running");
  w.Key("description");
  const std::string text =
      completed ? "Full scan of " + v.name + " finished: " + std::to_string(files) + " entries"
                : "Full scan of " + v.name + " in progress";
  w.String(text.c_str());
  w.EndObject();
  return buf.GetString();
}

std::string StatusUpdatePayload(const ScanOptions& o, uint32_t scanner_run_id, int64_t end_time,
                                uint64_t files) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("agentName");
  w.String(o.agent_name.c_str());
  w.Key("scannerrunid");
  w.Uint(scanner_run_id);
  w.Key("endTime");
  w.Int64(end_time);
  w.Key("status");
  w.String("completed");
  w.Key("description");
  const std::string text = "Scan run finished: " + std::to_string(o.volumes) + " volumes, " +
                           std::to_string(files) + " entries";
  w.String(text.c_str());
  w.EndObject();
  return buf.GetString();
}

}  // namespace

uint32_t EffectiveScannerRunId(const ScanOptions& options) {
  if (options.scanner_run_id != 0) return options.scanner_run_id;
  // Without an explicit ID, derives one from the seed in [100000000, 999999999], which always has
  // nine digits.
  return static_cast<uint32_t>(100000000 + Mix(options.seed ^ 0x72756eULL) % 900000000);
}

ScanTotals CountScan(const ScanOptions& options) {
  ScanTotals t;
  const auto files = static_cast<uint64_t>(options.files_per_volume);
  const auto chunk = static_cast<uint64_t>(options.chunk_size);
  // Per volume: summary, running status, one event per chunk and completed status. 1000 files in
  // chunks of 300 give 3 + 4 = 7 events; 2 volumes give 2 * 7 + 1 = 15 with the closing
  // statusUpdate.
  const uint64_t per_volume = 3 + (files + chunk - 1) / chunk;
  t.events = static_cast<uint64_t>(options.volumes) * per_volume + 1;
  t.file_records = static_cast<uint64_t>(options.volumes) * files;
  return t;
}

bool GenerateScan(const ScanOptions& o, const std::function<bool(Event&&)>& sink) {
  const uint32_t scanner_run_id = EffectiveScannerRunId(o);
  // Volumes run one after another, each starting 5 s after the previous end_time; last_end becomes
  // the statusUpdate's endTime, or stays start_time when there are no volumes.
  int64_t start_time = o.start_time;
  int64_t last_end = o.start_time;
  uint64_t all_files = 0;

  for (int i = 0; i < o.volumes; ++i) {
    const Volume v = MakeVolume(o, i, start_time);

    // The summary comes first but describes the whole walk: walk once to count, then again
    // (identically) to publish. Cheaper than holding a large volume's records in memory.
    uint64_t live = 0, used = 0;
    std::string root_id;
    for (TreeWalker walk(o, v, scanner_run_id); !walk.Done();) {
      const FileRecord r = walk.Next();
      // The first record is the root, so root_id takes its file ID; with no records it stays
      // empty.
      if (root_id.empty()) root_id = r.file_id;
      // Deleted records are left out of the summary's files and usedSize; directories count as
      // files but add no used bytes.
      if (r.action == "Delete") continue;
      ++live;
      if (!r.is_dir) used += static_cast<uint64_t>(r.size);
    }
    all_files += live;

    if (!sink({kKeyVolumeSummary,
               VolumeSummaryPayload(v, root_id, live, used, scanner_run_id, o.run_id,
                                    Mix(o.seed + 31 * i)),
               0, v.id})) {
      return false;
    }
    if (!sink({kKeyStatus, StatusPayload(o, v, scanner_run_id, false, live), 0, v.id})) {
      return false;
    }

    TreeWalker walk(o, v, scanner_run_id);
    // Chunks are numbered from 1; each holds up to chunk_size records and the last may hold fewer,
    // and `records` becomes the event's file record count.
    for (int64_t chunk_no = 1; !walk.Done(); ++chunk_no) {
      rapidjson::StringBuffer buf;
      JsonWriter w(buf);
      w.StartObject();
      w.Key("volumeID");
      w.String(v.id.c_str());
      w.Key("chunkNo");
      w.Int64(chunk_no);
      w.Key("files");
      w.StartArray();
      uint64_t records = 0;
      for (; records < static_cast<uint64_t>(o.chunk_size) && !walk.Done(); ++records) {
        WriteFileRecord(w, walk.Next());
      }
      w.EndArray();
      w.EndObject();
      if (!sink({kKeyFileInfo, buf.GetString(), records, v.id})) return false;
    }

    if (!sink({kKeyStatus, StatusPayload(o, v, scanner_run_id, true, live), 0, v.id})) {
      return false;
    }
    last_end = v.end_time;
    start_time = v.end_time + 5;
  }
  // The closing event belongs to no volume, so it carries no volume ID.
  return sink({kKeyStatusUpdate, StatusUpdatePayload(o, scanner_run_id, last_end, all_files), 0,
               std::nullopt});
}

}  // namespace agg::scansim
