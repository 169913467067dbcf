/*
 * Turns JSON text into parsed documents or compacted copies, and reads object members into record
 * fields. AppendCompactJSON streams parse events from a rapidjson Reader through CompactingHandler
 * into the shared Writer, so the text is checked and rewritten in one pass and rolled back on
 * failure. Parse and ParseInPlace fill a rapidjson Document and share ParseOutcome, which turns a
 * parse error into a message with its offset. Every typed getter of ObjectReader goes through
 * Find, which prefers an exact member name over a case-folded one. Wrong types go through Fail,
 * which keeps only the first error in the caller's string.
 */
#include "es/internal/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <limits>

#include "common/ascii.h"
#include "common/format.h"

namespace agg::es::internal {
namespace {

// Views the string where it lies, so the view is valid only while the value's storage lives.
std::string_view nameOf(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// Forwards parse events to a writer. Numbers arrive as their source text and are written back
// unquoted and unchanged (the library's own Writer::RawNumber would quote them).
struct CompactingHandler {
  Writer& w;
  bool Null() { return w.Null(); }
  bool Bool(bool b) { return w.Bool(b); }
  bool Int(int i) { return w.Int(i); }
  bool Uint(unsigned u) { return w.Uint(u); }
  bool Int64(int64_t i) { return w.Int64(i); }
  bool Uint64(uint64_t u) { return w.Uint64(u); }
  bool Double(double d) { return w.Double(d); }
  // With kParseNumbersAsStringsFlag the reader sends every number here rather than to the numeric
  // handlers above, so 1.50 is written back as 1.50 and is never reformatted.
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return w.RawValue(str, length, rapidjson::kNumberType);
  }
  bool String(const char* str, rapidjson::SizeType length, bool) { return w.String(str, length); }
  bool StartObject() { return w.StartObject(); }
  bool Key(const char* str, rapidjson::SizeType length, bool) { return w.Key(str, length); }
  bool EndObject(rapidjson::SizeType n) { return w.EndObject(n); }
  bool StartArray() { return w.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return w.EndArray(n); }
};

}  // namespace

// Text already in `out` is kept; only the tail from `start` on is added, or taken back on failure.
Result<void> AppendCompactJSON(std::string& out, std::string_view raw) {
  // Parsing straight into a writer keeps every token as spelt (numbers as raw text) and drops
  // only the white space between tokens.
  const std::size_t start = out.size();
  StringSink sink(out);
  Writer writer(sink);
  CompactingHandler handler{writer};
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(raw.data(), raw.size());
  const rapidjson::ParseResult ok =
      reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag>(
          stream, handler);
  // A failure takes back what was written: the sink hands over what it holds first.
  sink.Flush();
  // kParseStopWhenDoneFlag leaves the stream right after the value; only white space may follow.
  bool trailing = false;
  // Example: for "{} \n" the reader stops at offset 2 and only white space follows, so the call
  // passes. For "1 2" it stops after the 1, and the 2 sets `trailing`.
  if (ok) {
    for (std::size_t i = stream.Tell(); i < raw.size(); ++i) {
      const char c = raw[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        trailing = true;
        break;
      }
    }
  }
  // On either failure the tail is cut back to `start`, so `out` is as it was before the call.
  if (!ok || trailing) {
    out.resize(start);
    if (!ok) {
      return Err::Plain(strfmt::Sprintf("invalid JSON at offset %d: %s", ok.Offset(),
                                        rapidjson::GetParseError_En(ok.Code())));
    }
    return Err::Plain("invalid JSON: more than one value");
  }
  return Ok();
}

namespace {

Result<void> ParseOutcome(const rapidjson::Document& doc) {
  if (doc.HasParseError()) {
    return Err::Plain(strfmt::Sprintf("invalid JSON at offset %d: %s", doc.GetErrorOffset(),
                                      rapidjson::GetParseError_En(doc.GetParseError())));
  }
  return Ok();
}

}  // namespace

// The non-in-place parse copies strings into the document, so `text` may go away after the call.
Result<void> Parse(std::string_view text, rapidjson::Document& doc) {
  doc.Parse(text.data(), text.size());
  return ParseOutcome(doc);
}

Result<void> ParseInPlace(std::string& text, rapidjson::Document& doc) {
  // Both forms end the text at its first NUL byte, so they read the same value; only Parse
  // skips a leading byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return Parse(text, doc);
  doc.ParseInsitu(text.data());
  return ParseOutcome(doc);
}

// Walks every member. An exact match ends the search at once, while the first case-folded match is
// only remembered in case no exact one follows. Example: members "Name" then "name", looked up as
// "name", give the second; members "NAME" then "Name" give "NAME".
const rapidjson::Value* ObjectReader::Find(std::string_view name) const {
  const rapidjson::Value* folded = nullptr;
  for (auto it = obj_.MemberBegin(); it != obj_.MemberEnd(); ++it) {
    const std::string_view key = nameOf(it->name);
    if (key == name) {
      folded = &it->value;
      break;
    }
    if (folded == nullptr && EqualFoldASCII(key, name)) folded = &it->value;
  }
  // A null value counts as an absent member, so the getters leave their field as it was.
  if (folded == nullptr || folded->IsNull()) return nullptr;
  return folded;
}

void ObjectReader::Fail(std::string_view name, std::string_view expected) {
  // Later failures return at once, so the message names the first bad member and `where_`.
  if (!error_.empty()) return;
  error_ = strfmt::Sprintf("cannot decode member %q of %s: expected %s", name, where_, expected);
}

void ObjectReader::String(std::string_view name, std::string& out) {
  const rapidjson::Value* v = Find(name);
  if (v == nullptr) return;
  if (!v->IsString()) return Fail(name, "a string");
  out.assign(v->GetString(), v->GetStringLength());
}

void ObjectReader::StringView(std::string_view name, std::string_view& out) {
  const rapidjson::Value* v = Find(name);
  if (v == nullptr) return;
  if (!v->IsString()) return Fail(name, "a string");
  // `out` views the value's storage in the document (and, after ParseInPlace, the text itself), so
  // it is valid only while that storage lives.
  out = nameOf(*v);
}

void ObjectReader::Int(std::string_view name, std::int64_t& out) {
  const rapidjson::Value* v = Find(name);
  if (v == nullptr) return;
  // A number outside int64, or one with a fraction such as 1.5, fails as not an integer.
  if (!v->IsInt64()) return Fail(name, "an integer");
  out = v->GetInt64();
}

void ObjectReader::Bool(std::string_view name, bool& out) {
  const rapidjson::Value* v = Find(name);
  if (v == nullptr) return;
  if (!v->IsBool()) return Fail(name, "a boolean");
  out = v->GetBool();
}

void ObjectReader::Double(std::string_view name, double& out) {
  const rapidjson::Value* v = Find(name);
  if (v == nullptr) return;
  // Any number passes; an integer is converted to double, which loses precision beyond 2^53.
  if (!v->IsNumber()) return Fail(name, "a number");
  out = v->GetDouble();
}

// Any type is accepted, so Raw never records an error. The text comes from writing the parsed
// value back with a compact writer.
void ObjectReader::Raw(std::string_view name, std::string& out) {
  const rapidjson::Value* v = Find(name);
  if (v == nullptr) return;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  v->Accept(w);
  out.assign(buffer.GetString(), buffer.GetSize());
}

const rapidjson::Value* ObjectReader::Object(std::string_view name) {
  const rapidjson::Value* v = Find(name);
  if (v == nullptr) return nullptr;
  // A wrong type both records an error and returns nullptr, so only the error string tells it
  // apart from an absent member.
  if (!v->IsObject()) {
    Fail(name, "an object");
    return nullptr;
  }
  return v;
}

const rapidjson::Value* ObjectReader::Array(std::string_view name) {
  const rapidjson::Value* v = Find(name);
  if (v == nullptr) return nullptr;
  if (!v->IsArray()) {
    Fail(name, "an array");
    return nullptr;
  }
  return v;
}

}  // namespace agg::es::internal
