#include "aggregation/internal/simd_decoder.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/ascii.h"

namespace agg::aggregation::internal {
namespace {

namespace od = simdjson::ondemand;

// The same guess as the RapidJSON decoder's, so that both leave lists with the same room.
constexpr std::size_t kRecordBytesGuess = 256;

// Values under keys that match no field are read through (so that they are checked as JSON)
// down to this depth; deeper ones are left to the RapidJSON decoder and its own limit.
constexpr int kMaxIgnoredDepth = 64;

// Larger texts are left to the RapidJSON decoder. The parser and the copy below keep their room
// for the thread's next text, about seven times the largest text read (the parser's index of
// structural characters takes four bytes per byte of text, its string buffer five thirds): at
// most some 7 MiB per worker thread. Events of the usual hundred records are about 50 KiB.
constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;

// The parser and a copy of the text with SIMDJSON_PADDING readable bytes after it, which the
// parser needs when the caller's text has no such room. Both are kept for the thread's next
// call.
struct Scratch {
  od::parser parser;
  std::unique_ptr<char[]> text;
  std::size_t capacity = 0;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

bool Ok(simdjson::error_code e) { return e == simdjson::SUCCESS; }

bool IsJSONSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number's text as written, without the blanks the parser keeps after it.
void NumberToken(od::value& v, std::string_view& token) {
  token = v.raw_json_token();
  while (!token.empty() && IsJSONSpace(token.back())) token.remove_suffix(1);
}

bool IsIntegerToken(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

// Whether RapidJSON (without its full-precision flag) reads the fraction or exponent number
// `token` as simdjson does. RapidJSON takes the digits as an integer M and a power of ten p and
// computes M * 10^p or M / 10^-p in one rounding; simdjson rounds the exact value once. The
// two agree when M and 10^|p| are both exact doubles: at most 15 significant digits (below
// 2^53) and |p| <= 22. Other numbers may differ in the last place and are left to RapidJSON.
bool RoundsAlike(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  int significant = 0;
  int fraction = 0;
  bool leading = true;
  auto digit = [&](char c) {
    if (leading && c == '0') return;
    leading = false;
    ++significant;
  };
  while (i < token.size() && IsDigit(token[i])) digit(token[i++]);
  if (i < token.size() && token[i] == '.') {
    ++i;
    while (i < token.size() && IsDigit(token[i])) {
      digit(token[i++]);
      ++fraction;
    }
  }
  int exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) negative = token[i++] == '-';
    int digits = 0;
    while (i < token.size() && IsDigit(token[i])) {
      if (++digits > 3) return false;
      exponent = exponent * 10 + (token[i++] - '0');
    }
    if (negative) exponent = -exponent;
  }
  const int p = exponent - fraction;
  return i == token.size() && significant <= 15 && p >= -22 && p <= 22;
}

// Whether RapidJSON accepts the number `token` at all: it refuses numbers too large for a
// double, which simdjson may read differently near the limit. Short numbers with exponents of
// at most two digits are far from it.
bool SafeIgnoredNumber(std::string_view token) {
  if (token.size() > 64) return false;
  const std::size_t e = token.find_first_of("eE");
  if (e == std::string_view::npos) return true;
  std::size_t i = e + 1;
  if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
  return token.size() - i <= 2;
}

// Whether the raw key at `raw` (just after its opening quote) is exactly `f`'s key: its bytes
// and the closing quote compared as the two words FieldDesc keeps. The loads may read past the
// key's end: the text is followed by SIMDJSON_PADDING readable bytes. Whatever their content,
// the answer rests on bytes of the text: the raw key's closing quote lies within it, and a table
// key, which holds no quote, differs from it at or before that quote.
[[gnu::always_inline]] inline bool RawKeyIs(const char* raw, const FieldDesc& f) {
  if (f.key.size() > 15) {
    return od::raw_json_string(reinterpret_cast<const std::uint8_t*>(raw)).unsafe_is_equal(f.key);
  }
  std::uint64_t head;
  std::uint64_t tail;
  std::memcpy(&head, raw, 8);
  std::memcpy(&tail, raw + f.quoted_tail_at, 8);
  return ((head & f.quoted_head_mask) == f.quoted_head) &
         ((tail & f.quoted_tail_mask) == f.quoted_tail);
}

class SimdDecoder {
 public:
  explicit SimdDecoder(std::size_t input_size) : input_size_(input_size) {}

  bool Object(od::object& object, const RecordDesc& desc, void* record, int depth) {
    std::size_t next = 0;  // the field after the last one matched: producers keep field order
    for (auto item : object) {
      // Used in place: moving the field out of its result costs a stalled copy per member.
      if (!Ok(item.error())) return false;
      od::field& field = item.value_unsafe();
      const FieldDesc* f = nullptr;
      if (!Match(field, desc, next, f)) return false;
      if (!(f != nullptr ? Value(field.value(), *f, record, depth)
                         : Ignore(field.value(), depth + 1))) {
        return false;
      }
    }
    return true;
  }

