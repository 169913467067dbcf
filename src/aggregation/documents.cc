/*
 * Describes each aggregation document and search answer as a constexpr table of field rows, and
 * builds the index mappings from matching property lists. Each row is made from a member pointer:
 * its kind comes from the member's type, and its address function finds the member inside a
 * record. Decoding, encoding and %v formatting all walk the same tables, so a row's key, order and
 * omit-empty flag hold for all three. Decoding tries the fast decoder first and falls back to the
 * RapidJSON one; search answers whose total may be an object are flattened before either runs.
 * Mappings are built on first use, in both the typed and typeless forms, and kept until the
 * process ends.
 */
#include "aggregation/documents.h"

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <iterator>
#include <span>
#include <type_traits>

#include "aggregation/internal/json_codec.h"
#include "aggregation/internal/json_writer.h"
#include "aggregation/internal/record_tables.h"
#include "aggregation/internal/simd_decoder.h"
#include "common/format.h"

namespace agg::aggregation {
namespace {

using internal::FieldDesc;
using internal::Kind;
using internal::ListOps;
using internal::RecordDesc;

// Names the true value passed as omit_empty in the tables, so a row reads as what it means rather
// than as a bare flag.
constexpr bool kOmitEmpty = true;

// Splits a pointer-to-member type into its owning record and member type. Only the specialization
// is defined, so passing anything but a data member pointer fails to compile.
template <typename>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// Tells a std::vector member apart from everything else; Elem exists only in the specialization,
// so it may be named only after value is checked.
template <typename T>
struct VectorOf {
  static constexpr bool value = false;
};
template <typename T>
struct VectorOf<std::vector<T>> {
  static constexpr bool value = true;
  using Elem = T;
};

// Type-erased operations on a std::vector<T>: clear, reserve, append a default element and return
// its address, size, and the address of element i. The codec fills and reads list fields through
// these without knowing T. One instance exists per element type and is shared by every list field
// of that type; the index passed to the last one must be below the size.
template <typename T>
constexpr ListOps kListOps = {
    [](void* list) { static_cast<std::vector<T>*>(list)->clear(); },
    [](void* list, std::size_t n) { static_cast<std::vector<T>*>(list)->reserve(n); },
    [](void* list) -> void* { return &static_cast<std::vector<T>*>(list)->emplace_back(); },
    [](const void* list) { return static_cast<const std::vector<T>*>(list)->size(); },
    [](const void* list, std::size_t i) -> const void* {
      return &(*static_cast<const std::vector<T>*>(list))[i];
    },
};

// The address the codec reads and writes for member M: a FileMode is handled as its
// unsigned 32 bits, the efl_id array as its first element.
template <auto M>
void* FieldAddr(void* record) {
  using R = typename MemberOf<decltype(M)>::Record;
  using T = typename MemberOf<decltype(M)>::Type;
  // Binds a reference to member M of the record, so the branches below can return an address
  // inside it.
  auto& field = static_cast<R*>(record)->*M;
  // A FileMode is read and written through its 32-bit value, and the three-int64 array through its
  // first element, so the codec sees three consecutive int64 values there.
  if constexpr (std::is_same_v<T, FileMode>) {
    return &field.value;
  } else if constexpr (std::is_same_v<T, std::array<std::int64_t, 3>>) {
    return field.data();
  } else {
    return &field;
  }
}

// Checks run in order, and the first match returns. Any vector becomes a record list, and any type
// not listed here falls through to kRecord, so a new scalar member type must be added here or it
// will be treated as a nested record needing a table.
template <typename T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::kString;
  if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
  if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::kUint64;
  if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::kUint32;
  if constexpr (std::is_same_v<T, std::int64_t>) return Kind::kInt64;
  if constexpr (std::is_same_v<T, FileMode>) return Kind::kFileMode;
  if constexpr (std::is_same_v<T, double>) return Kind::kFloat64;
  if constexpr (std::is_same_v<T, std::array<std::int64_t, 3>>) return Kind::kInt64Triple;
  if constexpr (VectorOf<T>::value) return Kind::kRecordList;
  return Kind::kRecord;
}

// One row of a record's table; the kind follows from the member's type. Nested records and
// lists of records name the table of their record in `nested`.
template <auto M>
constexpr FieldDesc Field(std::string_view name, std::string_view key, bool omit_empty = false,
                          const RecordDesc* nested = nullptr) {
  using T = typename MemberOf<decltype(M)>::Type;
  // Stays null for every member that is not a vector; only record-list rows carry list operations.
  const ListOps* list = nullptr;
  if constexpr (VectorOf<T>::value) list = &kListOps<typename VectorOf<T>::Elem>;
  // The address function is instantiated once per member, so each row holds a plain function
  // pointer that needs no captured state.
  return internal::MakeField(name, key, KindOf<T>(), omit_empty, &FieldAddr<M>, nested, list);
}

// A uint32_t member that the index maps as a signed 32-bit "integer": read like any uint32_t,
// written as internal::StoredInt32, the way FileMode is.
template <auto M>
constexpr FieldDesc Signed32Field(std::string_view name, std::string_view key, bool omit_empty) {
  // Kept to uint32_t members: kFileMode handles the address as 32 unsigned bits, which is what
  // FieldAddr returns for a plain uint32_t member, just as it does for a FileMode's value.
  static_assert(std::is_same_v<typename MemberOf<decltype(M)>::Type, std::uint32_t>);
  return internal::MakeField(name, key, Kind::kFileMode, omit_empty, &FieldAddr<M>);
}

// N is deduced from the array, so the count in the descriptor cannot drift from the rows in the
// table.
template <std::size_t N>
constexpr RecordDesc Record(std::string_view name, const FieldDesc (&fields)[N]) {
  return RecordDesc{name, fields, N};
}

// The field tables: field order is member order in the documents.

constexpr FieldDesc kVolumeInfoFields[] = {
    Field<&volumeInfo::ID>("ID", "volumeID"),
    Field<&volumeInfo::FileID>("FileID", "fileID"),
    Field<&volumeInfo::ServerName>("ServerName", "serverName"),
    Field<&volumeInfo::Name>("Name", "volumeName"),
    Field<&volumeInfo::PoolName>("PoolName", "poolName"),
    Field<&volumeInfo::Files>("Files", "files"),
    Field<&volumeInfo::Size>("Size", "size"),
    Field<&volumeInfo::NotInUseSize>("NotInUseSize", "notInUseSize"),
    Field<&volumeInfo::UsedSize>("UsedSize", "usedSize"),
    Field<&volumeInfo::LastScannedTime>("LastScannedTime", "lastScannedTime"),
    Field<&volumeInfo::IsIncr>("IsIncr", "is_incremental"),
    Field<&volumeInfo::ScannerRunID>("ScannerRunID", "scannerrunid"),
    Field<&volumeInfo::RunID>("RunID", "runid", kOmitEmpty),
};
// Also nested as the _source of each search hit in the latest-full-run answer below.
constexpr RecordDesc kVolumeInfoDesc = Record("volumeInfo", kVolumeInfoFields);

// efl_id is the one member of a file document that is written also when zero. efl_id,
// filemode and gid are mapped as signed 32-bit "integer" fields and written in that form.
constexpr FieldDesc kFileJSONFields[] = {
    Field<&FileJSON::EFLID>("EFLID", "efl_id"),
    Field<&FileJSON::FileID>("FileID", "fileid", kOmitEmpty),
    Field<&FileJSON::ParentID>("ParentID", "parentid", kOmitEmpty),
    Field<&FileJSON::VolumeID>("VolumeID", "volid", kOmitEmpty),
    Field<&FileJSON::LastFullRunID>("LastFullRunID", "lastfullrunid", kOmitEmpty),
    Field<&FileJSON::ScannerRunID>("ScannerRunID", "scannerrunid", kOmitEmpty),
    Field<&FileJSON::RunID>("RunID", "runid", kOmitEmpty),
    Field<&FileJSON::Name>("Name", "fileName", kOmitEmpty),
    Field<&FileJSON::IsDir>("IsDir", "isDir", kOmitEmpty),
    Field<&FileJSON::DeviceID>("DeviceID", "dev", kOmitEmpty),
    Field<&FileJSON::Inode>("Inode", "inode", kOmitEmpty),
    Field<&FileJSON::NumLink>("NumLink", "num_link", kOmitEmpty),
    Field<&FileJSON::Mode>("Mode", "filemode", kOmitEmpty),
    Field<&FileJSON::UID>("UID", "uid", kOmitEmpty),
    Field<&FileJSON::UserName>("UserName", "user_name", kOmitEmpty),
    Signed32Field<&FileJSON::GID>("GID", "gid", kOmitEmpty),
    Field<&FileJSON::RDeviceID>("RDeviceID", "rdev", kOmitEmpty),
    Field<&FileJSON::Size>("Size", "size", kOmitEmpty),
    Field<&FileJSON::BlockSize>("BlockSize", "blksize", kOmitEmpty),
    Field<&FileJSON::Blocks>("Blocks", "blocks", kOmitEmpty),
    Field<&FileJSON::Type>("Type", "fileType", kOmitEmpty),
    Field<&FileJSON::AccessTime>("AccessTime", "accessTime", kOmitEmpty),
    Field<&FileJSON::ModifiedTime>("ModifiedTime", "modifiedTime", kOmitEmpty),
    Field<&FileJSON::CTime>("CTime", "ctime", kOmitEmpty),
    Field<&FileJSON::Action>("Action", "action", kOmitEmpty),
};
// Also used as the element table of the files list of a chunk, so it must be defined before
// kFileChunksFields.
constexpr RecordDesc kFileJSONDesc = Record("FileJSON", kFileJSONFields);

// files is a list of file records: its kind comes from the vector member, and its elements are
// read and written through kFileJSONDesc.
constexpr FieldDesc kFileChunksFields[] = {
    Field<&fileChunks::VolumeID>("VolumeID", "volumeID"),
    Field<&fileChunks::ChunkNo>("ChunkNo", "chunkNo"),
    Field<&fileChunks::Files>("Files", "files", false, &kFileJSONDesc),
};
constexpr RecordDesc kFileChunksDesc = Record("fileChunks", kFileChunksFields);

// Size goes under usedSize: the recount stores the summed file sizes as the used size.
constexpr FieldDesc kVolMetadataUpdateFields[] = {
    Field<&VolMetadataUpdate::ID>("ID", "volumeID"),
    Field<&VolMetadataUpdate::ServerName>("ServerName", "serverName"),
    Field<&VolMetadataUpdate::Name>("Name", "volumeName"),
    Field<&VolMetadataUpdate::PoolName>("PoolName", "poolName"),
    Field<&VolMetadataUpdate::Files>("Files", "files"),
    Field<&VolMetadataUpdate::Size>("Size", "usedSize"),
    Field<&VolMetadataUpdate::ScannerRunID>("ScannerRunID", "scannerrunid"),
    Field<&VolMetadataUpdate::RunID>("RunID", "runid"),
};
constexpr RecordDesc kVolMetadataUpdateDesc = Record("VolMetadataUpdate", kVolMetadataUpdateFields);

constexpr FieldDesc kScannerStatusFields[] = {
    Field<&ScannerStatus::AgentName>("AgentName", "agentName"),
    Field<&ScannerStatus::VolumeID>("VolumeID", "volumeID"),
    Field<&ScannerStatus::VolumeName>("VolumeName", "volumeName"),
    Field<&ScannerStatus::LastScannedTime>("LastScannedTime", "lastScannedTime"),
    Field<&ScannerStatus::RunID>("RunID", "runid"),
    Field<&ScannerStatus::ScannerRunID>("ScannerRunID", "scannerrunid"),
    Field<&ScannerStatus::StartTime>("StartTime", "startTime"),
    Field<&ScannerStatus::EndTime>("EndTime", "endTime"),
    Field<&ScannerStatus::Status>("Status", "status"),
    Field<&ScannerStatus::Description>("Description", "description"),
};
constexpr RecordDesc kScannerStatusDesc = Record("ScannerStatus", kScannerStatusFields);

constexpr FieldDesc kVolumeScanStatusUpdateFields[] = {
    Field<&VolumeScanStatusUpdate::AgentName>("AgentName", "agentName"),
    Field<&VolumeScanStatusUpdate::ScannerRunID>("ScannerRunID", "scannerrunid"),
    Field<&VolumeScanStatusUpdate::EndTime>("EndTime", "endTime"),
    Field<&VolumeScanStatusUpdate::Status>("Status", "status"),
    Field<&VolumeScanStatusUpdate::Description>("Description", "description"),
};
constexpr RecordDesc kVolumeScanStatusUpdateDesc =
    Record("VolumeScanStatusUpdate", kVolumeScanStatusUpdateFields);

// The latest-full-run answer is described from the innermost table outward, because each row names
// the table defined just before it. Decoding reads aggregations, then latest, then hits with total
// and hits, each hit's _source being a volumeInfo.
constexpr FieldDesc kHitFields[] = {
    Field<&LatestFullRun::Hit::Source>("Source", "_source", false, &kVolumeInfoDesc),
};
constexpr RecordDesc kHitDesc = Record("Hit", kHitFields);

constexpr FieldDesc kTopHitsFields[] = {
    Field<&LatestFullRun::TopHits::Total>("Total", "total"),
    Field<&LatestFullRun::TopHits::Hits>("Hits", "hits", false, &kHitDesc),
};
constexpr RecordDesc kTopHitsDesc = Record("TopHits", kTopHitsFields);

constexpr FieldDesc kLatestAggFields[] = {
    Field<&LatestFullRun::LatestAgg::Hits>("Hits", "hits", false, &kTopHitsDesc),
};
constexpr RecordDesc kLatestAggDesc = Record("LatestAgg", kLatestAggFields);

constexpr FieldDesc kLatestAggsFields[] = {
    Field<&LatestFullRun::Aggs::Latest>("Latest", "latest", false, &kLatestAggDesc),
};
constexpr RecordDesc kLatestAggsDesc = Record("Aggs", kLatestAggsFields);

constexpr FieldDesc kLatestFullRunFields[] = {
    Field<&LatestFullRun::Aggregations>("Aggregations", "aggregations", false, &kLatestAggsDesc),
};
constexpr RecordDesc kLatestFullRunDesc = Record("LatestFullRun", kLatestFullRunFields);

// The count answer reads hits.total and aggregations.usedsize.value; DecodeStatReponse flattens
// hits.total first, since typeless stores send it as an object.
constexpr FieldDesc kHitCountFields[] = {
    Field<&StatReponse::HitCount::Total>("Total", "total"),
};
constexpr RecordDesc kHitCountDesc = Record("HitCount", kHitCountFields);

constexpr FieldDesc kSumFields[] = {
    Field<&StatReponse::Sum::Value>("Value", "value"),
};
constexpr RecordDesc kSumDesc = Record("Sum", kSumFields);

constexpr FieldDesc kStatAggsFields[] = {
    Field<&StatReponse::Aggs::UsedSize>("UsedSize", "usedsize", false, &kSumDesc),
};
constexpr RecordDesc kStatAggsDesc = Record("Aggs", kStatAggsFields);

constexpr FieldDesc kStatReponseFields[] = {
    Field<&StatReponse::Hits>("Hits", "hits", false, &kHitCountDesc),
    Field<&StatReponse::Aggregations>("Aggregations", "aggregations", false, &kStatAggsDesc),
};
constexpr RecordDesc kStatReponseDesc = Record("StatReponse", kStatReponseFields);

// The usual text is read by the fast decoder; anything it leaves (errors included) is decoded
// again from a fresh record by the RapidJSON one, which holds the rules and words the errors.
template <typename T>
Result<T> Decode(std::string_view json, const RecordDesc& desc, std::size_t readable = 0) {
  // readable is passed only to the fast decoder; DecodeFileChunks is the only caller here that
  // sets it.
  T record;
  if (internal::TryDecodeRecordSimd(json, readable, desc, &record)) {
    return Result<T>(std::move(record));
  }
  // A failed fast pass may have filled part of the record, so it is reset; otherwise leftover
  // members or list elements would survive into the second decode.
  record = T{};
  // Any error returned comes from the RapidJSON decoder, which names the position and the rule
  // broken.
  if (Result<void> r = internal::DecodeRecord(json, desc, &record); !r) {
    return r.error();
  }
  return Result<T>(std::move(record));
}

// Typeless stores report a search's total as {"value":n,"relation":"eq"|"gte"} where
// Elasticsearch 6 sends the number alone. Rewrites such an object at `pointer` into its value, so
// that one record reads both; text without one is returned unchanged (`rewritten` stays empty).
// With `exact`, a total that is only a lower bound fails: a count built on it would be wrong.
Result<void> FlattenTotal(std::string_view json, const char* pointer, bool exact,
                          std::string& rewritten) {
  // Elasticsearch 6 answers never have a relation: they keep the single decoding pass.
  if (json.find("\"relation\"") == std::string_view::npos) return Ok();
  // The text holds "relation" somewhere, which may also be inside a value such as a file name, so
  // the whole document is parsed and the pointer checked before anything is rewritten.
  rapidjson::Document doc;
  doc.Parse(json.data(), json.size());
  // rewritten stays empty, so the original text goes to the decoder, which reports the error with
  // its position.
  if (doc.HasParseError()) return Ok();  // the decoder reports it with its position
  rapidjson::Value* total = rapidjson::Pointer(pointer).Get(doc);
  // A total that is missing or already a number needs no rewrite; the text is decoded as sent.
  if (total == nullptr || !total->IsObject()) return Ok();
  // Looked up through a const view: comparing rapidjson's mutable member iterators is ambiguous
  // in C++20 (clang warns), comparing its const ones is not.
  const rapidjson::Value& members = *total;
  const auto value = members.FindMember("value");
  // Example: {"hits":{"total":{"relation":"eq"}}} fails here, because there is no number to put in
  // the object's place.
  if (value == members.MemberEnd() || !value->value.IsNumber()) {
    return Err::Plain(strfmt::Sprintf("%s: want a number in \"value\"", pointer));
  }
  const auto relation = members.FindMember("relation");
  // A missing relation counts as exact; any relation other than the string "eq" fails only when
  // exact. Example: {"value":10000,"relation":"gte"} at /hits/total fails with exact, and without
  // it becomes 10000.
  if (exact && relation != members.MemberEnd() &&
      !(relation->value.IsString() && std::string_view(relation->value.GetString()) == "eq")) {
    return Err::Plain(strfmt::Sprintf(
        "%s is only a lower bound, not a count: the search must track total hits", pointer));
  }
  // The number is copied with the document's allocator before it replaces the object that holds
  // it; the object, and the member it came from, go away on the assignment.
  rapidjson::Value number(value->value, doc.GetAllocator());
  *total = std::move(number);
  // The document is written back compactly, so whitespace from the answer is lost; the rewritten
  // text is never empty, since any parsed value writes at least one character.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  doc.Accept(w);
  rewritten.assign(buffer.GetString(), buffer.GetSize());
  return Ok();
}

// An empty rewritten string means nothing was flattened, so the original text is decoded in place
// without a copy.
template <typename T>
Result<T> DecodeWithTotal(std::string_view json, const RecordDesc& desc, const char* pointer,
                          bool exact) {
  std::string rewritten;
  if (Result<void> r = FlattenTotal(json, pointer, exact, rewritten); !r) return r.error();
  return Decode<T>(rewritten.empty() ? json : std::string_view(rewritten), desc);
}

// The table is a template argument, so EncodeRecord is instantiated for each record type with its
// rows known at compile time.
template <const RecordDesc& R, typename T>
std::string EncodeToString(const T& record) {
  std::string out;
  internal::EncodeRecord<R>(out, &record);
  return out;
}

// Index mappings.

struct Property {
  std::string_view name;
  // Only "date" gets a format in BuildMapping; every other type string is written as given.
  std::string_view type;  // "date" properties hold seconds since the epoch
};

// The names match the keys of volumeInfo's table; this index has no date properties, so its times
// are stored as plain long values.
constexpr Property kVolumeSummaryProperties[] = {
    {"fileID", "keyword"},
    {"volumeID", "keyword"},
    {"volumeName", "keyword"},
    {"serverName", "keyword"},
    {"poolName", "keyword"},
    {"files", "long"},
    {"size", "long"},
    {"notInUseSize", "long"},
    {"usedSize", "long"},
    {"lastScannedTime", "long"},
    {"is_incremental", "boolean"},
    {"runid", "long"},
    {"scannerrunid", "long"},
};

// Every "integer" property here is written as internal::StoredInt32 by the file record's
// encoder (efl_id, filemode, gid); the other two indices have none.
constexpr Property kFileInfoProperties[] = {
    {"efl_id", "integer"},     {"fileid", "keyword"},    {"parentid", "keyword"},
    {"volid", "keyword"},      {"runid", "long"},        {"fileName", "keyword"},
    {"lastfullrunid", "long"}, {"scannerrunid", "long"}, {"isDir", "boolean"},
    {"dev", "long"},           {"inode", "long"},        {"num_link", "long"},
    {"filemode", "integer"},   {"uid", "keyword"},       {"user_name", "keyword"},
    {"gid", "integer"},        {"rdev", "long"},         {"size", "long"},
    {"blksize", "long"},       {"blocks", "long"},       {"fileType", "keyword"},
    {"accessTime", "date"},    {"modifiedTime", "date"}, {"ctime", "date"},
    {"action", "keyword"},
};

// Matches the keys of ScannerStatus's table; startTime and endTime are seconds since the epoch.
constexpr Property kStatusSummaryProperties[] = {
    {"volumeID", "keyword"},     {"agentName", "keyword"}, {"volumeName", "keyword"},
    {"lastScannedTime", "long"}, {"runid", "long"},        {"scannerrunid", "long"},
    {"startTime", "date"},       {"endTime", "date"},      {"status", "keyword"},
    {"description", "keyword"},
};

// Matches the keys of VolumeScanStatusUpdate's table, the closing update of a scanner run.
constexpr Property kStatusClosureProperties[] = {
    {"agentName", "keyword"}, {"scannerrunid", "long"},   {"endTime", "date"},
    {"status", "keyword"},    {"description", "keyword"},
};

// Writes compact JSON. Typeless: {"mappings":{"properties":{"fileID":{"type":"keyword"},...}}}.
// Typed puts an object named kDocType between mappings and properties. A date property gets a
// format, for example "accessTime":{"type":"date","format":"epoch_second"}.
std::string BuildMapping(std::span<const Property> properties, es::APIDialect dialect) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto key = [&w](std::string_view k) {
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
  };
  auto text = [&w](std::string_view s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  key("mappings");
  w.StartObject();
  // Typed is the only dialect that nests the properties under the document type; every other
  // dialect gets the flat form.
  const bool typed = dialect == es::APIDialect::kTyped;
  if (typed) {
    key(kDocType);
    w.StartObject();
  }
  key("properties");
  w.StartObject();
  for (const Property& p : properties) {
    key(p.name);
    w.StartObject();
    key("type");
    text(p.type);
    if (p.type == "date") {
      key("format");
      text("epoch_second");
    }
    w.EndObject();
  }
  // Closes properties, then the type object when one was opened, then mappings, then the root, in
  // the reverse of the order they were opened.
  w.EndObject();
  if (typed) w.EndObject();
  w.EndObject();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// FileMode

std::string FileMode::MarshalJSON() const {
  // Writes the signed stored form, the same form the file encoder writes for filemode, so the
  // "integer" mapping accepts modes whose high bit is set.
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof(buf), internal::StoredInt32(value));
  return std::string(buf, r.ptr);
}

// Formatting shows the unsigned value, unlike MarshalJSON, so %v and the stored JSON can differ
// for modes at or above 2^31.
void FileMode::FormatTo(std::string& out, bool with_names) const {
  strfmt::AppendValue(out, value, with_names);
}

// %v and %+v

void volumeInfo::FormatTo(std::string& out, bool with_names) const {
  // Each record formats by walking its own table, and with_names selects the %+v form.
  internal::FormatRecord(out, kVolumeInfoDesc, this, with_names);
}
void FileJSON::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kFileJSONDesc, this, with_names);
}
void fileChunks::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kFileChunksDesc, this, with_names);
}
void VolMetadataUpdate::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kVolMetadataUpdateDesc, this, with_names);
}
void ScannerStatus::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kScannerStatusDesc, this, with_names);
}
void VolumeScanStatusUpdate::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kVolumeScanStatusUpdateDesc, this, with_names);
}
void LatestFullRun::Hit::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kHitDesc, this, with_names);
}
void LatestFullRun::TopHits::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kTopHitsDesc, this, with_names);
}
void LatestFullRun::LatestAgg::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kLatestAggDesc, this, with_names);
}
void LatestFullRun::Aggs::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kLatestAggsDesc, this, with_names);
}
void LatestFullRun::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kLatestFullRunDesc, this, with_names);
}
void StatReponse::HitCount::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kHitCountDesc, this, with_names);
}
void StatReponse::Sum::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kSumDesc, this, with_names);
}
void StatReponse::Aggs::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kStatAggsDesc, this, with_names);
}
void StatReponse::FormatTo(std::string& out, bool with_names) const {
  internal::FormatRecord(out, kStatReponseDesc, this, with_names);
}

