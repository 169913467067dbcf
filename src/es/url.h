#pragma once

// The URL record in which the Elasticsearch client forms request addresses, and the escaping
// rules for its path and query. Plain values; all functions are pure and thread-safe.

#include <initializer_list>
#include <string>
#include <string_view>

namespace agg::es {

struct URL {
  // "http" or "https".
  std::string Scheme;
  // host[:port], as configured.
  std::string Host;
  // Already escaped, relative: no leading "/".
  std::string Path;
  // Already form-encoded, without the "?".
  std::string RawQuery;

  // scheme://host/path, followed by "?query" when the query is not empty.
  std::string String() const;
};

// One path segment, escaped so that the server reads it back as exactly this text and never
// as a directory step: every byte but letters, digits, "-", ".", "_", "~", ":" and "@" becomes
// %XX ("/" becomes %2F), and a segment made only of dots has its dots escaped too.
std::string EscapePathSegment(std::string_view segment);

// The components escaped one by one and joined with "/"; empty components are left out.
std::string JoinPath(std::initializer_list<std::string_view> components);

// A query name or value in URL form encoding: letters, digits, "-", ".", "_", "~" stay, a
// space becomes "+", every other byte %XX (a comma becomes %2C).
std::string QueryEscape(std::string_view text);

// Appends name=value (both form-encoded) to `raw_query`, with "&" before it when needed.
void AddQueryParam(std::string& raw_query, std::string_view name, std::string_view value);

}  // namespace agg::es
