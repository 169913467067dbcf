#include "aggregation/internal/json_codec.h"

#include <rapidjson/allocators.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/format.h"

namespace agg::aggregation::internal {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the well-formed UTF-8 sequence that starts at p[0] (n bytes available), or 0 when
// p[0] does not start one. Follows the table of well-formed byte sequences of the Unicode
// standard: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t SequenceLength(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or the lead of an overlong 2-byte form
  if (c < 0xE0) return (n >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F would be overlong
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // ED A0..BF would be a surrogate
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // F0 80..8F would be overlong
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // F4 90.. would pass U+10FFFF
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// Index of the first byte that does not start a well-formed sequence, or s.size().
std::size_t FirstInvalid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Names and identifiers are mostly ASCII: test eight bytes at a time for a high bit, the
  // last (partial) word overlapping the one before it.
  if (n >= 8) {
    for (;;) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHighBits) != 0) break;
      if (i + 8 == n) return n;
      i = i + 16 <= n ? i + 8 : n - 8;
    }
  }
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = SequenceLength(p + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

}  // namespace

bool IsValidUTF8(std::string_view s) { return FirstInvalid(s) == s.size(); }

void AppendValidUTF8(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const std::size_t bad = FirstInvalid(s);
    out.append(s.data(), bad);
    if (bad == s.size()) return;
    out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
    s.remove_prefix(bad + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs of string bytes that JSON writes as they are: everything but '"', '\\' and control
// characters. Both directions spend most of their time on such runs, so they are found eight
// bytes at a time and copied in one piece instead of byte by byte.

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// A high bit set in each byte of `w` (read little-endian) that is '"', '\\' or below 0x20.
// Bytes above the first such byte may be marked falsely (a borrow runs upwards), so only the
// lowest mark is exact: it is the only one used.
constexpr std::uint64_t SpecialMask(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((w - kOnes * 0x20) & ~w)) &
         kHighBits;
}

// Index of the byte of the lowest mark. REQUIRES: mask != 0.
inline std::size_t FirstMarked(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

constexpr bool IsSpecialByte(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The first special byte at or after p, in text that ends with a NUL byte followed by at least
// seven more readable bytes (the NUL is special, so the scan stops at the latest there).
const char* SkipPlainPadded(const char* p) {
  for (;;) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (const std::uint64_t mask = SpecialMask(w); mask != 0) return p + FirstMarked(mask);
    p += 8;
  }
}

// Copies bytes from [p, end) to q up to the first special byte and returns how many it copied.
// Whole words are stored, so bytes past the copied ones may be overwritten too, but never past
// q + (end - p); nothing outside [p, end) is read.
std::size_t CopyPlain(const char* const p, const char* const end, char* const q) {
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

// The parser's string stack allocator under a type of its own, so that the scanning hook below
// belongs to this parser only and leaves RapidJSON as other code of the process uses it.
struct DecoderStackAllocator : rapidjson::CrtAllocator {};
using FastReader =
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, DecoderStackAllocator>;

}  // namespace
}  // namespace agg::aggregation::internal

// RapidJSON's hook for copying the plain part of a string while parsing in place (its own
// versions need SSE and are compiled only with it).
namespace rapidjson {
template <>
template <>
inline void agg::aggregation::internal::FastReader::ScanCopyUnescapedString(
    InsituStringStream& is, InsituStringStream& os) {
  (void)os;  // the same stream: in-place parsing reads at src_ and writes at dst_
  char* p = is.src_;
  char* const end = const_cast<char*>(agg::aggregation::internal::SkipPlainPadded(p));
  if (is.dst_ != p) std::memmove(is.dst_, p, static_cast<std::size_t>(end - p));
  is.dst_ += end - p;
  is.src_ = end;
}
}  // namespace rapidjson

// ---------------------------------------------------------------------------------------------
// Decoding

namespace agg::aggregation::internal {
namespace {

std::string_view Expected(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "a string";
    case Kind::kBool:
      return "true or false";
    case Kind::kUint64:
      return "an unsigned 64-bit integer";
    case Kind::kUint32:
    case Kind::kFileMode:
      return "an unsigned 32-bit integer";
    case Kind::kInt64:
      return "a signed 64-bit integer";
    case Kind::kFloat64:
      return "a number";
    case Kind::kInt64Triple:
      return "an array of integers";
    case Kind::kRecord:
      return "an object";
    case Kind::kRecordList:
      return "an array of objects";
  }
  return "a value";
}

bool IsIntegerKind(Kind kind) {
  return kind == Kind::kUint64 || kind == Kind::kUint32 || kind == Kind::kFileMode ||
         kind == Kind::kInt64;
}

// Whether the integral value `d` fits the integer kind `kind`.
bool FitsInteger(Kind kind, double d) {
  switch (kind) {
    case Kind::kUint64:
      return d >= 0 && d < 18446744073709551616.0;
    case Kind::kUint32:
    case Kind::kFileMode:
      return d >= 0 && d <= 4294967295.0;
    case Kind::kInt64:
      return d >= -9223372036854775808.0 && d < 9223372036854775808.0;
    default:
      return false;
  }
}

// Keys are short: an inline loop beats a call to memcmp.
bool EqualKey(std::string_view a, const char* b, std::size_t n) {
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, const char* b, std::size_t n) {
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// The record schemas nest at most seven levels (a search response down to a hit's source), so
// a fixed stack is enough. Values under keys that match no field are skipped with a counter
// and take no frame.
constexpr std::size_t kMaxFrames = 8;

// The parser recurses once per nesting level. Deeper input is refused, so that no payload can
// exhaust a worker's stack; no record comes near this.
constexpr std::size_t kMaxNesting = 1000;

// NUL bytes after the text: the string scan reads whole words up to seven bytes past a NUL.
constexpr std::size_t kPadding = 8;

enum class FrameType : std::uint8_t { kRecord, kList, kTriple };

struct Frame {
  FrameType type;
  const RecordDesc* desc;  // kRecord: the record; kList: the element record; kTriple: unused
  const FieldDesc* field;  // the field this value belongs to; null for the root and list items
  void* target;            // the record, the std::vector, or the first of the three integers
  std::size_t count;       // kRecord: index after the last matched field; else: items begun
};

// Where the value that begins now goes.
struct Slot {
  Kind kind;
  void* addr;
  const RecordDesc* nested;
  const FieldDesc* field;
};

// A RapidJSON SAX handler that fills one record. Returning false stops the parse; the reason
// is then in error().
class Decoder {
 public:
  Decoder(const RecordDesc& root, void* record) : root_(root), record_(record) {}

  const std::string& error() const { return error_; }

  bool Null() {
    if (skip_ > 0) return true;
    if (depth_ == 0) return NotAnObject("null");
    Slot slot;
    // A null leaves the field as it is; a null list item still takes its place as a zero
    // record, so that later items keep their positions.
    (void)Next(slot);
    return true;
  }

  bool Bool(bool b) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return NotAnObject("a boolean");
    Slot slot;
    if (!Next(slot)) return true;
    if (slot.kind != Kind::kBool) return WrongType(slot, "a boolean");
    *static_cast<bool*>(slot.addr) = b;
    return true;
  }

  // RapidJSON reports non-negative integers through Uint/Uint64 and negative ones (and -0)
  // through Int/Int64.
  bool Int(int i) { return Signed(i); }
  bool Int64(std::int64_t i) { return Signed(i); }
  bool Uint(unsigned u) { return Unsigned(u); }
  bool Uint64(std::uint64_t u) { return Unsigned(u); }

  // Numbers written with a fraction or an exponent, and integers beyond 64 bits.
  bool Double(double d) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return NotAnObject("a number");
    Slot slot;
    if (!Next(slot)) return true;
    if (slot.kind == Kind::kFloat64) {
      *static_cast<double*>(slot.addr) = d;
      return true;
    }
    if (!IsIntegerKind(slot.kind)) return WrongType(slot, "a number");
    // Integer fields take integers only, as they are written: 1.0 and 1e3 are refused too, so
    // that a producer that sends fractions is noticed instead of silently truncated.
    std::string reason;
    if (std::trunc(d) == d && !FitsInteger(slot.kind, d)) {
      strfmt::Appendf(reason, "%v is out of range for %s", d, Expected(slot.kind));
    } else {
      strfmt::Appendf(reason,
                      "got a number with a fraction or an exponent (%v), but %s is expected", d,
                      Expected(slot.kind));
    }
    return Fail(slot, reason);
  }

  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // never requested

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return NotAnObject("a string");
    Slot slot;
    if (!Next(slot)) return true;
    if (slot.kind != Kind::kString) return WrongType(slot, "a string");
    auto& dst = *static_cast<std::string*>(slot.addr);
    const std::string_view v(s, n);
    // RapidJSON passes bytes of strings through unchecked. Invalid sequences become U+FFFD
    // instead of failing the event: one odd file name must not cost the whole chunk, and the
    // documents written from the record stay valid UTF-8.
    if (IsValidUTF8(v)) {
      dst.assign(v);
    } else {
      dst.clear();
      AppendValidUTF8(dst, v);
    }
    return true;
  }

  bool StartObject() {
    if (skip_ > 0) return Skip();
    if (depth_ == 0) return Push({FrameType::kRecord, &root_, nullptr, record_, 0});
    Slot slot;
    if (!Next(slot)) return Skip();
    if (slot.kind != Kind::kRecord) return WrongType(slot, "an object");
    return Push({FrameType::kRecord, slot.nested, slot.field, slot.addr, 0});
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ > 0) return true;
    pending_ = Lookup(frames_[depth_ - 1], s, n);
    return true;
  }

  bool EndObject(rapidjson::SizeType) { return End(); }

  bool StartArray() {
    if (skip_ > 0) return Skip();
    if (depth_ == 0) return NotAnObject("an array");
    Slot slot;
    if (!Next(slot)) return Skip();
    switch (slot.kind) {
      case Kind::kRecordList:
        // A repeated key replaces the list, as it replaces any other value.
        slot.field->list->clear(slot.addr);
        return Push({FrameType::kList, slot.nested, slot.field, slot.addr, 0});
      case Kind::kInt64Triple: {
        auto* first = static_cast<std::int64_t*>(slot.addr);
        first[0] = first[1] = first[2] = 0;
        return Push({FrameType::kTriple, nullptr, slot.field, first, 0});
      }
      default:
        return WrongType(slot, "an array");
    }
  }

  bool EndArray(rapidjson::SizeType) { return End(); }

 private:
  bool Signed(std::int64_t i) {
    if (i >= 0) return Unsigned(static_cast<std::uint64_t>(i));
    if (skip_ > 0) return true;
    if (depth_ == 0) return NotAnObject("a number");
    Slot slot;
    if (!Next(slot)) return true;
    switch (slot.kind) {
      case Kind::kInt64:
        *static_cast<std::int64_t*>(slot.addr) = i;
        return true;
      case Kind::kFloat64:
        *static_cast<double*>(slot.addr) = static_cast<double>(i);
        return true;
      case Kind::kUint64:
      case Kind::kUint32:
      case Kind::kFileMode:
        return Fail(slot, strfmt::Sprintf("%d is out of range for %s", i, Expected(slot.kind)));
      default:
        return WrongType(slot, "a number");
    }
  }

  bool Unsigned(std::uint64_t u) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return NotAnObject("a number");
    Slot slot;
    if (!Next(slot)) return true;
    switch (slot.kind) {
      case Kind::kUint64:
        *static_cast<std::uint64_t*>(slot.addr) = u;
        return true;
      case Kind::kUint32:
      case Kind::kFileMode:
        if (u > std::numeric_limits<std::uint32_t>::max()) break;
        *static_cast<std::uint32_t*>(slot.addr) = static_cast<std::uint32_t>(u);
        return true;
      case Kind::kInt64:
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
        *static_cast<std::int64_t*>(slot.addr) = static_cast<std::int64_t>(u);
        return true;
      case Kind::kFloat64:
        *static_cast<double*>(slot.addr) = static_cast<double>(u);
        return true;
      default:
        return WrongType(slot, "a number");
    }
    return Fail(slot, strfmt::Sprintf("%d is out of range for %s", u, Expected(slot.kind)));
  }

  // Resolves where the value that begins now goes; false when it is to be ignored.
  bool Next(Slot& slot) {
    Frame& top = frames_[depth_ - 1];
    switch (top.type) {
      case FrameType::kRecord:
        if (pending_ == nullptr) return false;
        slot = {pending_->kind, pending_->addr(top.target), pending_->nested, pending_};
        return true;
      case FrameType::kList:
        ++top.count;
        slot = {Kind::kRecord, top.field->list->append(top.target), top.desc, nullptr};
        return true;
      case FrameType::kTriple:
        // Places past the third are read (they must be valid JSON) but ignored, whatever
        // their type.
        if (top.count >= 3) {
          ++top.count;
          return false;
        }
        slot = {Kind::kInt64, static_cast<std::int64_t*>(top.target) + top.count, nullptr, nullptr};
        ++top.count;
        return true;
    }
    return false;
  }

  // Matches a key to a field of the record: the exact key first, then the key ignoring ASCII
  // letter case; nullptr when no field matches (the value is then ignored).
  static const FieldDesc* Lookup(Frame& frame, const char* s, std::size_t n) {
    const RecordDesc& d = *frame.desc;
    // The words are loaded from bytes [0, n) only: the parser has just stored the string's
    // terminating NUL at s[n], and a load overlapping that store would stall on it.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    if (n > 8) {
      std::memcpy(&head, s, 8);
      std::memcpy(&tail, s + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t a;
      std::uint32_t b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      head = a | (std::uint64_t{b} << (8 * (n - 4)));
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        head |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
      }
    }
    auto exact = [&](const FieldDesc& f) {
      if (f.key.size() != n) return false;
      if (n > 16) return EqualKey(f.key, s, n);
      return f.key_head == head && f.key_tail == tail;
    };
    // Producers write members in field order, so the field after the last match is tried
    // first.
    if (frame.count < d.count) {
      const FieldDesc& f = d.fields[frame.count];
      if (exact(f)) {
        ++frame.count;
        return &f;
      }
    }
    for (std::size_t i = 0; i < d.count; ++i) {
      const FieldDesc& f = d.fields[i];
      if (exact(f)) {
        frame.count = i + 1;
        return &f;
      }
    }
    for (std::size_t i = 0; i < d.count; ++i) {
      if (EqualFoldASCII(d.fields[i].key, s, n)) {
        frame.count = i + 1;
        return &d.fields[i];
      }
    }
    return nullptr;
  }

  bool Push(const Frame& frame) {
    if (depth_ == kMaxFrames) return TooDeep();
    frames_[depth_++] = frame;
    return true;
  }

  bool Skip() {
    if (depth_ + skip_ >= kMaxNesting) return TooDeep();
    ++skip_;
    return true;
  }

  bool TooDeep() {
    error_ = strfmt::Sprintf("%s: JSON nested deeper than %d levels", root_.name, kMaxNesting);
    return false;
  }

  bool End() {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    return true;
  }

  // The key path of the value that begins now, for example files[2].size.
  std::string Path(const Slot& slot) const {
    std::string path;
    auto step = [&path](const Frame& parent, const FieldDesc* field) {
      if (parent.type == FrameType::kRecord) {
        if (!path.empty()) path += '.';
        path += field->key;
      } else {
        path += '[';
        strfmt::Appendf(path, "%d", parent.count - 1);
        path += ']';
      }
    };
    for (std::size_t i = 1; i < depth_; ++i) step(frames_[i - 1], frames_[i].field);
    step(frames_[depth_ - 1], slot.field);
    return path;
  }

  bool Fail(const Slot& slot, std::string_view reason) {
    error_ = strfmt::Sprintf("%s: key \"%s\": %s", root_.name, Path(slot), reason);
    return false;
  }

  bool WrongType(const Slot& slot, std::string_view got) {
    return Fail(slot, strfmt::Sprintf("got %s, but %s is expected", got, Expected(slot.kind)));
  }

  bool NotAnObject(std::string_view got) {
    error_ = strfmt::Sprintf("%s: got %s, but an object is expected", root_.name, got);
    return false;
  }

  const RecordDesc& root_;
  void* record_;
  std::array<Frame, kMaxFrames> frames_{};
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // containers open inside an ignored value
  const FieldDesc* pending_ = nullptr;
  std::string error_;
};

}  // namespace