// Decoding

Result<volumeInfo> DecodeVolumeInfo(std::string_view json) {
  return Decode<volumeInfo>(json, kVolumeInfoDesc);
}
Result<FileJSON> DecodeFileJSON(std::string_view json) {
  return Decode<FileJSON>(json, kFileJSONDesc);
}
Result<fileChunks> DecodeFileChunks(std::string_view json) {
  return Decode<fileChunks>(json, kFileChunksDesc);
}
// The one decode entry that takes readable, which only the fast decoder uses.
Result<fileChunks> DecodeFileChunks(std::string_view json, std::size_t readable) {
  return Decode<fileChunks>(json, kFileChunksDesc, readable);
}
Result<VolMetadataUpdate> DecodeVolMetadataUpdate(std::string_view json) {
  return Decode<VolMetadataUpdate>(json, kVolMetadataUpdateDesc);
}
Result<ScannerStatus> DecodeScannerStatus(std::string_view json) {
  return Decode<ScannerStatus>(json, kScannerStatusDesc);
}
Result<VolumeScanStatusUpdate> DecodeVolumeScanStatusUpdate(std::string_view json) {
  return Decode<VolumeScanStatusUpdate>(json, kVolumeScanStatusUpdateDesc);
}
// Only the presence of a full run is read from its count, so a lower bound serves.
Result<LatestFullRun> DecodeLatestFullRun(std::string_view json) {
  // exact is false: a "gte" total still decodes, taking its value as the count.
  return DecodeWithTotal<LatestFullRun>(json, kLatestFullRunDesc, "/aggregations/latest/hits/total",
                                        false);
}
Result<StatReponse> DecodeStatReponse(std::string_view json) {
  // exact is true: this total and the used-size sum feed a recount, so a total that is only a
  // lower bound is refused rather than stored.
  return DecodeWithTotal<StatReponse>(json, kStatReponseDesc, "/hits/total", true);
}