 private:
  // The same matching as the RapidJSON decoder: the expected field's exact key first, then
  // any field's exact key, then a key equal ignoring ASCII letter case; `f` stays null for a
  // key that matches no field.
  static bool Match(od::field& field, const RecordDesc& desc, std::size_t& next,
                    const FieldDesc*& f) {
    // The raw key is compared in place: a table key has no quote or backslash, so raw bytes
    // equal to it followed by the closing quote are that key with no escape in it.
    // Keys are distinct, so at most one field's key equals the raw key: the expected field is
    // tried first, then the ones after it (a producer leaves out members that are zero).
    const char* const raw = field.key().raw();
    if (next < desc.count && RawKeyIs(raw, desc.fields[next])) {
      f = &desc.fields[next++];
      return true;
    }
    for (std::size_t k = 1; k < desc.count; ++k) {
      std::size_t i = next + k;
      if (i >= desc.count) i -= desc.count;
      if (RawKeyIs(raw, desc.fields[i])) {
        next = i + 1;
        f = &desc.fields[i];
        return true;
      }
    }
    // An escaped key, or one in another letter case, or an unknown one.
    std::string_view key;
    if (!Ok(field.unescaped_key().get(key))) return false;
    for (std::size_t i = 0; i < desc.count; ++i) {
      if (desc.fields[i].key == key) {
        next = i + 1;
        f = &desc.fields[i];
        return true;
      }
    }
    for (std::size_t i = 0; i < desc.count; ++i) {
      if (EqualFoldASCII(desc.fields[i].key, key)) {
        next = i + 1;
        f = &desc.fields[i];
        return true;
      }
    }
    return true;
  }

  static bool Null(od::value& v) {
    bool is_null = false;
    return Ok(v.is_null().get(is_null)) && is_null;
  }

  // The value of `field` in `record`. A null leaves the field as it is.
  bool Value(od::value& v, const FieldDesc& field, void* record, int depth) {
    // The type comes from the value's first byte; a value of the wrong type fails in the
    // reading below, as does a byte that begins no JSON value.
    od::json_type type;
    if (!Ok(v.type().get(type))) return false;
    if (type == od::json_type::null) return Null(v);
    void* const addr = field.addr(record);
    switch (field.kind) {
      case Kind::kString:
        return String(v, *static_cast<std::string*>(addr));
      case Kind::kBool:
        return Ok(v.get_bool().get(*static_cast<bool*>(addr)));
      case Kind::kUint64:
        return Ok(v.get_uint64().get(*static_cast<std::uint64_t*>(addr)));
      case Kind::kUint32:
      case Kind::kFileMode: {
        std::uint64_t u;
        if (!Ok(v.get_uint64().get(u)) || u > std::numeric_limits<std::uint32_t>::max()) {
          return false;
        }
        *static_cast<std::uint32_t*>(addr) = static_cast<std::uint32_t>(u);
        return true;
      }
      case Kind::kInt64:
        return Ok(v.get_int64().get(*static_cast<std::int64_t*>(addr)));
      case Kind::kFloat64:
        return Float(v, *static_cast<double*>(addr));
      case Kind::kInt64Triple:
        return Triple(v, static_cast<std::int64_t*>(addr), depth);
      case Kind::kRecord: {
        od::object object;
        if (!Ok(v.get_object().get(object))) return false;
        // A repeated key fills the same record again, as in the RapidJSON decoder.
        return Object(object, *field.nested, addr, depth + 1);
      }
      case Kind::kRecordList:
        return List(v, field, addr, depth);
    }
    return false;
  }

  // The parser checked the whole text as UTF-8 and refuses escapes that would not give UTF-8,
  // so the string is stored as it is, with nothing to repair.
  static bool String(od::value& v, std::string& out) {
    std::string_view s;
    if (!Ok(v.get_string().get(s))) return false;
    out.assign(s);
    return true;
  }

  // Integers as RapidJSON reports them (non-negative ones as unsigned, negative ones as
  // signed, each converted once); numbers with a fraction or an exponent only where both
  // parsers round alike.
  static bool Float(od::value& v, double& out) {
    std::string_view token;
    NumberToken(v, token);
    if (token.empty()) return false;
    if (IsIntegerToken(token)) {
      if (token.front() == '-') {
        std::int64_t i;
        if (!Ok(v.get_int64().get(i))) return false;
        out = static_cast<double>(i);
      } else {
        std::uint64_t u;
        if (!Ok(v.get_uint64().get(u))) return false;
        out = static_cast<double>(u);
      }
      return true;
    }
    return RoundsAlike(token) && Ok(v.get_double().get(out));
  }