Result<void> DecodeRecord(std::string_view json, const RecordDesc& desc, void* record) {
  // In-situ parsing unescapes strings inside the buffer instead of copying each one to the
  // parser's stack first. It needs a writable copy of the text, ended by NUL bytes.
  std::string text;
  text.reserve(json.size() + kPadding);
  text.append(json);
  text.append(kPadding, '\0');
  rapidjson::InsituStringStream stream(text.data());
  Decoder decoder(desc, record);
  FastReader reader;
  // Without kParseFullPrecisionFlag: its exact conversion of fractional numbers misbehaves on
  // some long digit strings in this RapidJSON version (a count of leading zeros of zero), and
  // the default conversion is within one unit in the last place, exact for the integral
  // values the search store reports.
  const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseInsituFlag>(stream, decoder);
  // RapidJSON takes a NUL byte for the end of the text. A NUL byte is never valid JSON (inside
  // a string it must be escaped), so one in the payload fails the decoding: either the parse
  // stopped at it, or it lies at or before the place where the parse failed.
  auto nul_error = [&](std::size_t offset) {
    return Err::Plain(
        strfmt::Sprintf("%s: invalid JSON at offset %d: a NUL byte", desc.name, offset));
  };
  if (result) {
    if (stream.Tell() < json.size()) return nul_error(stream.Tell());
    return Ok();
  }
  if (!decoder.error().empty()) return Err::Plain(decoder.error());
  if (const void* nul = std::memchr(json.data(), 0, json.size()); nul != nullptr) {
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(nul) - json.data());
    if (offset <= result.Offset()) return nul_error(offset);
  }
  return Err::Plain(strfmt::Sprintf("%s: invalid JSON at offset %d: %s", desc.name, result.Offset(),
                                    rapidjson::GetParseError_En(result.Code())));
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

