#pragma once

// Writing records as JSON with RapidJSON's Writer, generated at compile time from the field
// tables of json_codec.h: for each field the member, its zero test and the writer call are
// known when the code is compiled, so a document is written without a lookup or an indirect
// call per field. Include only where the record tables are defined.

#include <rapidjson/allocators.h>
#include <rapidjson/encodings.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/stream.h>
#include <rapidjson/writer.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "aggregation/internal/json_codec.h"
#include "common/json_sink.h"

namespace agg::aggregation::internal {

// The writer's nesting stack lives in a small buffer on the caller's stack, so writing a
// document allocates nothing but the output itself.
using JSONWriter = rapidjson::Writer<StringSink, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::MemoryPoolAllocator<>>;

// Copies bytes from [p, end) to q up to the first special byte and returns how many it copied.
// Whole words are stored, so bytes past the copied ones may be overwritten too, but never past
// q + (end - p); nothing outside [p, end) is read.
inline std::size_t CopyPlain(const char* const p, const char* const end, char* const q) {
  const auto n = static_cast<std::size_t>(end - p);
  std::size_t i = 0;
  std::uint64_t w;
  for (; n - i >= 8; i += 8) {
    std::memcpy(&w, p + i, 8);
    std::memcpy(q + i, &w, 8);
    if (const std::uint64_t mask = SpecialMask(w); mask != 0) return i + FirstMarked(mask);
  }
  if (i == n) return n;
  if (n >= 8) {
    // The last word of the run, overlapping bytes already copied: they are stored again with
    // the same values.
    const std::size_t back = 8 - (n - i);
    std::memcpy(&w, end - 8, 8);
    std::memcpy(q + n - 8, &w, 8);
    const std::uint64_t mask = SpecialMask(w) >> (8 * back);
    return mask != 0 ? i + FirstMarked(mask) : n;
  }
  while (i != n && !IsSpecialByte(p[i])) {
    q[i] = p[i];
    ++i;
  }
  return i;
}

}  // namespace agg::aggregation::internal

// The writer's fast paths for the sink, in the places RapidJSON provides for them (the sink's
// own, reserving once per token, come with it).
namespace rapidjson {

// The part of a string that needs no escaping, copied eight bytes at a time. The writer
// reserved room for the whole string before its opening quote.
template <>
inline bool agg::aggregation::internal::JSONWriter::ScanWriteUnescapedString(StringStream& is,
                                                                             size_t length) {
  const char* const end = is.head_ + length;
  const size_t copied = agg::aggregation::internal::CopyPlain(is.src_, end, os_->Cursor());
  os_->SetCursor(os_->Cursor() + copied);
  is.src_ += copied;
  return is.src_ != end;
}

// Numbers formatted straight into the output, as RapidJSON does for its own string buffer.
template <>
inline bool agg::aggregation::internal::JSONWriter::WriteInt(int i) {
  char* p = os_->Push(11);
  os_->Pop(static_cast<size_t>(11 - (internal::i32toa(i, p) - p)));
  return true;
}
template <>
inline bool agg::aggregation::internal::JSONWriter::WriteUint(unsigned u) {
  char* p = os_->Push(10);
  os_->Pop(static_cast<size_t>(10 - (internal::u32toa(u, p) - p)));
  return true;
}
template <>
inline bool agg::aggregation::internal::JSONWriter::WriteInt64(int64_t i) {
  char* p = os_->Push(21);
  os_->Pop(static_cast<size_t>(21 - (internal::i64toa(i, p) - p)));
  return true;
}
template <>
inline bool agg::aggregation::internal::JSONWriter::WriteUint64(uint64_t u) {
  char* p = os_->Push(20);
  os_->Pop(static_cast<size_t>(20 - (internal::u64toa(u, p) - p)));
  return true;
}

// Raw JSON text (the quoted keys) copied in one piece.
template <>
inline bool agg::aggregation::internal::JSONWriter::WriteRawValue(const Ch* json, size_t length) {
  std::memcpy(os_->Push(length), json, length);
  return true;
}

}  // namespace rapidjson

namespace agg::aggregation::internal {

// The key of field I of R between double quotes, made when the code is compiled: keys are
// plain names that need no escaping.
template <const RecordDesc& R, std::size_t I>
struct QuotedKey {
  static_assert(
      [] {
        for (char c : R.fields[I].key) {
          if (IsSpecialByte(c)) return false;
        }
        return true;
      }(),
      "keys are written without escaping");
  static constexpr std::size_t kSize = R.fields[I].key.size() + 2;
  static constexpr std::array<char, kSize> kText = [] {
    std::array<char, kSize> text{};
    text[0] = '"';
    for (std::size_t i = 0; i < R.fields[I].key.size(); ++i) text[i + 1] = R.fields[I].key[i];
    text[kSize - 1] = '"';
    return text;
  }();
};

inline void WriteString(JSONWriter& w, std::string_view s) {
  // Decoded records always hold valid UTF-8; text that other code put into a record is
  // repaired, so that every document is JSON the search store accepts.
  if (IsValidUTF8(s)) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    return;
  }
  std::string fixed;
  AppendValidUTF8(fixed, s);
  w.String(fixed.data(), static_cast<rapidjson::SizeType>(fixed.size()));
}

