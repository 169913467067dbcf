#include "aggregation/internal/json_codec.h"

#include <rapidjson/allocators.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/ascii.h"
#include "common/format.h"

namespace agg::aggregation::internal {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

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
// Parsing strings in place

namespace {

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

// For keys longer than the two words of the fast match (no field has one).
bool EqualKey(std::string_view a, const char* b, std::size_t n) {
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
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

// A guess at the smallest usual size of a record in a list, in bytes of JSON text.
constexpr std::size_t kRecordBytesGuess = 256;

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
  Decoder(const RecordDesc& root, void* record, std::size_t input_size)
      : root_(root), record_(record), input_size_(input_size) {}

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

  RAPIDJSON_FORCEINLINE bool String(const char* s, rapidjson::SizeType n, bool) {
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
        // Records are large and a chunk holds many: room for as many as the text could hold
        // at a modest size each spares the moves of repeated growth. Smaller records just
        // make the list grow as usual; the room is bounded by the text's size.
        slot.field->list->reserve(slot.addr, input_size_ / kRecordBytesGuess);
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

  RAPIDJSON_FORCEINLINE bool Unsigned(std::uint64_t u) {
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

  // Resolves where the value that begins now goes; false when it is to be ignored. Runs for
  // every value, as do String and Unsigned: they are inlined into the parser's loop.
  RAPIDJSON_FORCEINLINE bool Next(Slot& slot) {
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
      if (EqualFoldASCII(d.fields[i].key, std::string_view(s, n))) {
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
  std::size_t input_size_;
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
  Decoder decoder(desc, record, json.size());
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
