#pragma once

// Table-driven JSON reading and writing for the aggregation's records.
//
// Each record type is described once by a RecordDesc: its fields in order, each with its field
// name (for %+v), its JSON key, its kind and whether it is left out when zero. One streaming
// (SAX) decoder walks these tables, and the writer (json_writer.h) is generated from them, so
// every record follows the same rules. Nothing here is shared between calls: all functions are
// safe to call from any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ctserr/result.h"

namespace agg::aggregation::internal {

enum class Kind : std::uint8_t {
  kString,
  kBool,
  kUint64,
  kUint32,
  kInt64,
  kFileMode,     // unsigned 32-bit when read, StoredInt32 when written (filemode, gid)
  kFloat64,      // any JSON number
  kInt64Triple,  // std::array<std::int64_t, 3>: fills in order, ignores further elements;
                 // each place written as StoredInt32
  kRecord,       // a nested record described by `nested`
  kRecordList,   // std::vector of records described by `nested`, handled through `list`
};

struct RecordDesc;

// The form a number takes in a signed 32-bit ("integer") index field: its low 32 bits read as a
// signed number. Values in [-2^31, 2^32) keep all their bits (2^31 -> -2^31, 2^32-1 -> -1), so
// `stored & 0xffffffff` gives back any unsigned 32-bit value; wider values keep only their low
// 32 bits. A store refuses a number that does not fit the field, and with it the whole document.
constexpr std::int32_t StoredInt32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

// Operations on a std::vector of records, type-erased.
struct ListOps {
  void (*clear)(void* list);
  void (*reserve)(void* list, std::size_t n);
  void* (*append)(void* list);  // appends a zero record and returns it
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
};

struct FieldDesc {
  std::string_view name;  // the field's name, as %+v prints it
  std::string_view key;   // the JSON member name
  Kind kind;
  bool omit_empty;
  void* (*addr)(void* record);  // the field inside `record`
  const RecordDesc* nested;     // kRecord and kRecordList only
  const ListOps* list;          // kRecordList only
  // Keys of up to sixteen bytes are matched as two little-endian words instead of byte by
  // byte: the first eight bytes (zero past the end), and for keys longer than eight bytes
  // their last eight.
  std::uint64_t key_head;
  std::uint64_t key_tail;
  // The same for the key followed by its closing quote, as it stands in the text, for keys of
  // up to fifteen bytes: the first eight bytes and the eight that end with the quote, each
  // compared under its mask (shorter keys compare their first word twice).
  std::uint64_t quoted_head;
  std::uint64_t quoted_head_mask;
  std::uint64_t quoted_tail;
  std::uint64_t quoted_tail_mask;
  std::uint32_t quoted_tail_at;
};

static_assert(std::endian::native == std::endian::little, "key words are little-endian");

constexpr std::uint64_t KeyWord(std::string_view key, std::size_t first) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8 && first + i < key.size(); ++i) {
    w |= std::uint64_t{static_cast<unsigned char>(key[first + i])} << (8 * i);
  }
  return w;
}

// Eight bytes of `key` followed by a quote, from byte `first`, zero past the quote.
constexpr std::uint64_t QuotedKeyWord(std::string_view key, std::size_t first) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8 && first + i <= key.size(); ++i) {
    const char c = first + i < key.size() ? key[first + i] : '"';
    w |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * i);
  }
  return w;
}

constexpr std::uint64_t LowBytesMask(std::size_t n) {
  return n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
}

constexpr FieldDesc MakeField(std::string_view name, std::string_view key, Kind kind,
                              bool omit_empty, void* (*addr)(void*),
                              const RecordDesc* nested = nullptr, const ListOps* list = nullptr) {
  return FieldDesc{
      name,
      key,
      kind,
      omit_empty,
      addr,
      nested,
      list,
      KeyWord(key, 0),
      key.size() > 8 ? KeyWord(key, key.size() - 8) : 0,
      QuotedKeyWord(key, 0),
      LowBytesMask(key.size() + 1),
      key.size() + 1 > 8 ? QuotedKeyWord(key, key.size() + 1 - 8) : QuotedKeyWord(key, 0),
      LowBytesMask(key.size() + 1),
      key.size() + 1 > 8 ? static_cast<std::uint32_t>(key.size() + 1 - 8) : 0};
}

struct RecordDesc {
  std::string_view name;  // the record type's name, used in error texts
  const FieldDesc* fields;
  std::size_t count;
};

// Runs of string bytes that JSON writes as they are: everything but '"', '\\' and control
// characters. Both directions spend much of their time on such runs, so they are found eight
// bytes at a time (little-endian words) and copied in one piece instead of byte by byte.

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// A high bit set in each byte of `w` that is '"', '\\' or below 0x20. Bytes above the first
// such byte may be marked falsely (a borrow runs upwards), so only the lowest mark is exact:
// it is the only one used.
constexpr std::uint64_t SpecialMask(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((w - kOnes * 0x20) & ~w)) &
         kHighBits;
}

// Index of the byte of the lowest mark. REQUIRES: mask != 0.
constexpr std::size_t FirstMarked(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

constexpr bool IsSpecialByte(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// Decodes the JSON object `json` into `record` (described by `desc`), which must hold zero
// values on entry. On failure `record` may be partly filled and must be discarded; the error
// is plain and names the record, the key path and what was wrong.
Result<void> DecodeRecord(std::string_view json, const RecordDesc& desc, void* record);

// Appends `record` as %v (with_names false) or %+v (with_names true) prints it:
// "{Field:value ...}", strings unquoted, lists in brackets separated by blanks.
void FormatRecord(std::string& out, const RecordDesc& desc, const void* record, bool with_names);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUTF8(std::string_view s);

// Appends `s` to `out` with each byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD.
void AppendValidUTF8(std::string& out, std::string_view s);

}  // namespace agg::aggregation::internal