  // Fills the three places in order; further elements are read (they must be valid JSON) but
  // ignored, whatever their type. A repeated key starts again from zeros.
  bool Triple(od::value& v, std::int64_t* places, int depth) {
    od::array array;
    if (!Ok(v.get_array().get(array))) return false;
    places[0] = places[1] = places[2] = 0;
    std::size_t i = 0;
    for (auto item : array) {
      if (!Ok(item.error())) return false;
      od::value& element = item.value_unsafe();
      if (i >= 3) {
        if (!Ignore(element, depth + 2)) return false;
      } else {
        od::json_type type;
        if (!Ok(element.type().get(type))) return false;
        if (type == od::json_type::null) {
          if (!Null(element)) return false;
        } else if (!Ok(element.get_int64().get(places[i]))) {
          return false;
        }
      }
      ++i;
    }
    return true;
  }

  // A repeated key replaces the list; a null item takes its place as a zero record.
  bool List(od::value& v, const FieldDesc& field, void* list, int depth) {
    od::array array;
    if (!Ok(v.get_array().get(array))) return false;
    field.list->clear(list);
    field.list->reserve(list, input_size_ / kRecordBytesGuess);
    for (auto item : array) {
      if (!Ok(item.error())) return false;
      od::value& element = item.value_unsafe();
      od::json_type type;
      if (!Ok(element.type().get(type))) return false;
      if (type == od::json_type::null) {
        if (!Null(element)) return false;
        field.list->append(list);
        continue;
      }
      od::object object;
      if (!Ok(element.get_object().get(object))) return false;
      if (!Object(object, *field.nested, field.list->append(list), depth + 2)) return false;
    }
    return true;
  }

  // Reads through a value that no field takes, so that it is checked as the RapidJSON decoder
  // checks it.
  static bool Ignore(od::value& v, int depth) {
    od::json_type type;
    if (!Ok(v.type().get(type))) return false;
    switch (type) {
      case od::json_type::object: {
        if (depth > kMaxIgnoredDepth) return false;
        od::object object;
        if (!Ok(v.get_object().get(object))) return false;
        for (auto item : object) {
          std::string_view key;
          if (!Ok(item.error()) || !Ok(item.value_unsafe().unescaped_key().get(key)) ||
              !Ignore(item.value_unsafe().value(), depth + 1)) {
            return false;
          }
        }
        return true;
      }
      case od::json_type::array: {
        if (depth > kMaxIgnoredDepth) return false;
        od::array array;
        if (!Ok(v.get_array().get(array))) return false;
        for (auto item : array) {
          od::value element;
          if (!Ok(item.get(element)) || !Ignore(element, depth + 1)) return false;
        }
        return true;
      }
      case od::json_type::string: {
        std::string_view s;
        return Ok(v.get_string().get(s));
      }
      case od::json_type::number: {
        std::string_view token;
        double d;
        NumberToken(v, token);
        return SafeIgnoredNumber(token) && Ok(v.get_double().get(d));
      }
      case od::json_type::boolean: {
        bool b;
        return Ok(v.get_bool().get(b));
      }
      case od::json_type::null:
        return Null(v);
    }
    return false;
  }

  const std::size_t input_size_;
};

}  // namespace

bool TryDecodeRecordSimd(std::string_view json, std::size_t readable, const RecordDesc& desc,
                         void* record) {
  if (json.size() > kMaxTextBytes) return false;
  // NUL bytes, which end the text for RapidJSON, need no search here: simdjson refuses them
  // too, in a string as control characters and elsewhere as stray bytes (the tests pin this).
  // A byte order mark, which simdjson may skip, is not JSON to RapidJSON.
  if (json.size() >= 3 && std::memcmp(json.data(), "\xEF\xBB\xBF", 3) == 0) return false;

  Scratch& scratch = ThreadScratch();
  simdjson::padded_string_view text;
  if (readable >= json.size() + simdjson::SIMDJSON_PADDING) {
    // The parser reads the padding but does not depend on its content: the bytes after the
    // text are read as they are.
    text = simdjson::padded_string_view(json.data(), json.size(), readable);
  } else {
    const std::size_t need = json.size() + simdjson::SIMDJSON_PADDING;
    if (scratch.capacity < need) {
      scratch.text = std::make_unique_for_overwrite<char[]>(need);
      scratch.capacity = need;
    }
    std::memcpy(scratch.text.get(), json.data(), json.size());
    std::memset(scratch.text.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    text = simdjson::padded_string_view(scratch.text.get(), json.size(), scratch.capacity);
  }

  od::document doc;
  if (!Ok(scratch.parser.iterate(text).get(doc))) return false;
  od::object object;
  if (!Ok(doc.get_object().get(object))) return false;
  SimdDecoder decoder(json.size());
  if (!decoder.Object(object, desc, record, 1)) return false;
  // Only blanks may follow the object: at the end the parser has no position left to give.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

bool TryDecodeRecordSimd(std::string_view json, const RecordDesc& desc, void* record) {
  return TryDecodeRecordSimd(json, json.size(), desc, record);
}

}  // namespace agg::aggregation::internal
