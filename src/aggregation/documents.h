#pragma once

// The aggregation's data formats: the JSON payloads of the four event types, the documents
// written into the three indices, the two search responses read back, the document
// identifiers and the index mappings.
//
// Records are plain values with public fields; const operations are safe concurrently and
// every function here is thread-safe (none keeps state between calls).
//
// Decoding (the Decode* functions), the same for every record:
//   - each member of the JSON object is matched to the field with exactly its key, or else to
//     the first field whose key equals it ignoring ASCII letter case; other members are
//     ignored, whatever their value;
//   - a missing member or a JSON null leaves the field as it is (zero); when a key repeats,
//     the last value wins (a later null changes nothing); a null item of a list of records
//     (`files`, `hits`) becomes an empty record in its place;
//   - a value of the wrong JSON type fails the decoding: a string where a number is expected
//     ("12"), a number where a string or a boolean is expected, and so on;
//   - an integer field takes only numbers written as integers within its range: a negative
//     number into an unsigned field, a number too large for the field's width, and any number
//     written with a fraction or an exponent (1.5, but also 1.0 and 1e3) fail the decoding;
//     -0 reads as 0;
//   - `efl_id` fills its three places in order from the array; further elements are ignored
//     (whatever their type), missing places stay 0;
//   - floating-point fields (the search responses) take any JSON number, read to within one
//     unit in the last place (exactly for integral values below 2^53);
//   - the text must be one JSON object (null, arrays and other values at the top fail), with
//     nothing but whitespace after it, and nest no deeper than 1000 levels (ignored members
//     included);
//   - bytes of strings that are not valid UTF-8 are each replaced by U+FFFD instead of failing
//     the event, so that one odd file name does not reject a chunk and documents stay valid.
// A failed decoding returns a plain error that names the record, the key path (for example
// files[3].size) and what was wrong; no partly decoded record is ever returned.
//
// Encoding (the Encode* functions) writes compact JSON: members in field order under their
// keys, and leaves out the members marked "omitted when zero" below when they hold zero.
// Members that the index maps as signed 32-bit numbers (a file record's `filemode`, `gid` and
// the places of `efl_id`) are written as their low 32 bits read as a signed number, which the
// store accepts: 2147483648 is written -2147483648 and 4294967294 is written -2; `stored &
// 0xffffffff` reads an unsigned value back. The records themselves keep the values as read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctserr/result.h"
#include "es/dialect.h"

namespace agg::aggregation {

// Event types: the Kafka message key, compared byte for byte.
inline constexpr std::string_view kEventVolumeSummary = "volumeSummary";
inline constexpr std::string_view kEventFileInfo = "fileInfo";
inline constexpr std::string_view kEventStatus = "status";
inline constexpr std::string_view kEventStatusUpdate = "statusUpdate";

// Indices and their one mapping type.
inline constexpr std::string_view kVolumeSummaryIndex = "insights_volume_summary";
inline constexpr std::string_view kFileInfoIndex = "insights_file_info";
inline constexpr std::string_view kStatusSummaryIndex = "insights_status_summary";
// One record per scanner run (and agent) a "statusUpdate" closed, kept so that status documents
// of the run written after the update are closed too; only used when the topic is consumed by
// a group over several partitions.
inline constexpr std::string_view kStatusClosuresIndex = "insights_status_closures";
inline constexpr std::string_view kDocType = "_doc";

// Every volume identifier taken from an event is stored with this prefix.
inline constexpr std::string_view kVolumeIDPrefix = "vol_";

// File mode bits. Read from JSON as an unsigned 32-bit number; written as the same 32 bits
// read as a signed number, because the index stores it in a signed 32-bit field. A file
// record's `gid` is written the same way.
struct FileMode {
  std::uint32_t value = 0;

  constexpr FileMode() = default;
  constexpr FileMode(std::uint32_t v) : value(v) {}  // NOLINT: a mode is just its bits