// An output stream that writes into the caller's string. The writer announces how many bytes
// a token may need before it writes them, so each byte is stored without a capacity check.
class StringSink {
 public:
  using Ch = char;

  explicit StringSink(std::string& out) : out_(out), cur_(out.data() + out.size()), end_(cur_) {}
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;
  // Cuts off the room reserved but not used.
  ~StringSink() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

  void Reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) Grow(n);
  }
  void PutUnsafe(char c) { *cur_++ = c; }
  void Put(char c) {
    Reserve(1);
    PutUnsafe(c);
  }
  // Direct access for the number and string fast paths below, as RapidJSON's own string
  // buffer offers it: Push reserves n bytes and returns where they start, Pop gives back the
  // unused end of them.
  char* Push(std::size_t n) {
    Reserve(n);
    char* p = cur_;
    cur_ += n;
    return p;
  }
  void Pop(std::size_t n) { cur_ -= n; }
  // The next byte to write, and moving it forward over bytes stored there directly.
  // REQUIRES: the bytes lie in room reserved before.
  char* Cursor() const { return cur_; }
  void SetCursor(char* p) { cur_ = p; }
  void Flush() {}

 private:
  // Grows by at least 1 KiB so that resize() and its zero fill run a few times per document
  // rather than per token; the string itself still grows its capacity geometrically.
  void Grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(cur_ - out_.data());
    out_.resize(used + std::max<std::size_t>(n, 1024));
    cur_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* cur_;
  char* end_;
};

