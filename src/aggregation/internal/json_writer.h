#pragma once

// Writing records as compact JSON, generated at compile time from the field tables of
// json_codec.h: for each field the member, its zero test and its form are known when the code
// is compiled, so a document is written without a lookup or an indirect call per field.
//
// A record is written in two steps: an upper bound of its size from the lengths of its
// strings, then the text itself into room of that size with no further checks. The output is
// what RapidJSON's Writer gives for the same values: the same escapes (\" \\ \b \f \n \r \t,
// other control characters as \u00XX in upper-case hexadecimal, nothing else escaped) and the
// same digits. Include only where the record tables are defined.

#include <rapidjson/internal/dtoa.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "aggregation/internal/json_codec.h"

namespace agg::aggregation::internal {

// Copies bytes from [p, end) to q up to the first special byte (with kStopAtHigh, also up to
// the first byte above 0x7F) and returns how many it copied. Whole words are stored, so bytes
// past the copied ones may be overwritten too, but never past q + (end - p); nothing outside
// [p, end) is read.
template <bool kStopAtHigh>
inline std::size_t CopyPlain(const char* const p, const char* const end, char* const q) {
  // The lowest mark of SpecialMask is exact and it marks nothing without one; high bits are
  // exact in every byte, so the lowest mark of both together is the first byte to stop at.
  const auto stops = [](std::uint64_t w) {
    return kStopAtHigh ? SpecialMask(w) | (w & kHighBits) : SpecialMask(w);
  };
  const auto n = static_cast<std::size_t>(end - p);
  std::size_t i = 0;
  std::uint64_t w;
  for (; n - i >= 8; i += 8) {
    std::memcpy(&w, p + i, 8);
    std::memcpy(q + i, &w, 8);
    if (const std::uint64_t mask = stops(w); mask != 0) return i + FirstMarked(mask);
  }
  if (i == n) return n;
  if (n >= 8) {
    // The last word of the run, overlapping bytes already copied: they are stored again with
    // the same values.
    const std::size_t back = 8 - (n - i);
    std::memcpy(&w, end - 8, 8);
    std::memcpy(q + n - 8, &w, 8);
    const std::uint64_t mask = stops(w) >> (8 * back);
    return mask != 0 ? i + FirstMarked(mask) : n;
  }
  while (i != n && !IsSpecialByte(p[i]) &&
         !(kStopAtHigh && static_cast<unsigned char>(p[i]) >= 0x80)) {
    q[i] = p[i];
    ++i;
  }
  return i;
}

// The escape of the special byte `c`.
inline char* WriteEscape(char* q, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *q++ = '\\';
  switch (c) {
    case '"':
      *q++ = '"';
      break;
    case '\\':
      *q++ = '\\';
      break;
    case '\b':
      *q++ = 'b';
      break;
    case '\f':
      *q++ = 'f';
      break;
    case '\n':
      *q++ = 'n';
      break;
    case '\r':
      *q++ = 'r';
      break;
    case '\t':
      *q++ = 't';
      break;
    default:
      q[0] = 'u';
      q[1] = '0';
      q[2] = '0';
      q[3] = kHex[c >> 4];
      q[4] = kHex[c & 0xF];
      q += 5;
      break;
  }
  return q;
}

// The bytes of [p, end) escaped, without quotes. Room: 6 bytes a byte.
inline char* WriteEscapedBytes(char* q, const char* p, const char* const end) {
  for (;;) {
    const std::size_t n = CopyPlain<false>(p, end, q);
    p += n;
    q += n;
    if (p == end) return q;
    q = WriteEscape(q, static_cast<unsigned char>(*p++));
  }
}

// `s` between double quotes, escaped. Room: 2 + 6 * s.size() bytes.
inline char* WriteEscaped(char* q, std::string_view s) {
  *q++ = '"';
  q = WriteEscapedBytes(q, s.data(), s.data() + s.size());
  *q++ = '"';
  return q;
}

// Room for a string: each byte takes at most six (a \u00XX escape); a byte that is not UTF-8
// becomes U+FFFD, three bytes that need no escaping.
constexpr std::size_t StringRoom(std::size_t n) { return 2 + 6 * n; }

inline char* WriteString(char* q, std::string_view s) {
  // Decoded records always hold valid UTF-8; text that other code put into a record is
  // repaired, so that every document is JSON the search store accepts. Most strings are
  // ASCII: they are escaped in one pass, and a string's rest from its first byte above 0x7F
  // is checked once (an ASCII start cannot change how the rest reads as UTF-8).
  *q++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const std::size_t n = CopyPlain<true>(p, end, q);
    p += n;
    q += n;
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::string_view rest(p, static_cast<std::size_t>(end - p));
      if (IsValidUTF8(rest)) {
        q = WriteEscapedBytes(q, p, end);
      } else {
        std::string fixed;
        AppendValidUTF8(fixed, rest);
        q = WriteEscapedBytes(q, fixed.data(), fixed.data() + fixed.size());
      }
      break;
    }
    q = WriteEscape(q, c);
    ++p;
  }
  *q++ = '"';
  return q;
}