  // The JSON text of the mode: 420 gives "420", 2147483648 gives "-2147483648".
  std::string MarshalJSON() const;
  // %v: the unsigned value.
  void FormatTo(std::string& out, bool with_names) const;

  friend bool operator==(FileMode, FileMode) = default;
};

// Payload of "volumeSummary" and the volume summary document. Only `runid` is omitted when
// zero.
struct volumeInfo {
  std::string ID;                    // volumeID; in the document with the "vol_" prefix
  std::string FileID;                // fileID
  std::string ServerName;            // serverName
  std::string Name;                  // volumeName
  std::string PoolName;              // poolName
  std::uint64_t Files = 0;           // files
  std::uint64_t Size = 0;            // size
  std::uint64_t NotInUseSize = 0;    // notInUseSize
  std::uint64_t UsedSize = 0;        // usedSize
  std::int64_t LastScannedTime = 0;  // lastScannedTime
  bool IsIncr = false;               // is_incremental
  std::uint32_t ScannerRunID = 0;    // scannerrunid
  std::uint32_t RunID = 0;           // runid (omitted when zero)

  void FormatTo(std::string& out, bool with_names) const;
  friend bool operator==(const volumeInfo&, const volumeInfo&) = default;
};

// One file record of a "fileInfo" chunk and the file document. Every member is omitted when
// zero except `efl_id`, which is always written (also as [0,0,0]).
//
// Each place of `efl_id` is read as any signed 64-bit number but stored in a signed 32-bit
// field, so it is written as its low 32 bits read as signed: values in [-2^31, 2^32) keep all
// their bits (4294967295 is written -1; `stored & 0xffffffff` reads 0..2^32-1 back), and values
// outside that range cannot be stored exactly and keep only their low 32 bits (2^32 + 5 is
// written 5, -2^31 - 1 is written 2^31 - 1). Wrapping, not clamping: one rule for every value,
// the same as for the unsigned values above, and distinct nearby identifiers stay distinct where
// clamping would fold them all onto one limit. The record is written either way, never refused.
struct FileJSON {
  std::array<std::int64_t, 3> EFLID{};  // efl_id (stored form: see above)
  std::string FileID;                   // fileid: the document identifier
  std::string ParentID;                 // parentid
  std::string VolumeID;                 // volid; in the document "vol_" + volid unless empty
  std::uint32_t LastFullRunID = 0;      // lastfullrunid
  std::uint32_t ScannerRunID = 0;       // scannerrunid
  std::uint32_t RunID = 0;              // runid
  std::string Name;                     // fileName
  bool IsDir = false;                   // isDir
  std::uint64_t DeviceID = 0;           // dev
  std::uint64_t Inode = 0;              // inode
  std::uint64_t NumLink = 0;            // num_link
  FileMode Mode;                        // filemode
  std::string UID;                      // uid
  std::string UserName;                 // user_name
  std::uint32_t GID = 0;                // gid; written signed like `filemode` (2^32-2 -> -2)
  std::uint64_t RDeviceID = 0;          // rdev
  std::int64_t Size = 0;                // size
  std::int64_t BlockSize = 0;           // blksize
  std::int64_t Blocks = 0;              // blocks
  std::string Type;                     // fileType
  std::int64_t AccessTime = 0;          // accessTime, seconds since the epoch
  std::int64_t ModifiedTime = 0;        // modifiedTime, seconds since the epoch
  std::int64_t CTime = 0;               // ctime, seconds since the epoch
  std::string Action;                   // action: "Create", "Delete" or another value

  void FormatTo(std::string& out, bool with_names) const;
  friend bool operator==(const FileJSON&, const FileJSON&) = default;
};

// Payload of "fileInfo": one chunk of file records of one volume.
struct fileChunks {
  std::string VolumeID;         // volumeID, without prefix
  std::int64_t ChunkNo = 0;     // chunkNo
  std::vector<FileJSON> Files;  // files

