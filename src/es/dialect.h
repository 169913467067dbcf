#pragma once

// The search store's wire dialect. Elasticsearch 6 speaks with mapping types: the type is part
// of every document path, of each bulk action line and of the mappings. Elasticsearch 7 and
// OpenSearch dropped types: documents live under the fixed "_doc" and "_update" endpoints,
// mappings have no type level, and hits.total is an object that may be only a lower bound.
// The client reads the store's version with GET / and picks the dialect from it, unless a
// setting forces one (for a proxy that hides GET /).

#include <optional>
#include <string>
#include <string_view>

#include "ctserr/result.h"

namespace agg::es {

enum class APIDialect {
  kTyped,     // Elasticsearch 6.x: today's wire forms, byte for byte
  kTypeless,  // Elasticsearch 7.x and later, OpenSearch 1.x and 2.x
};

// "6" or "7": the value of the setting that forces the dialect.
std::string_view DialectName(APIDialect dialect);

// The setting that forces the dialect: "" or "auto" detects it (nullopt); "6" and "7" force
// the typed and the typeless dialect. Anything else is an error naming the value.
Result<std::optional<APIDialect>> ParseDialectSetting(std::string_view text);

// What GET / tells about the store.
struct ServerVersion {
  std::string Number;        // version.number, "7.10.2"
  std::string Distribution;  // version.distribution: "opensearch", or "" for Elasticsearch

  bool IsOpenSearch() const { return Distribution == "opensearch"; }
  // "Elasticsearch 7.10.2" or "OpenSearch 2.19.6".
  std::string Describe() const;
};

// Decodes the answer to GET /. Fails when it is not a JSON object or has no version.number
// string.
Result<ServerVersion> DecodeServerVersion(std::string_view json);

// The dialect of a store: typed for Elasticsearch up to 6, typeless for Elasticsearch 7 and
// later and for every OpenSearch. Fails when the major version cannot be read.
Result<APIDialect> DialectOf(const ServerVersion& version);

}  // namespace agg::es