// Encoding

std::string Encode(const volumeInfo& v) { return EncodeToString<kVolumeInfoDesc>(v); }
std::string Encode(const FileJSON& f) { return EncodeToString<kFileJSONDesc>(f); }
std::string Encode(const fileChunks& c) { return EncodeToString<kFileChunksDesc>(c); }
std::string Encode(const VolMetadataUpdate& u) { return EncodeToString<kVolMetadataUpdateDesc>(u); }
std::string Encode(const ScannerStatus& s) { return EncodeToString<kScannerStatusDesc>(s); }
std::string Encode(const VolumeScanStatusUpdate& u) {
  return EncodeToString<kVolumeScanStatusUpdateDesc>(u);
}

// Writes into the caller's buffer, without the temporary string Encode builds for each document.
void EncodeTo(std::string& out, const volumeInfo& v) {
  internal::EncodeRecord<kVolumeInfoDesc>(out, &v);
}
void EncodeTo(std::string& out, const FileJSON& f) {
  internal::EncodeRecord<kFileJSONDesc>(out, &f);
}
void EncodeTo(std::string& out, const fileChunks& c) {
  internal::EncodeRecord<kFileChunksDesc>(out, &c);
}
void EncodeTo(std::string& out, const VolMetadataUpdate& u) {
  internal::EncodeRecord<kVolMetadataUpdateDesc>(out, &u);
}
void EncodeTo(std::string& out, const ScannerStatus& s) {
  internal::EncodeRecord<kScannerStatusDesc>(out, &s);
}
void EncodeTo(std::string& out, const VolumeScanStatusUpdate& u) {
  internal::EncodeRecord<kVolumeScanStatusUpdateDesc>(out, &u);
}