// The writer's nesting stack lives in a small buffer on the caller's stack, so writing a
// document allocates nothing but the output itself.
using JSONWriter = rapidjson::Writer<StringSink, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::MemoryPoolAllocator<>>;

}  // namespace
}  // namespace agg::aggregation::internal

// The writer's fast path: reserve once per token, then store bytes unchecked.
namespace rapidjson {
template <>
inline void PutReserve(agg::aggregation::internal::StringSink& stream, size_t count) {
  stream.Reserve(count);
}
template <>
inline void PutUnsafe(agg::aggregation::internal::StringSink& stream, char c) {
  stream.PutUnsafe(c);
}

// RapidJSON's hook for writing the part of a string that needs no escaping, copied eight bytes
// at a time. The writer reserved room for the whole string before its opening quote, and only
// bytes of the string are stored.
template <>
inline bool agg::aggregation::internal::JSONWriter::ScanWriteUnescapedString(StringStream& is,
                                                                             size_t length) {
  const char* const end = is.head_ + length;
  char* q = os_->Cursor();
  const size_t copied = agg::aggregation::internal::CopyPlain(is.src_, end, q);
  const char* p = is.src_ + copied;
  q += copied;
  os_->SetCursor(q);
  is.src_ = p;
  return p != end;
}

// Numbers are formatted straight into the output, as RapidJSON does for its own string buffer.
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
}  // namespace rapidjson

