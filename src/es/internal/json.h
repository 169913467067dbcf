#pragma once

// JSON plumbing shared by the client's encoders and decoders (RapidJSON underneath).

#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_sink.h"
#include "ctserr/result.h"

namespace agg::es::internal {

// Writers fill the final text through the shared sink (common/json_sink.h), which hands it to
// the string when a top-level value ends.
using agg::StringSink;
using Writer = rapidjson::Writer<StringSink>;

inline void WriteString(Writer& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}
inline void WriteKey(Writer& w, std::string_view s) {
  w.Key(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Checks that `raw` is one JSON value and appends it to `out` with insignificant white space
// removed; numbers and strings keep their exact spelling. Fails on invalid JSON.
Result<void> AppendCompactJSON(std::string& out, std::string_view raw);

// Parses `text` into `doc`. Fails with the parser's message and offset.
Result<void> Parse(std::string_view text, rapidjson::Document& doc);
// As Parse, but unescapes the strings where they lie in `text`, which is about twice as fast:
// `doc`'s strings point into `text`, which must outlive it and is left changed.
Result<void> ParseInPlace(std::string& text, rapidjson::Document& doc);

// Reads the members of JSON objects into record fields. A member is matched by its exact name
// first, then ignoring letter case; a missing member or null leaves the field unchanged; a value
// of the wrong type, or a number that does not fit, records an error (the first one is kept)
// and leaves the field unchanged.
class ObjectReader {
 public:
  // `where` names the record in error texts.
  ObjectReader(const rapidjson::Value& obj, std::string_view where, std::string& error)
      : obj_(obj), where_(where), error_(error) {}

  // The member's value, or nullptr when it is missing or null.
  const rapidjson::Value* Find(std::string_view name) const;

  void String(std::string_view name, std::string& out);
  // As String, but `out` views the value where it lies in the parsed document.
  void StringView(std::string_view name, std::string_view& out);
  void Int(std::string_view name, std::int64_t& out);
  void Bool(std::string_view name, bool& out);
  void Double(std::string_view name, double& out);
  // The member's JSON text as it stood in the answer, compacted.
  void Raw(std::string_view name, std::string& out);
  // A nested object: nullptr (and an error) when the member is present but not an object.
  const rapidjson::Value* Object(std::string_view name);
  const rapidjson::Value* Array(std::string_view name);

  void Fail(std::string_view name, std::string_view expected);

 private:
  const rapidjson::Value& obj_;
  std::string_view where_;
  std::string& error_;
};

}  // namespace agg::es::internal