// The eight decimal digits of `v` (below 10^8, with leading zeros) as ASCII text in the bytes
// of a little-endian word, the first digit lowest. All eight come from a few multiplications
// on lanes of the word instead of a chain of divisions: 4-digit halves in 32-bit lanes, then
// their 2-digit quarters in 16-bit lanes, then digits in bytes. Each step divides by
// multiplying and shifting, exact for the values it meets (below 10^4, below 100).
inline std::uint64_t EightDigitsText(std::uint32_t v) {
  std::uint64_t x = (v / 10000) | (std::uint64_t{v % 10000} << 32);
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007FULL;
  x = hundreds | ((x - hundreds * 100) << 16);
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000FULL;
  x = tens | ((x - tens * 10) << 8);
  return x + kOnes * '0';
}

// `v` below 10^8 in decimal, without leading zeros. Room: 8 bytes, all of which may be stored.
inline char* WriteUpTo8Digits(char* q, std::uint32_t v) {
  if (v < 10) {
    *q = static_cast<char>('0' + v);
    return q + 1;
  }
  // Two digits, common among counts and identifiers, come from a table.
  if (v < 100) {
    static constexpr std::array<char, 200> kPairs = [] {
      std::array<char, 200> pairs{};
      for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
      }
      return pairs;
    }();
    std::memcpy(q, kPairs.data() + 2 * v, 2);
    return q + 2;
  }
  const std::uint64_t digits = EightDigitsText(v);
  // Leading zeros are the lowest bytes that hold '0'.
  const auto zeros = static_cast<std::size_t>(std::countr_zero(digits - kOnes * '0')) / 8;
  const std::uint64_t text = digits >> (8 * zeros);
  std::memcpy(q, &text, 8);
  return q + (8 - zeros);
}

// Most numbers of a document fit 32 bits, whose digits come quicker than through 64-bit
// division.
template <typename T>
inline char* WriteInteger(char* q, T v) {
  std::uint64_t u;
  if constexpr (std::is_signed_v<T>) {
    if (v < 0) {
      *q++ = '-';
      u = 0 - static_cast<std::uint64_t>(v);
    } else {
      u = static_cast<std::uint64_t>(v);
    }
  } else {
    u = v;
  }
  if (u < 100000000) return WriteUpTo8Digits(q, static_cast<std::uint32_t>(u));
  if (u <= 0xFFFFFFFFu) {
    // Nine or ten digits: one or two, then eight with their zeros.
    const auto high = static_cast<std::uint32_t>(u / 100000000);
    q = WriteUpTo8Digits(q, high);
    const std::uint64_t digits = EightDigitsText(static_cast<std::uint32_t>(u % 100000000));
    std::memcpy(q, &digits, 8);
    return q + 8;
  }
  return std::to_chars(q, q + 20, u).ptr;
}

// The key of field I of R with the comma before it and the colon after it, made when the code
// is compiled: keys are plain names that need no escaping.
template <const RecordDesc& R, std::size_t I>
struct KeyText {
  static_assert(
      [] {
        for (char c : R.fields[I].key) {
          if (IsSpecialByte(c)) return false;
        }
        return true;
      }(),
      "keys are written without escaping");
  static constexpr std::size_t kSize = R.fields[I].key.size() + 4;  // ,"key":
  static constexpr std::array<char, kSize> kText = [] {
    std::array<char, kSize> text{};
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i < R.fields[I].key.size(); ++i) text[i + 2] = R.fields[I].key[i];
    text[kSize - 2] = '"';
    text[kSize - 1] = ':';
    return text;
  }();
};

template <const RecordDesc& R>
std::size_t RecordRoom(const void* record);
template <const RecordDesc& R>
char* WriteRecord(char* q, const void* record);

// Room for field I of R: its key and the longest text of its value.
template <const RecordDesc& R, std::size_t I>
inline std::size_t FieldRoom(const void* record) {
  constexpr const FieldDesc& F = R.fields[I];
  constexpr std::size_t kKey = KeyText<R, I>::kSize;
  const void* const p = F.addr(const_cast<void*>(record));
  if constexpr (F.kind == Kind::kString) {
    return kKey + StringRoom(static_cast<const std::string*>(p)->size());
  } else if constexpr (F.kind == Kind::kBool) {
    return kKey + 5;
  } else if constexpr (F.kind == Kind::kUint64 || F.kind == Kind::kInt64) {
    return kKey + 20;
  } else if constexpr (F.kind == Kind::kUint32 || F.kind == Kind::kFileMode) {
    return kKey + 11;
  } else if constexpr (F.kind == Kind::kFloat64) {
    return kKey + 25;
  } else if constexpr (F.kind == Kind::kInt64Triple) {
    return kKey + 2 + 3 * 12;
  } else if constexpr (F.kind == Kind::kRecord) {
    return kKey + RecordRoom<*F.nested>(p);
  } else if constexpr (F.kind == Kind::kRecordList) {
    std::size_t room = kKey + 2;
    const std::size_t n = F.list->size(p);
    for (std::size_t i = 0; i < n; ++i) room += RecordRoom<*F.nested>(F.list->at(p, i)) + 1;
    return room;
  }
}