// The tables, for the tests and fuzzers that compare the decoders

namespace internal {
// Overloads are chosen by the pointer's static type, so a null pointer of the record type selects
// its table.
const RecordDesc& TableOf(const volumeInfo*) { return kVolumeInfoDesc; }
const RecordDesc& TableOf(const FileJSON*) { return kFileJSONDesc; }
const RecordDesc& TableOf(const fileChunks*) { return kFileChunksDesc; }
const RecordDesc& TableOf(const VolMetadataUpdate*) { return kVolMetadataUpdateDesc; }
const RecordDesc& TableOf(const ScannerStatus*) { return kScannerStatusDesc; }
const RecordDesc& TableOf(const VolumeScanStatusUpdate*) { return kVolumeScanStatusUpdateDesc; }
const RecordDesc& TableOf(const LatestFullRun*) { return kLatestFullRunDesc; }
const RecordDesc& TableOf(const StatReponse*) { return kStatReponseDesc; }
}  // namespace internal

// Document identifiers

std::string PrefixVolumeID(std::string_view volume_id) {
  // Reserves the exact length, so the prefix and the ID are joined with a single allocation.
  std::string id;
  id.reserve(kVolumeIDPrefix.size() + volume_id.size());
  id += kVolumeIDPrefix;
  id += volume_id;
  return id;
}

