/*
 * Builds the request addresses of the search-store client. URL::String joins parts that must
 * already be escaped, while EscapePathSegment and QueryEscape percent-encode raw text for the path
 * and the query. JoinPath and AddQueryParam apply those escapers piece by piece, and both escapers
 * share one unreserved set and one uppercase hex table.
 */
#include "es/url.h"

namespace agg::es {
namespace {

// Indexed by a nibble from 0 to 15, so escapes always use uppercase digits.
constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// High nibble first, then low: a space (0x20) gives "%20" and "/" gives "%2F".
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

}  // namespace

std::string URL::String() const {
  std::string out;
  // The extra 5 is "://", the "/" after the host and the "?", so this is exact whenever the query
  // is not empty.
  out.reserve(Scheme.size() + Host.size() + Path.size() + RawQuery.size() + 5);
  out += Scheme;
  out += "://";
  out += Host;
  out += '/';
  out += Path;
  if (!RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

std::string EscapePathSegment(std::string_view segment) {
  // "." and ".." would be removed as dot segments by clients and proxies on the way, turning
  // an identifier into a step up the path.
  const bool only_dots = segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size());
  // ".." becomes "%2E%2E" while "a.b" is kept as it is; an empty segment counts as only dots but
  // has no bytes, so it returns empty.
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (!only_dots && (isUnreserved(c) || c == ':' || c == '@')) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> components) {
  std::string out;
  for (const std::string_view component : components) {
    // Skipping empty components turns "a", "", "b" into "a/b" rather than "a//b".
    if (component.empty()) continue;
    if (!out.empty()) out += '/';
    out += EscapePathSegment(component);
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

void AddQueryParam(std::string& raw_query, std::string_view name, std::string_view value) {
  // Adding ("q", "a b") and then ("x", ",") to an empty query gives "q=a+b&x=%2C".
  if (!raw_query.empty()) raw_query += '&';
  raw_query += QueryEscape(name);
  raw_query += '=';
  raw_query += QueryEscape(value);
}

}  // namespace agg::es