  void FormatTo(std::string& out, bool with_names) const;
  friend bool operator==(const fileChunks&, const fileChunks&) = default;
};

// The recounted volume statistics merged into the volume summary document. No member is
// omitted.
struct VolMetadataUpdate {
  std::string ID;                  // volumeID, with the "vol_" prefix
  std::string ServerName;          // serverName
  std::string Name;                // volumeName
  std::string PoolName;            // poolName
  std::uint64_t Files = 0;         // files
  std::uint64_t Size = 0;          // usedSize (sic: the used size, under that key)
  std::uint32_t ScannerRunID = 0;  // scannerrunid
  std::uint32_t RunID = 0;         // runid

  void FormatTo(std::string& out, bool with_names) const;
  friend bool operator==(const VolMetadataUpdate&, const VolMetadataUpdate&) = default;
};

// Payload of "status" and the status document. No member is omitted.
struct ScannerStatus {
  std::string AgentName;             // agentName
  std::string VolumeID;              // volumeID; in the document with the "vol_" prefix
  std::string VolumeName;            // volumeName
  std::int64_t LastScannedTime = 0;  // lastScannedTime
  std::uint32_t RunID = 0;           // runid
  std::uint32_t ScannerRunID = 0;    // scannerrunid
  std::int64_t StartTime = 0;        // startTime, seconds since the epoch
  std::int64_t EndTime = 0;          // endTime, seconds since the epoch
  std::string Status;                // status
  std::string Description;           // description

  void FormatTo(std::string& out, bool with_names) const;
  friend bool operator==(const ScannerStatus&, const ScannerStatus&) = default;
};

// Payload of "statusUpdate". Its raw text also serves as the update script's parameters.
struct VolumeScanStatusUpdate {
  std::string AgentName;           // agentName; may be empty
  std::uint32_t ScannerRunID = 0;  // scannerrunid
  std::int64_t EndTime = 0;        // endTime, seconds since the epoch
  std::string Status;              // status
  std::string Description;         // description

  void FormatTo(std::string& out, bool with_names) const;
  friend bool operator==(const VolumeScanStatusUpdate&, const VolumeScanStatusUpdate&) = default;
};

// The search response of the latest full run of a volume: only
// aggregations.latest.hits.{total, hits[]._source} is read.
struct LatestFullRun {
  struct Hit {
    volumeInfo Source;  // _source
    void FormatTo(std::string& out, bool with_names) const;
    friend bool operator==(const Hit&, const Hit&) = default;
  };
  struct TopHits {
    // total: a plain number (Elasticsearch 6) or {value, relation} (typeless stores)
    std::int64_t Total = 0;
    std::vector<Hit> Hits;  // hits
    void FormatTo(std::string& out, bool with_names) const;
    friend bool operator==(const TopHits&, const TopHits&) = default;
  };
  struct LatestAgg {
    TopHits Hits;  // hits
    void FormatTo(std::string& out, bool with_names) const;
    friend bool operator==(const LatestAgg&, const LatestAgg&) = default;
  };
  struct Aggs {
    LatestAgg Latest;  // latest
    void FormatTo(std::string& out, bool with_names) const;
    friend bool operator==(const Aggs&, const Aggs&) = default;
  };

  Aggs Aggregations;  // aggregations

  void FormatTo(std::string& out, bool with_names) const;
  friend bool operator==(const LatestFullRun&, const LatestFullRun&) = default;
};

// The search response that counts a volume's files: hits.total and
// aggregations.usedsize.value, both read as floating-point numbers. hits.total may also be
// {value, relation} (typeless stores); a relation other than "eq" is only a lower bound and fails
// the decoding, since the count would be wrong.
struct StatReponse {
  struct HitCount {
    double Total = 0;  // total
    void FormatTo(std::string& out, bool with_names) const;
    friend bool operator==(const HitCount&, const HitCount&) = default;
  };
  struct Sum {
    double Value = 0;  // value
    void FormatTo(std::string& out, bool with_names) const;
    friend bool operator==(const Sum&, const Sum&) = default;
  };
  struct Aggs {
    Sum UsedSize;  // usedsize
    void FormatTo(std::string& out, bool with_names) const;
    friend bool operator==(const Aggs&, const Aggs&) = default;
  };