// An empty volume ID stays empty instead of becoming the bare prefix, so the omit-empty volid row
// leaves it out of a file document.
std::string PrefixFileVolumeID(std::string_view volid) {
  if (volid.empty()) return std::string();
  return PrefixVolumeID(volid);
}

// Joins the prefixed volume ID and the run number with an underscore. Example: run 42 gives the
// prefixed ID followed by "_42". The 16-byte buffer holds the 10 digits of any uint32_t.
std::string VolumeRunDocID(std::string_view prefixed_volume_id, std::uint32_t scanner_run_id) {
  char digits[16];
  auto r = std::to_chars(digits, digits + sizeof(digits), scanner_run_id);
  std::string id;
  id.reserve(prefixed_volume_id.size() + 1 + static_cast<std::size_t>(r.ptr - digits));
  id += prefixed_volume_id;
  id += '_';
  id.append(digits, r.ptr);
  return id;
}

// Puts the run number first, then the agent name. Example: run 42 and agent "agent1" give
// "42_agent1".
std::string StatusClosureDocID(std::uint32_t scanner_run_id, std::string_view agent_name) {
  char digits[16];
  auto r = std::to_chars(digits, digits + sizeof(digits), scanner_run_id);
  std::string id(digits, r.ptr);
  id += '_';
  id += agent_name;
  return id;
}