template <const RecordDesc& R>
std::size_t RecordRoom(const void* record) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{2} + ... + FieldRoom<R, I>(record));
  }
  (std::make_index_sequence<R.count>());
}

// Writes field I of R, key and value, unless it is omitted when zero and is zero. `first` is
// whether no member was written before it.
template <const RecordDesc& R, std::size_t I>
inline char* WriteField(char* q, const void* record, bool& first) {
  constexpr const FieldDesc& F = R.fields[I];
  // addr() is shared with the decoder and so takes a mutable record; nothing is written.
  const void* const p = F.addr(const_cast<void*>(record));
  const auto key = [&q, &first] {
    using Key = KeyText<R, I>;
    if (first) {
      std::memcpy(q, Key::kText.data() + 1, Key::kSize - 1);
      q += Key::kSize - 1;
      first = false;
    } else {
      std::memcpy(q, Key::kText.data(), Key::kSize);
      q += Key::kSize;
    }
  };
  if constexpr (F.kind == Kind::kString) {
    const auto& s = *static_cast<const std::string*>(p);
    if (F.omit_empty && s.empty()) return q;
    key();
    return WriteString(q, s);
  } else if constexpr (F.kind == Kind::kBool) {
    const bool b = *static_cast<const bool*>(p);
    if (F.omit_empty && !b) return q;
    key();
    if (b) {
      std::memcpy(q, "true", 4);
      return q + 4;
    }
    std::memcpy(q, "false", 5);
    return q + 5;
  } else if constexpr (F.kind == Kind::kUint64) {
    const auto u = *static_cast<const std::uint64_t*>(p);
    if (F.omit_empty && u == 0) return q;
    key();
    return WriteInteger(q, u);
  } else if constexpr (F.kind == Kind::kUint32) {
    const auto u = *static_cast<const std::uint32_t*>(p);
    if (F.omit_empty && u == 0) return q;
    key();
    return WriteInteger(q, u);
  } else if constexpr (F.kind == Kind::kFileMode) {
    const auto u = *static_cast<const std::uint32_t*>(p);
    if (F.omit_empty && u == 0) return q;
    key();
    // Stored in a signed 32-bit index field: the same bits, read as signed.
    return WriteInteger(q, StoredInt32(u));
  } else if constexpr (F.kind == Kind::kInt64) {
    const auto i = *static_cast<const std::int64_t*>(p);
    if (F.omit_empty && i == 0) return q;
    key();
    return WriteInteger(q, i);
  } else if constexpr (F.kind == Kind::kFloat64) {
    const double d = *static_cast<const double*>(p);
    if (F.omit_empty && d == 0) return q;
    key();
    // JSON has no infinities or NaN; decoded numbers are always finite. The digits are
    // RapidJSON's (shortest form, ".0" after integral values).
    if (!std::isfinite(d)) {
      std::memcpy(q, "null", 4);
      return q + 4;
    }
    return rapidjson::internal::dtoa(d, q);
  } else if constexpr (F.kind == Kind::kInt64Triple) {
    const auto* v = static_cast<const std::int64_t*>(p);
    if (F.omit_empty && v[0] == 0 && v[1] == 0 && v[2] == 0) return q;
    key();
    // Each place is stored in a signed 32-bit index field.
    *q++ = '[';
    q = WriteInteger(q, StoredInt32(v[0]));
    *q++ = ',';
    q = WriteInteger(q, StoredInt32(v[1]));
    *q++ = ',';
    q = WriteInteger(q, StoredInt32(v[2]));
    *q++ = ']';
    return q;
  } else if constexpr (F.kind == Kind::kRecord) {
    key();
    return WriteRecord<*F.nested>(q, p);
  } else if constexpr (F.kind == Kind::kRecordList) {
    const std::size_t n = F.list->size(p);
    if (F.omit_empty && n == 0) return q;
    key();
    *q++ = '[';
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) *q++ = ',';
      q = WriteRecord<*F.nested>(q, F.list->at(p, i));
    }
    *q++ = ']';
    return q;
  }
}

template <const RecordDesc& R>
char* WriteRecord(char* q, const void* record) {
  *q++ = '{';
  bool first = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((q = WriteField<R, I>(q, record, first)), ...);
  }
  (std::make_index_sequence<R.count>());
  *q++ = '}';
  return q;
}

// Appends the record described by R as a compact JSON object to `out`.
template <const RecordDesc& R>
void EncodeRecord(std::string& out, const void* record) {
  // A usual document is written on the stack and appended in one piece: growing the string by
  // the room first would zero-fill that room for every document.
  constexpr std::size_t kStackRoom = 4096;
  const std::size_t room = RecordRoom<R>(record);
  if (room <= kStackRoom) {
    char buffer[kStackRoom];
    const char* const end = WriteRecord<R>(buffer, record);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
    return;
  }
  const std::size_t used = out.size();
  out.resize(used + room);
  const char* const end = WriteRecord<R>(out.data() + used, record);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace agg::aggregation::internal
