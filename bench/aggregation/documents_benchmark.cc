// Cost of turning a "fileInfo" chunk into bulk-ready file documents: decode the chunk, prefix
// each record's volume, encode each record after the previous one (as the bulk body is built).
// The baseline does the same through RapidJSON's DOM (parse into a Document, read it into the
// records with the same key rules, build one Document per record and write it).
//
// Records per second are reported as items_per_second.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "aggregation/documents.h"
#include "aggregation/internal/json_codec.h"
#include "aggregation/internal/record_tables.h"
#include "aggregation/internal/simd_decoder.h"

namespace agg::aggregation {
namespace {

// MakeChunk builds exactly this many records, and every benchmark multiplies its iterations by
// this number for items_per_second; changing it keeps both in step, e.g. 500 iterations report
// 500,000 records.
constexpr int kRecordsPerChunk = 1000;

// A chunk as a scanner sends it: realistic names and numbers, zero members left out.
std::string MakeChunk() {
  // A fixed seed gives the same chunk text on every run, so figures from different builds are
  // measured on identical bytes.
  std::mt19937_64 rng(42);
  auto hex = [&rng](int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Each character is one of the 16 digits, picked by rng() % 16.
    for (int i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
  };
  auto uuid = [&hex] {
    return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
  };
  static const char* const stems[] = {"report", "IMG_",       "invoice-2023-",
                                      "main",   "backup",     "Quarterly Results",
                                      "notes",  "libssl.so.", "index"};
  static const char* const exts[] = {".txt", ".jpg", ".pdf", ".cc", ".tar.gz", ".xlsx", "", ".1"};
  static const char* const users[] = {"alice", "bob", "svc_backup", "root"};

  fileChunks chunk;
  chunk.VolumeID = "3f2a9c1e-77b0-4c5e-9a1d-0c8e5b6f4a21";
  chunk.ChunkNo = 17;
  const std::string parent = uuid();
  for (int i = 0; i < kRecordsPerChunk; ++i) {
    FileJSON f;
    // About one record in ten (rng() % 10 == 0) is a directory, which then gets 2 links, mode
    // 16877, size 4096 and type "dir".
    const bool dir = rng() % 10 == 0;
    f.Inode = 1000000 + rng() % 90000000;
    // The first EFLID element repeats the inode, the second is 0 to 4, the third is always 0.
    f.EFLID = {static_cast<std::int64_t>(f.Inode), static_cast<std::int64_t>(rng() % 5), 0};
    f.FileID = uuid();
    f.ParentID = parent;
    f.VolumeID = chunk.VolumeID;
    f.LastFullRunID = 41;
    f.ScannerRunID = 1207;
    f.RunID = 42;
    // A name is a stem, a number below 100000 and an extension, e.g. "IMG_" + "4711" + ".jpg"; the
    // empty extension leaves the bare stem and number.
    f.Name = std::string(stems[rng() % 9]) + std::to_string(rng() % 100000) + exts[rng() % 8];
    f.IsDir = dir;
    f.DeviceID = 2049;
    f.NumLink = dir ? 2 : 1;
    f.Mode = dir ? 16877 : 33188;
    // u == 3 picks "root" with UID "0" and GID 0; u of 0, 1 or 2 gives UIDs "1000" to "1002" with
    // GID 1000.
    const int u = static_cast<int>(rng() % 4);
    f.UID = std::to_string(u == 3 ? 0 : 1000 + u);
    f.UserName = users[u];
    f.GID = u == 3 ? 0 : 1000;
    f.Size = dir ? 4096 : static_cast<std::int64_t>(rng() % 2000000000);
    f.BlockSize = 4096;
    // Rounds the size up to 512-byte blocks: a size of 1000 gives (1000 + 511) / 512 = 2.
    f.Blocks = (f.Size + 511) / 512;
    f.Type = dir ? "dir" : "file";
    f.AccessTime = 1700000000 + static_cast<std::int64_t>(rng() % 10000000);
    // The modification time lies up to 1,000,000 s before the access time, and CTime copies it.
    f.ModifiedTime = f.AccessTime - static_cast<std::int64_t>(rng() % 1000000);
    f.CTime = f.ModifiedTime;
    f.Action = rng() % 5 == 0 ? "Modify" : "Create";
    chunk.Files.push_back(std::move(f));
  }
  return Encode(chunk);
}

const std::string& Chunk() {
  // The chunk is built on the first call only and the pointer is never deleted, so every benchmark
  // reads the same bytes and no destructor runs at exit.
  static const std::string* const chunk = new std::string(MakeChunk());
  return *chunk;
}

// Writes the chunk's records into `body` as the bulk body is built: each record's volume
// prefixed, one document a line.
void EncodeBulkLines(fileChunks& chunk, std::string& body) {
  // Empties the body so each call holds only this chunk's lines, while the string object is reused
  // across iterations.
  body.clear();
  for (FileJSON& f : chunk.Files) {
    // The prefix is written into the chunk itself, so a second call on the same chunk would prefix
    // twice; the callers decode a fresh chunk every iteration.
    f.VolumeID = PrefixFileVolumeID(f.VolumeID);
    EncodeTo(body, f);
    body += '\n';
  }
  // Keeps the compiler from dropping the writes whose result is otherwise never read.
  benchmark::DoNotOptimize(body.data());
}

// The chunk as Kafka delivers it: with room after its text, which the decoder parses where it
// lies instead of copying it into a padded buffer first.
std::string PaddedChunk() {
  std::string payload;
  // Reserving the padding after the text makes those bytes part of the allocation; the in-place
  // benchmarks pass capacity() as the readable length so the decoder may read into them.
  payload.reserve(Chunk().size() + simdjson::SIMDJSON_PADDING);
  payload.append(Chunk());
  return payload;
}

// Decodes the payload, reading up to `readable` bytes from its start (its size: the decoder
// copies it first), and with `encode` writes the records' bulk lines too.
void DecodeChunkLoop(benchmark::State& state, const std::string& payload, std::size_t readable,
                     bool encode) {
  std::string body;
  for (auto _ : state) {
    Result<fileChunks> chunk = DecodeFileChunks(payload, readable);
    if (!chunk) {
      // After SkipWithError the loop must be left, hence the break.
      state.SkipWithError("decode failed");
      break;
    }
    if (encode) EncodeBulkLines(*chunk, body);
    benchmark::DoNotOptimize(chunk);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
  // Bytes are counted from the payload's text size, not from the readable length.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

void BM_DecodeEncodeChunk(benchmark::State& state) {
  // Readable equals the text's size, so there is no room after it and the decoder takes the
  // copying path.
  DecodeChunkLoop(state, Chunk(), Chunk().size(), true);
}
BENCHMARK(BM_DecodeEncodeChunk);

void BM_DecodeChunk(benchmark::State& state) {
  DecodeChunkLoop(state, Chunk(), Chunk().size(), false);
}
BENCHMARK(BM_DecodeChunk);

void BM_DecodeEncodeChunkInPlace(benchmark::State& state) {
  const std::string payload = PaddedChunk();
  // Passing capacity() instead of size() tells the decoder the padding bytes after the text are
  // there to read.
  DecodeChunkLoop(state, payload, payload.capacity(), true);
}
BENCHMARK(BM_DecodeEncodeChunkInPlace);

void BM_DecodeChunkInPlace(benchmark::State& state) {
  const std::string payload = PaddedChunk();
  DecodeChunkLoop(state, payload, payload.capacity(), false);
}
BENCHMARK(BM_DecodeChunkInPlace);

void BM_EncodeChunkRecords(benchmark::State& state) {
  // Decoded once outside the timed loop, and the volumes are left unprefixed, so only the encoding
  // is measured; the dereference assumes the decode succeeds.
  const fileChunks chunk = *DecodeFileChunks(Chunk());
  std::string body;
  for (auto _ : state) {
    body.clear();
    for (const FileJSON& f : chunk.Files) {
      EncodeTo(body, f);
      body += '\n';
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
}
BENCHMARK(BM_EncodeChunkRecords);

// ----------------------------------------------------------------------------------------------
// Each decoder on its own, without the fallback DecodeFileChunks adds: the RapidJSON one and the
// simdjson one.

using Decoder = bool (*)(std::string_view, const internal::RecordDesc&, void*);

// Adapts DecodeRecord's result to the bool signature of Decoder, so both decoders plug into the
// same benchmark bodies.
bool DecodeWithRapidJSON(std::string_view json, const internal::RecordDesc& desc, void* record) {
  return internal::DecodeRecord(json, desc, record).has_value();
}

void BM_DecodeChunkWith(benchmark::State& state, Decoder decode) {
  const std::string& payload = Chunk();
  // The table is looked up once, outside the timed loop.
  const internal::RecordDesc& desc = internal::TableOf(static_cast<const fileChunks*>(nullptr));
  for (auto _ : state) {
    // A fresh chunk each iteration makes every decode fill an empty record, allocations included.
    fileChunks chunk;
    if (!decode(payload, desc, &chunk)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(chunk);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
}
// BENCHMARK_CAPTURE registers this body once per decoder, named by the second argument, e.g.
// BM_DecodeChunkWith/rapidjson.
BENCHMARK_CAPTURE(BM_DecodeChunkWith, rapidjson, &DecodeWithRapidJSON);
BENCHMARK_CAPTURE(BM_DecodeChunkWith, simdjson, &internal::TryDecodeRecordSimd);

void BM_DecodeEncodeChunkWith(benchmark::State& state, Decoder decode) {
  const std::string& payload = Chunk();
  const internal::RecordDesc& desc = internal::TableOf(static_cast<const fileChunks*>(nullptr));
  std::string body;
  for (auto _ : state) {
    fileChunks chunk;
    if (!decode(payload, desc, &chunk)) {
      state.SkipWithError("decode failed");
      break;
    }
    // Safe to prefix here because the chunk was freshly decoded this iteration.
    EncodeBulkLines(chunk, body);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK_CAPTURE(BM_DecodeEncodeChunkWith, rapidjson, &DecodeWithRapidJSON);
BENCHMARK_CAPTURE(BM_DecodeEncodeChunkWith, simdjson, &internal::TryDecodeRecordSimd);

// simdjson's DOM parser alone on the chunk, without reading the records out: the floor under a
// decoder that would walk its tree. Unlike the On-Demand parser, whose second stage is compiled
// for the build's baseline processor only, both of its stages are picked at run time for this
// processor (the label names the kind picked).
void BM_DomParseChunk(benchmark::State& state) {
  // The padded copy is made once, outside the loop, so only parsing is timed.
  const simdjson::padded_string text(Chunk());
  // One parser is reused for every iteration, so the buffers it allocates on the first parse are
  // kept.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
  state.SetLabel(simdjson::get_active_implementation()->name());
}
BENCHMARK(BM_DomParseChunk);

// ----------------------------------------------------------------------------------------------
// Baseline: the same through rapidjson::Document.

enum Field {
  kEFLID,
  kFileID,
  kParentID,
  kVolID,
  kLastFullRunID,
  kScannerRunID,
  kRunID,
  kName,
  kIsDir,
  kDev,
  kInode,
  kNumLink,
  kMode,
  kUID,
  kUserName,
  kGID,
  kRDev,
  kSize,
  kBlkSize,
  kBlocks,
  kType,
  kATime,
  kMTime,
  kCTime,
  kAction,
  kFieldCount
};
// Indexed by Field: the order of these keys must match the enum, and kFieldCount sizes the array.
constexpr std::string_view kKeys[kFieldCount] = {
    "efl_id",     "fileid",       "parentid", "volid", "lastfullrunid", "scannerrunid", "runid",
    "fileName",   "isDir",        "dev",      "inode", "num_link",      "filemode",     "uid",
    "user_name",  "gid",          "rdev",     "size",  "blksize",       "blocks",       "fileType",
    "accessTime", "modifiedTime", "ctime",    "action"};

// An exact match wins first; failing that, a key of the same length matched without regard to
// case, e.g. "FILEID" finds "fileid"; unknown keys give -1, which ReadFile skips.
int FieldOf(const rapidjson::Value& name) {
  const std::string_view key(name.GetString(), name.GetStringLength());
  for (int i = 0; i < kFieldCount; ++i) {
    if (kKeys[i] == key) return i;
  }
  for (int i = 0; i < kFieldCount; ++i) {
    if (kKeys[i].size() == key.size() && strncasecmp(kKeys[i].data(), key.data(), key.size()) == 0)
      return i;
  }
  return -1;
}

bool ReadU64(const rapidjson::Value& v, std::uint64_t& out) {
  // Null counts as success and leaves the field as it was; any other non-fitting value, such as a
  // negative number or a string, fails the read.
  if (v.IsNull()) return true;
  if (!v.IsUint64()) return false;
  out = v.GetUint64();
  return true;
}
bool ReadU32(const rapidjson::Value& v, std::uint32_t& out) {
  if (v.IsNull()) return true;
  // IsUint is false above 4294967295, so such numbers fail instead of being truncated.
  if (!v.IsUint()) return false;
  out = v.GetUint();
  return true;
}
bool ReadI64(const rapidjson::Value& v, std::int64_t& out) {
  if (v.IsNull()) return true;
  if (!v.IsInt64()) return false;
  out = v.GetInt64();
  return true;
}
bool ReadString(const rapidjson::Value& v, std::string& out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out.assign(v.GetString(), v.GetStringLength());
  return true;
}

bool ReadFile(const rapidjson::Value& obj, FileJSON& f) {
  // A null item is accepted as a default record; any other non-object fails the chunk.
  if (!obj.IsObject()) return obj.IsNull();
  for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
    const rapidjson::Value& v = m->value;
    bool ok = true;
    switch (FieldOf(m->name)) {
      case kEFLID:
        // Null keeps the existing value; an array resets all three elements to 0 and reads at most
        // its first three, so [7] gives {7, 0, 0} and extra elements are ignored.
        if (v.IsNull()) break;
        if (!v.IsArray()) return false;
        f.EFLID = {0, 0, 0};
        for (rapidjson::SizeType i = 0; i < v.Size() && i < 3; ++i)
          ok = ok && ReadI64(v[i], f.EFLID[i]);
        break;
      case kFileID:
        ok = ReadString(v, f.FileID);
        break;
      case kParentID:
        ok = ReadString(v, f.ParentID);
        break;
      case kVolID:
        ok = ReadString(v, f.VolumeID);
        break;
      case kLastFullRunID:
        ok = ReadU32(v, f.LastFullRunID);
        break;
      case kScannerRunID:
        ok = ReadU32(v, f.ScannerRunID);
        break;
      case kRunID:
        ok = ReadU32(v, f.RunID);
        break;
      case kName:
        ok = ReadString(v, f.Name);
        break;
      case kIsDir:
        // Only a bool sets the flag; null leaves it, and any other type fails.
        if (v.IsBool())
          f.IsDir = v.GetBool();
        else
          ok = v.IsNull();
        break;
      case kDev:
        ok = ReadU64(v, f.DeviceID);
        break;
      case kInode:
        ok = ReadU64(v, f.Inode);
        break;
      case kNumLink:
        ok = ReadU64(v, f.NumLink);
        break;
      case kMode:
        ok = ReadU32(v, f.Mode.value);
        break;
      case kUID:
        ok = ReadString(v, f.UID);
        break;
      case kUserName:
        ok = ReadString(v, f.UserName);
        break;
      case kGID:
        ok = ReadU32(v, f.GID);
        break;
      case kRDev:
        ok = ReadU64(v, f.RDeviceID);
        break;
      case kSize:
        ok = ReadI64(v, f.Size);
        break;
      case kBlkSize:
        ok = ReadI64(v, f.BlockSize);
        break;
      case kBlocks:
        ok = ReadI64(v, f.Blocks);
        break;
      case kType:
        ok = ReadString(v, f.Type);
        break;
      case kATime:
        ok = ReadI64(v, f.AccessTime);
        break;
      case kMTime:
        ok = ReadI64(v, f.ModifiedTime);
        break;
      case kCTime:
        ok = ReadI64(v, f.CTime);
        break;
      case kAction:
        ok = ReadString(v, f.Action);
        break;
      default:
        break;
    }
    // The first member with a wrong type rejects the whole record, and ReadChunkDOM then the whole
    // chunk.
    if (!ok) return false;
  }
  return true;
}

bool ReadChunkDOM(const std::string& payload, fileChunks& chunk) {
  rapidjson::Document doc;
  doc.Parse(payload.data(), payload.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
    const std::string_view key(m->name.GetString(), m->name.GetStringLength());
    // Chunk-level keys must match exactly, unlike record keys, and unknown ones are ignored.
    if (key == "volumeID") {
      if (!ReadString(m->value, chunk.VolumeID)) return false;
    } else if (key == "chunkNo") {
      if (!ReadI64(m->value, chunk.ChunkNo)) return false;
    } else if (key == "files") {
      if (!m->value.IsArray()) return false;
      // Clearing first means a repeated "files" key replaces the records instead of appending to
      // them.
      chunk.Files.clear();
      chunk.Files.reserve(m->value.Size());
      for (const rapidjson::Value& item : m->value.GetArray()) {
        // emplace_back adds a default record that ReadFile then fills in place.
        if (!ReadFile(item, chunk.Files.emplace_back())) return false;
      }
    }
  }
  return true;
}

void WriteFileDOM(const FileJSON& f, rapidjson::Document::AllocatorType& alloc,
                  rapidjson::StringBuffer& out) {
  using rapidjson::StringRef;
  using rapidjson::Value;
  Value doc(rapidjson::kObjectType);
  // StringRef does not copy, so the strings of f must outlive the write at the end, which they do.
  auto str = [&](const char* key, const std::string& s) {
    if (!s.empty()) doc.AddMember(StringRef(key), StringRef(s.data(), s.size()), alloc);
  };
  // Zero numbers and empty strings are left out; Value(n) is chosen by n's type, so unsigned and
  // signed fields keep their signedness.
  auto num = [&](const char* key, auto n) {
    if (n != 0) doc.AddMember(StringRef(key), Value(n), alloc);
  };
  // efl_id is always written, even when all three elements are 0.
  Value efl(rapidjson::kArrayType);
  for (std::int64_t e : f.EFLID) efl.PushBack(Value(static_cast<std::int64_t>(e)), alloc);
  doc.AddMember("efl_id", efl, alloc);
  str("fileid", f.FileID);
  str("parentid", f.ParentID);
  str("volid", f.VolumeID);
  num("lastfullrunid", f.LastFullRunID);
  num("scannerrunid", f.ScannerRunID);
  num("runid", f.RunID);
  str("fileName", f.Name);
  if (f.IsDir) doc.AddMember("isDir", true, alloc);
  num("dev", f.DeviceID);
  num("inode", f.Inode);
  num("num_link", f.NumLink);
  if (f.Mode.value != 0)
    doc.AddMember("filemode", Value(static_cast<std::int32_t>(f.Mode.value)), alloc);
  str("uid", f.UID);
  str("user_name", f.UserName);
  num("gid", f.GID);
  num("rdev", f.RDeviceID);
  num("size", f.Size);
  num("blksize", f.BlockSize);
  num("blocks", f.Blocks);
  str("fileType", f.Type);
  num("accessTime", f.AccessTime);
  num("modifiedTime", f.ModifiedTime);
  num("ctime", f.CTime);
  str("action", f.Action);
  // The writer appends to out, so successive calls concatenate documents in the same buffer.
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  doc.Accept(w);
}

void BM_DecodeEncodeChunkDOM(benchmark::State& state) {
  const std::string& payload = Chunk();
  rapidjson::StringBuffer body;
  for (auto _ : state) {
    fileChunks chunk;
    if (!ReadChunkDOM(payload, chunk)) {
      state.SkipWithError("decode failed");
      break;
    }
    body.Clear();
    // One allocator per iteration serves all records' documents of that chunk and releases them
    // together when it goes out of scope.
    rapidjson::Document::AllocatorType alloc;
    for (FileJSON& f : chunk.Files) {
      // The same prefixing as EncodeBulkLines, so both paths write the same volume values.
      f.VolumeID = PrefixFileVolumeID(f.VolumeID);
      WriteFileDOM(f, alloc, body);
      body.Put('\n');
    }
    benchmark::DoNotOptimize(body.GetString());
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeEncodeChunkDOM);

// Both paths must give the same bulk lines, or the comparison means nothing.
void BM_CheckSameOutput(benchmark::State& state) {
  // The dereference assumes the chunk decodes.
  const fileChunks ours = *DecodeFileChunks(Chunk());
  fileChunks dom;
  // Compares the decoded chunks first, so an encoding difference below is not caused by decoding.
  if (!ReadChunkDOM(Chunk(), dom) || !(dom == ours)) {
    state.SkipWithError("the DOM baseline decodes differently");
    return;
  }
  rapidjson::StringBuffer dom_text;
  rapidjson::Document::AllocatorType alloc;
  std::string text;
  // Neither side adds newlines or prefixes here: only equality of the two texts matters.
  for (const FileJSON& f : ours.Files) {
    WriteFileDOM(f, alloc, dom_text);
    EncodeTo(text, f);
  }
  if (text != std::string_view(dom_text.GetString(), dom_text.GetSize())) {
    state.SkipWithError("the DOM baseline encodes differently");
    return;
  }
  // The state loop must still run for the benchmark to finish; Iterations(1) makes it run once.
  for (auto _ : state) {
  }
}
BENCHMARK(BM_CheckSameOutput)->Iterations(1);

}  // namespace
}  // namespace agg::aggregation