// Mappings: built once, never destroyed (read by any thread until the process ends).

namespace {

// Both forms of one index's mapping.
struct Mappings {
  // Both forms are built in the constructor, so of() only picks one and never builds anything.
  std::string typed;
  std::string typeless;

  explicit Mappings(std::span<const Property> properties)
      : typed(BuildMapping(properties, es::APIDialect::kTyped)),
        typeless(BuildMapping(properties, es::APIDialect::kTypeless)) {}
  const std::string& of(es::APIDialect dialect) const {
    return dialect == es::APIDialect::kTyped ? typed : typeless;
  }
};

}  // namespace

const std::string& VolumeSummaryMapping(es::APIDialect dialect) {
  // The function-local static is set on the first call, with the language serializing racing first
  // calls. It is never deleted, so returned references stay valid even for code running during
  // exit.
  static const Mappings* const mappings = new Mappings(kVolumeSummaryProperties);
  return mappings->of(dialect);
}

const std::string& FileInfoMapping(es::APIDialect dialect) {
  // Same pattern: the file-index mapping is built once, on the first call, and is kept until the
  // process ends.
  static const Mappings* const mappings = new Mappings(kFileInfoProperties);
  return mappings->of(dialect);
}

const std::string& StatusSummaryMapping(es::APIDialect dialect) {
  // Same pattern, for the scanner status summary index.
  static const Mappings* const mappings = new Mappings(kStatusSummaryProperties);
  return mappings->of(dialect);
}

const std::string& StatusClosureMapping(es::APIDialect dialect) {
  // Same pattern, for the index of closing run-status updates.
  static const Mappings* const mappings = new Mappings(kStatusClosureProperties);
  return mappings->of(dialect);
}

}  // namespace agg::aggregation