template <const RecordDesc& R>
void WriteRecord(JSONWriter& w, const void* record);

// Writes field I of R, key and value, unless it is omitted when zero and is zero.
template <const RecordDesc& R, std::size_t I>
inline void WriteField(JSONWriter& w, const void* record) {
  constexpr const FieldDesc& F = R.fields[I];
  // addr() is shared with the decoder and so takes a mutable record; nothing is written.
  const void* const p = F.addr(const_cast<void*>(record));
  // Written as raw text in the key's place: the writer still adds the comma and the colon.
  const auto key = [&w] {
    w.RawValue(QuotedKey<R, I>::kText.data(), QuotedKey<R, I>::kSize, rapidjson::kStringType);
  };
  if constexpr (F.kind == Kind::kString) {
    const auto& s = *static_cast<const std::string*>(p);
    if (F.omit_empty && s.empty()) return;
    key();
    WriteString(w, s);
  } else if constexpr (F.kind == Kind::kBool) {
    const bool b = *static_cast<const bool*>(p);
    if (F.omit_empty && !b) return;
    key();
    w.Bool(b);
  } else if constexpr (F.kind == Kind::kUint64) {
    const auto u = *static_cast<const std::uint64_t*>(p);
    if (F.omit_empty && u == 0) return;
    key();
    w.Uint64(u);
  } else if constexpr (F.kind == Kind::kUint32) {
    const auto u = *static_cast<const std::uint32_t*>(p);
    if (F.omit_empty && u == 0) return;
    key();
    w.Uint(u);
  } else if constexpr (F.kind == Kind::kFileMode) {
    const auto u = *static_cast<const std::uint32_t*>(p);
    if (F.omit_empty && u == 0) return;
    key();
    // Stored in a signed 32-bit index field: the same bits, read as signed.
    w.Int(StoredInt32(u));
  } else if constexpr (F.kind == Kind::kInt64) {
    const auto i = *static_cast<const std::int64_t*>(p);
    if (F.omit_empty && i == 0) return;
    key();
    w.Int64(i);
  } else if constexpr (F.kind == Kind::kFloat64) {
    const double d = *static_cast<const double*>(p);
    if (F.omit_empty && d == 0) return;
    key();
    // JSON has no infinities or NaN; decoded numbers are always finite.
    if (std::isfinite(d)) {
      w.Double(d);
    } else {
      w.Null();
    }
  } else if constexpr (F.kind == Kind::kInt64Triple) {
    const auto* v = static_cast<const std::int64_t*>(p);
    if (F.omit_empty && v[0] == 0 && v[1] == 0 && v[2] == 0) return;
    key();
    // Each place is stored in a signed 32-bit index field.
    w.StartArray();
    w.Int(StoredInt32(v[0]));
    w.Int(StoredInt32(v[1]));
    w.Int(StoredInt32(v[2]));
    w.EndArray();
  } else if constexpr (F.kind == Kind::kRecord) {
    key();
    WriteRecord<*F.nested>(w, p);
  } else if constexpr (F.kind == Kind::kRecordList) {
    const std::size_t n = F.list->size(p);
    if (F.omit_empty && n == 0) return;
    key();
    w.StartArray();
    for (std::size_t i = 0; i < n; ++i) WriteRecord<*F.nested>(w, F.list->at(p, i));
    w.EndArray();
  }
}

template <const RecordDesc& R>
void WriteRecord(JSONWriter& w, const void* record) {
  w.StartObject();
  [&]<std::size_t... I>(std::index_sequence<I...>) { (WriteField<R, I>(w, record), ...); }
  (std::make_index_sequence<R.count>());
  w.EndObject();
}

// Appends the record described by R as a compact JSON object to `out`.
template <const RecordDesc& R>
void EncodeRecord(std::string& out, const void* record) {
  alignas(16) char arena[512];
  rapidjson::MemoryPoolAllocator<> allocator(arena, sizeof(arena));
  StringSink sink(out);
  JSONWriter writer(sink, &allocator, 8);
  WriteRecord<R>(writer, record);
}

}  // namespace agg::aggregation::internal