namespace agg::aggregation::internal {
namespace {

void WriteString(JSONWriter& w, std::string_view s) {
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

bool IsZero(const FieldDesc& f, const void* p) {
  switch (f.kind) {
    case Kind::kString:
      return static_cast<const std::string*>(p)->empty();
    case Kind::kBool:
      return !*static_cast<const bool*>(p);
    case Kind::kUint64:
      return *static_cast<const std::uint64_t*>(p) == 0;
    case Kind::kUint32:
    case Kind::kFileMode:
      return *static_cast<const std::uint32_t*>(p) == 0;
    case Kind::kInt64:
      return *static_cast<const std::int64_t*>(p) == 0;
    case Kind::kFloat64:
      return *static_cast<const double*>(p) == 0;
    case Kind::kInt64Triple: {
      const auto* v = static_cast<const std::int64_t*>(p);
      return v[0] == 0 && v[1] == 0 && v[2] == 0;
    }
    case Kind::kRecord:
      return false;
    case Kind::kRecordList:
      return f.list->size(p) == 0;
  }
  return false;
}

void WriteRecord(JSONWriter& w, const RecordDesc& desc, const void* record) {
  w.StartObject();
  for (std::size_t i = 0; i < desc.count; ++i) {
    const FieldDesc& f = desc.fields[i];
    // addr() is shared with the decoder and so takes a mutable record; nothing is written.
    const void* p = f.addr(const_cast<void*>(record));
    if (f.omit_empty && IsZero(f, p)) continue;
    w.Key(f.key.data(), static_cast<rapidjson::SizeType>(f.key.size()));
    switch (f.kind) {
      case Kind::kString:
        WriteString(w, *static_cast<const std::string*>(p));
        break;
      case Kind::kBool:
        w.Bool(*static_cast<const bool*>(p));
        break;
      case Kind::kUint64:
        w.Uint64(*static_cast<const std::uint64_t*>(p));
        break;
      case Kind::kUint32:
        w.Uint(*static_cast<const std::uint32_t*>(p));
        break;
      case Kind::kFileMode:
        // The mode is stored in a signed 32-bit index field: the same bits, read as signed.
        w.Int(static_cast<std::int32_t>(*static_cast<const std::uint32_t*>(p)));
        break;
      case Kind::kInt64:
        w.Int64(*static_cast<const std::int64_t*>(p));
        break;
      case Kind::kFloat64: {
        const double d = *static_cast<const double*>(p);
        // JSON has no infinities or NaN; decoded numbers are always finite.
        if (std::isfinite(d)) {
          w.Double(d);
        } else {
          w.Null();
        }
        break;
      }
      case Kind::kInt64Triple: {
        const auto* v = static_cast<const std::int64_t*>(p);
        w.StartArray();
        w.Int64(v[0]);
        w.Int64(v[1]);
        w.Int64(v[2]);
        w.EndArray();
        break;
      }
      case Kind::kRecord:
        WriteRecord(w, *f.nested, p);
        break;
      case Kind::kRecordList: {
        w.StartArray();
        const std::size_t n = f.list->size(p);
        for (std::size_t j = 0; j < n; ++j) WriteRecord(w, *f.nested, f.list->at(p, j));
        w.EndArray();
        break;
      }
    }
  }
  w.EndObject();
}

}  // namespace

void EncodeRecord(std::string& out, const RecordDesc& desc, const void* record) {
  alignas(16) char arena[512];
  rapidjson::MemoryPoolAllocator<> allocator(arena, sizeof(arena));
  StringSink sink(out);
  JSONWriter writer(sink, &allocator, 8);
  WriteRecord(writer, desc, record);
}

// ---------------------------------------------------------------------------------------------
// %v and %+v

void FormatRecord(std::string& out, const RecordDesc& desc, const void* record, bool with_names) {
  out += '{';
  for (std::size_t i = 0; i < desc.count; ++i) {
    const FieldDesc& f = desc.fields[i];
    const void* p = f.addr(const_cast<void*>(record));
    if (i > 0) out += ' ';
    if (with_names) {
      out += f.name;
      out += ':';
    }
    switch (f.kind) {
      case Kind::kString:
        out += *static_cast<const std::string*>(p);
        break;
      case Kind::kBool:
        strfmt::AppendValue(out, *static_cast<const bool*>(p), false);
        break;
      case Kind::kUint64:
        strfmt::AppendValue(out, *static_cast<const std::uint64_t*>(p), false);
        break;
      case Kind::kUint32:
      case Kind::kFileMode:
        strfmt::AppendValue(out, *static_cast<const std::uint32_t*>(p), false);
        break;
      case Kind::kInt64:
        strfmt::AppendValue(out, *static_cast<const std::int64_t*>(p), false);
        break;
      case Kind::kFloat64:
        strfmt::AppendValue(out, *static_cast<const double*>(p), false);
        break;
      case Kind::kInt64Triple: {
        const auto* v = static_cast<const std::int64_t*>(p);
        strfmt::Appendf(out, "[%d %d %d]", v[0], v[1], v[2]);
        break;
      }
      case Kind::kRecord:
        FormatRecord(out, *f.nested, p, with_names);
        break;
      case Kind::kRecordList: {
        out += '[';
        const std::size_t n = f.list->size(p);
        for (std::size_t j = 0; j < n; ++j) {
          if (j > 0) out += ' ';
          FormatRecord(out, *f.nested, f.list->at(p, j), with_names);
        }
        out += ']';
        break;
      }
    }
  }
  out += '}';
}

}  // namespace agg::aggregation::internal
