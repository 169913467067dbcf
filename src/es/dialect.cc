/*
 * Translates between the text of the dialect setting, the store's answer to GET / and the wire
 * dialect. DecodeServerVersion pulls version.number and version.distribution out of that answer,
 * and DialectOf turns the result into typed or typeless. ParseDialectSetting reads the setting
 * that forces a dialect, and DialectName gives back that setting's text.
 */
#include "es/dialect.h"

#include <rapidjson/document.h>

#include <charconv>

#include "common/format.h"
#include "es/internal/json.h"

namespace agg::es {

// Any value other than kTyped gives "7", so the name parses back to the same dialect through
// ParseDialectSetting.
std::string_view DialectName(APIDialect dialect) {
  return dialect == APIDialect::kTyped ? "6" : "7";
}

Result<std::optional<APIDialect>> ParseDialectSetting(std::string_view text) {
  if (text.empty() || text == "auto") return std::optional<APIDialect>();
  if (text == "6") return std::optional<APIDialect>(APIDialect::kTyped);
  if (text == "7") return std::optional<APIDialect>(APIDialect::kTypeless);
  return Err::Plain(strfmt::Sprintf(
      "invalid search store dialect %q: want 6, 7 or auto (or leave it unset)", text));
}

std::string ServerVersion::Describe() const {
  return (IsOpenSearch() ? "OpenSearch " : "Elasticsearch ") + Number;
}

Result<ServerVersion> DecodeServerVersion(std::string_view json) {
  rapidjson::Document doc;
  if (auto parsed = internal::Parse(json, doc); !parsed) return parsed.error();
  if (!doc.IsObject()) return Err::Plain("cannot decode the store's version: not a JSON object");
  ServerVersion out;
  std::string error;
  // Each reader appends to `error` when a member has the wrong type. A missing "version" object
  // leaves Number empty, which the check below reports.
  internal::ObjectReader root(doc, "root", error);
  if (const rapidjson::Value* version = root.Object("version")) {
    internal::ObjectReader r(*version, "version", error);
    r.String("number", out.Number);
    r.String("distribution", out.Distribution);
  }
  if (!error.empty()) return Err::Plain(std::move(error));
  if (out.Number.empty()) return Err::Plain("the store's answer to GET / has no version.number");
  return out;
}

Result<APIDialect> DialectOf(const ServerVersion& version) {
  int major = 0;
  const char* const begin = version.Number.data();
  const char* const end = begin + version.Number.size();
  const auto [ptr, ec] = std::from_chars(begin, end, major);
  // The number must start with digits, followed by nothing or a '.': "7.10.2" reads 7, and "7"
  // alone is accepted, while "v7", "7x" or a value too large for int fail.
  if (ec != std::errc() || ptr == begin || (ptr != end && *ptr != '.')) {
    return Err::Plain(strfmt::Sprintf("cannot read the major version of %q", version.Number));
  }
  // OpenSearch is typeless whatever its major version, so OpenSearch "1.3.0" is typeless and
  // Elasticsearch "6.8.23" is typed.
  if (version.IsOpenSearch() || major >= 7) return APIDialect::kTypeless;
  return APIDialect::kTyped;
}

}  // namespace agg::es