  HitCount Hits;      // hits
  Aggs Aggregations;  // aggregations

  void FormatTo(std::string& out, bool with_names) const;
  friend bool operator==(const StatReponse&, const StatReponse&) = default;
};

// Decoding: see the rules at the top of this file. `json` need not outlive the call.
Result<volumeInfo> DecodeVolumeInfo(std::string_view json);
Result<FileJSON> DecodeFileJSON(std::string_view json);
Result<fileChunks> DecodeFileChunks(std::string_view json);
Result<VolMetadataUpdate> DecodeVolMetadataUpdate(std::string_view json);
Result<ScannerStatus> DecodeScannerStatus(std::string_view json);
Result<VolumeScanStatusUpdate> DecodeVolumeScanStatusUpdate(std::string_view json);
Result<LatestFullRun> DecodeLatestFullRun(std::string_view json);
Result<StatReponse> DecodeStatReponse(std::string_view json);
// The same for a text after which `readable - json.size()` more bytes may be read, whatever
// their content (a delivered Kafka value and its capacity()): with enough of them, the text is
// parsed where it lies instead of in a padded copy.
Result<fileChunks> DecodeFileChunks(std::string_view json, std::size_t readable);

// Encoding: the record as one compact JSON object. Text fields that hold invalid UTF-8 (never
// the case for decoded records) are written with U+FFFD in place of each bad byte.
std::string Encode(const volumeInfo& v);
std::string Encode(const FileJSON& f);
std::string Encode(const fileChunks& c);  // all three members; records as Encode(FileJSON)
std::string Encode(const VolMetadataUpdate& u);
std::string Encode(const ScannerStatus& s);
std::string Encode(const VolumeScanStatusUpdate& u);  // all five members
// The same, appended to `out` (for building bulk bodies without a copy per document).
void EncodeTo(std::string& out, const volumeInfo& v);
void EncodeTo(std::string& out, const FileJSON& f);
void EncodeTo(std::string& out, const fileChunks& c);
void EncodeTo(std::string& out, const VolMetadataUpdate& u);
void EncodeTo(std::string& out, const ScannerStatus& s);
void EncodeTo(std::string& out, const VolumeScanStatusUpdate& u);

// Document identifiers.
//
// "vol_" + `volume_id`, always: a volume identifier taken from an event ("abc" -> "vol_abc",
// "" -> "vol_", "vol_x" -> "vol_vol_x").
std::string PrefixVolumeID(std::string_view volume_id);
// The `volid` of a file record as stored: "vol_" + `volid`, but empty stays empty.
std::string PrefixFileVolumeID(std::string_view volid);
// The identifier of a volume summary or status document: the prefixed volume identifier, "_"
// and the scanner run identifier in decimal ("vol_abc", 7 -> "vol_abc_7").
std::string VolumeRunDocID(std::string_view prefixed_volume_id, std::uint32_t scanner_run_id);
// The identifier of a closure record: the scanner run identifier in decimal, "_" and the agent
// name, empty for an update of every agent (7, "a1" -> "7_a1"; 7, "" -> "7_"). The run's digits
// end at the first "_", so no two runs and agents share one.
std::string StatusClosureDocID(std::uint32_t scanner_run_id, std::string_view agent_name);

// The bodies that create the indices, compact JSON: typed (Elasticsearch 6)
// {"mappings":{"_doc":{"properties":{...}}}}, typeless {"mappings":{"properties":{...}}}. A
// closure record is a VolumeScanStatusUpdate, its members mapped as in the status index.
const std::string& VolumeSummaryMapping(es::APIDialect dialect = es::APIDialect::kTyped);
const std::string& FileInfoMapping(es::APIDialect dialect = es::APIDialect::kTyped);
const std::string& StatusSummaryMapping(es::APIDialect dialect = es::APIDialect::kTyped);
const std::string& StatusClosureMapping(es::APIDialect dialect = es::APIDialect::kTyped);

}  // namespace agg::aggregation
