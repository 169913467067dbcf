/*
 * Simulates an Elasticsearch node in memory for tests. Handle takes a method, URL and body,
 * Classify turns them into a Request of a known kind, and an optional fault hook may replace the
 * answer or fake a failed send. State::Execute then dispatches to handlers for single documents,
 * bulk, search, update by query, refresh and index management. Each index keeps two maps of
 * documents: writes change `live`, and only a refresh copies `live` into `searchable`, which
 * searches and updates by query read, so tests see refresh delays and version conflicts. Queries
 * are evaluated by Matches, mapped integer and long fields are range-checked, errors take the
 * store's JSON error shape, and accessors expose documents, indices and request counts.
 */
#include "sim/fake_store.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "aggregation/documents.h"
#include "sim/json_util.h"

namespace agg::sim {
namespace {

using rapidjson::Value;
using DocPtr = std::shared_ptr<const rapidjson::Document>;
using Alloc = rapidjson::Document::AllocatorType;

// Longer document ids are refused, by SingleDoc as a whole request and by Bulk during validation.
constexpr std::size_t kMaxIDBytes = 512;
// Elasticsearch's HTTP layer refuses a longer request line (http.max_initial_line_length).
constexpr std::size_t kMaxRequestLine = 4096;
// Searches that do not ask to track total hits count exactly only up to this many.
constexpr std::int64_t kTrackTotalHitsDefault = 10000;

// A null source marks a deleted document whose slot keeps its version. The version starts at 0 and
// Store adds 1 per write, so a first write gives version 1.
struct StoredDoc {
  DocPtr source;
  std::int64_t version = 0;
};

// `live` holds every write at once; `searchable` is the copy taken at the last refresh and is what
// searches and updates by query see.
struct IndexData {
  std::map<std::string, StoredDoc> live;
  std::map<std::string, StoredDoc> searchable;
  // Field name -> mapped type ("integer", "long", ...), for the range checks.
  std::map<std::string, std::string> types;
  // Counts refreshes of this index, by request or through FakeStore::Refresh.
  std::uint64_t refreshes = 0;
};

// An HTTP status and body as Handle returns them.
struct Answer {
  int status = 200;
  std::string body;
};

// The outcome of one document operation, alone or as a bulk item.
struct ItemResult {
  // Stays 200 unless the operation sets a failure or 201 for a creation.
  int status = 200;
  std::string result;  // created, updated, noop, deleted, not_found
  std::int64_t version = 0;
  std::int64_t seq_no = 0;
  std::string error_type;  // set on failure
  std::string reason;
};

// Maps a status to the error type written into refusals and injected failures; an unlisted status
// gets the generic "exception".
std::string_view DefaultErrorType(int status) {
  switch (status) {
    case 400:
      return "illegal_argument_exception";
    case 401:
      return "security_exception";
    case 403:
      return "cluster_block_exception";
    case 404:
      return "index_not_found_exception";
    case 409:
      return "version_conflict_engine_exception";
    case 429:
      return "es_rejected_execution_exception";
    case 503:
      return "unavailable_shards_exception";
    default:
      return "exception";
  }
}

// Writes the store's error shape:
// {"error":{"root_cause":[{"type","reason"}],"type","reason"},"status":N}. The type and reason
// appear twice, in the root cause and at the top.
std::string ErrorBodyOf(int status, std::string_view type, std::string_view reason) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto str = [&w](std::string_view s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  w.Key("error");
  w.StartObject();
  w.Key("root_cause");
  w.StartArray();
  w.StartObject();
  w.Key("type");
  str(type);
  w.Key("reason");
  str(reason);
  w.EndObject();
  w.EndArray();
  w.Key("type");
  str(type);
  w.Key("reason");
  str(reason);
  w.EndObject();
  w.Key("status");
  w.Int(status);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// A refusal answer: the status paired with its JSON error body.
Answer Refuse(int status, std::string_view type, std::string_view reason) {
  return {status, ErrorBodyOf(status, type, reason)};
}

// A non-string value reads as an empty string, so a missing or mistyped name never throws.
std::string Text(const Value& v) {
  return v.IsString() ? std::string(v.GetString(), v.GetStringLength()) : std::string();
}

// nullptr for a non-object or a missing member. StringRef lets the lookup read the name without
// copying it.
const Value* Member(const Value& obj, std::string_view name) {
  if (!obj.IsObject()) return nullptr;
  const auto it = obj.FindMember(Value(rapidjson::StringRef(name.data(), name.size())));
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX escapes into bytes and, with plus_is_space, '+' into a space (for query strings only).
// A '%' not followed by two hex digits is kept as it is: "a%2Fb" gives "a/b", while "100%" stays
// "100%".
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Yields at least one piece: an empty input gives one empty piece, "a,,b" gives "a", "" and "b",
// and a trailing separator gives a trailing empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Reads method and URL into a request: the path after scheme://host, decoded segment by
// segment (an escaped "/" or "," stays inside its segment).
Request Classify(std::string_view method, std::string_view url, std::string_view body) {
  Request req;
  req.method = std::string(method);
  req.body = std::string(body);
  std::string_view rest = url;
  // Drops the scheme and host, so a bare path and a full URL classify alike.
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  const std::size_t slash = rest.find('/');
  // A URL with no '/' after the host has an empty path.
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::string_view raw_query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!raw_query.empty()) {
    for (const std::string_view pair : Split(raw_query, '&')) {
      const std::size_t eq = pair.find('=');
      // A key without '=' gets an empty value; a repeated key keeps its last value.
      req.query[PercentDecode(pair.substr(0, eq), true)] =
          eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    }
  }
  std::vector<std::string_view> raw_segments;
  // Segments are split before decoding, so an escaped '/' stays inside its segment.
  if (!rest.empty()) raw_segments = Split(rest, '/');
  std::vector<std::string> segs;
  for (const std::string_view s : raw_segments) segs.push_back(PercentDecode(s, false));
  // The decoded path, used only in the refusal text for an unknown request.
  for (std::size_t i = 0; i < segs.size(); ++i) req.path += (i ? "/" : "") + segs[i];

  // The index list is split on raw commas before decoding, so an escaped comma stays inside one
  // index name.
  auto index_list = [&] {
    for (const std::string_view s : Split(raw_segments[0], ',')) {
      req.indices.push_back(PercentDecode(s, false));
    }
  };
  // One named index: non-empty, not starting with '_' (which marks an endpoint) and with no raw
  // comma.
  const bool single_index = !segs.empty() && !segs[0].empty() && segs[0][0] != '_' &&
                            raw_segments[0].find(',') == std::string_view::npos;
  // A shape matched with a method it does not list leaves the kind untouched, though indices and
  // id may still be filled in.
  if (segs.empty()) {
    if (method == "HEAD") req.kind = RequestKind::kProbe;
    if (method == "GET") req.kind = RequestKind::kVersion;
  } else if (segs.size() == 1 && segs[0] == "_bulk") {
    if (method == "POST" || method == "PUT") req.kind = RequestKind::kBulk;
  } else if (segs.size() == 1 && single_index) {
    if (method == "HEAD") req.kind = RequestKind::kIndexExists;
    if (method == "PUT") req.kind = RequestKind::kIndexCreate;
    index_list();
  } else if (segs.size() == 2 && segs[1] == "_refresh" && !segs[0].empty()) {
    if (method == "POST" || method == "GET") req.kind = RequestKind::kRefresh;
    index_list();
  } else if (segs.size() == 2 && single_index && segs[1] == "_search") {
    if (method == "POST" || method == "GET") req.kind = RequestKind::kSearch;
    index_list();
  } else if (segs.size() == 2 && single_index && segs[1] == "_update_by_query") {
    if (method == "POST") req.kind = RequestKind::kUpdateByQuery;
    index_list();
  } else if (segs.size() == 3 && single_index && segs[1] == "_update") {
    if (method == "POST") req.kind = RequestKind::kUpsert;
    index_list();
    req.id = segs[2];
  } else if (segs.size() == 3 && single_index && segs[1] == "_doc") {
    if (method == "POST" || method == "PUT") req.kind = RequestKind::kIndexDoc;
    index_list();
    req.id = segs[2];
  }
  if (req.kind == RequestKind::kBulk) {
    for (const std::string_view line : Split(body, '\n')) {
      if (line.find("\"create\"") != std::string_view::npos ||
          line.find("\"update\"") != std::string_view::npos ||
          line.find("\"index\"") != std::string_view::npos ||
          line.find("\"delete\"") != std::string_view::npos) {
        // Counts lines that merely contain a quoted action word, so a source line holding "index"
        // as a key counts as well.
        ++req.bulk_items;  // an estimate for the hook; the bulk itself parses exactly
      }
    }
  }
  return req;
}

// True for any integer that fits int64 or uint64.
bool IsIntegral(const Value& v) { return v.IsInt64() || v.IsUint64(); }

// Numeric equality across JSON number forms.
bool NumbersEqual(const Value& a, const Value& b) {
  // Integers are compared exactly. A non-negative value in int64 range is both Int64 and Uint64,
  // so the only mixed case left is a negative value against one above INT64_MAX, which cannot be
  // equal.
  if (IsIntegral(a) && IsIntegral(b)) {
    if (a.IsInt64() && b.IsInt64()) return a.GetInt64() == b.GetInt64();
    if (a.IsUint64() && b.IsUint64()) return a.GetUint64() == b.GetUint64();
    return false;  // one fits only uint64, the other is negative
  }
  // Otherwise the numbers are compared as doubles, so 2 equals 2.0.
  return a.GetDouble() == b.GetDouble();
}

// The term comparison of one stored value (or any element of a stored array).
bool TermMatches(const Value& stored, const Value& wanted) {
  // A stored array matches when any element matches, at any depth of nesting.
  if (stored.IsArray()) {
    for (const auto& item : stored.GetArray()) {
      if (TermMatches(item, wanted)) return true;
    }
    return false;
  }
  if (stored.IsNumber() && wanted.IsNumber()) return NumbersEqual(stored, wanted);
  if (stored.IsString() && wanted.IsString()) return Text(stored) == Text(wanted);
  if (stored.IsBool() && wanted.IsBool()) return stored.GetBool() == wanted.GetBool();
  // Types must agree: the string "1" does not match the number 1.
  return false;
}

// A query clause that cannot be evaluated: the request is refused with 400.
struct QueryError {
  std::string reason;
};

// Evaluates the query clauses the service sends (match_all, bool, term, terms, exists)
// against one document.
bool Matches(const Value& query, const Value& doc, std::optional<QueryError>& error);

// want is true for must, filter and should, and false for must_not, where every clause must fail.
// A missing list counts as satisfied. `one(c) && all` calls one first, so every clause is
// evaluated even after a failure, which Validate needs to reach each clause.
bool AllMatch(const Value* clauses, const Value& doc, std::optional<QueryError>& error, bool want,
              int* matched) {
  if (clauses == nullptr) return true;
  auto one = [&](const Value& clause) {
    const bool m = Matches(clause, doc, error);
    // Counts the clauses that matched; bool uses it for should.
    if (m && matched != nullptr) ++*matched;
    return m == want;
  };
  if (clauses->IsArray()) {
    bool all = true;
    for (const auto& c : clauses->GetArray()) all = one(c) && all;
    return all;
  }
  return one(*clauses);
}

// A single object clause counts as one, as AllMatch treats it.
std::size_t ClauseCount(const Value* clauses) {
  if (clauses == nullptr) return 0;
  return clauses->IsArray() ? clauses->Size() : 1;
}

bool Matches(const Value& query, const Value& doc, std::optional<QueryError>& error) {
  // Every clause is an object with exactly one member, whose name is the clause kind.
  if (!query.IsObject() || query.MemberCount() != 1) {
    error = QueryError{"a query clause must be an object with one member"};
    return false;
  }
  const auto& clause = *query.MemberBegin();
  const std::string kind = Text(clause.name);
  const Value& body = clause.value;
  if (kind == "match_all") return true;
  if (kind == "bool") {
    if (!body.IsObject()) {
      error = QueryError{"bool must be an object"};
      return false;
    }
    // Any other member of bool refuses the query instead of being ignored.
    for (const auto& m : body.GetObject()) {
      const std::string name = Text(m.name);
      if (name != "must" && name != "filter" && name != "should" && name != "must_not" &&
          name != "minimum_should_match") {
        error = QueryError{"unsupported bool member " + name};
        return false;
      }
    }
    const Value* must = Member(body, "must");
    const Value* filter = Member(body, "filter");
    const Value* should = Member(body, "should");
    const Value* must_not = Member(body, "must_not");
    bool ok = AllMatch(must, doc, error, true, nullptr);
    ok = AllMatch(filter, doc, error, true, nullptr) && ok;
    ok = AllMatch(must_not, doc, error, false, nullptr) && ok;
    int should_matched = 0;
    (void)AllMatch(should, doc, error, true, &should_matched);
    // Worked case: a bool with only should [a, b] needs one of them to match, but once it also has
    // a must or filter the should clauses are optional (minimum 0), unless minimum_should_match
    // says otherwise.
    int minimum = (ClauseCount(must) + ClauseCount(filter) == 0 && ClauseCount(should) > 0) ? 1 : 0;
    if (const Value* msm = Member(body, "minimum_should_match"); msm != nullptr) {
      if (!msm->IsInt()) {
        error = QueryError{"minimum_should_match must be an integer here"};
        return false;
      }
      minimum = msm->GetInt();
    }
    return ok && should_matched >= minimum;
  }
  if (kind == "term" || kind == "terms") {
    if (!body.IsObject() || body.MemberCount() != 1) {
      error = QueryError{kind + " must name one field"};
      return false;
    }
    const auto& field = *body.MemberBegin();
    const Value* stored = Member(doc, Text(field.name));
    if (kind == "term") {
      const Value* wanted = &field.value;
      // A term value may be bare or written as {"value": x}.
      if (wanted->IsObject()) wanted = Member(*wanted, "value");
      if (wanted == nullptr || wanted->IsObject() || wanted->IsArray() || wanted->IsNull()) {
        error = QueryError{"term needs a single value"};
        return false;
      }
      // A document without the field never matches a term.
      return stored != nullptr && TermMatches(*stored, *wanted);
    }
    if (!field.value.IsArray()) {
      error = QueryError{"terms needs an array of values"};
      return false;
    }
    if (stored == nullptr) return false;
    // terms matches when any listed value matches the stored value or any of its elements.
    for (const auto& wanted : field.value.GetArray()) {
      if (TermMatches(*stored, wanted)) return true;
    }
    return false;
  }
  if (kind == "exists") {
    const Value* field = Member(body, "field");
    if (field == nullptr || !field->IsString() || body.MemberCount() != 1) {
      error = QueryError{"exists needs a field"};
      return false;
    }
    const Value* stored = Member(doc, Text(*field));
    // A missing field, null or an empty array does not exist; an empty string or a zero does.
    return stored != nullptr && !stored->IsNull() && !(stored->IsArray() && stored->Empty());
  }
  error = QueryError{"unsupported query clause " + kind};
  return false;
}

// Refuses a query the store cannot evaluate even when no document would reach the clause at
// fault: evaluation against an empty document visits every clause (no short cuts).
void Validate(const Value& query, std::optional<QueryError>& error) {
  // An empty object has no fields, so every clause is visited without any field matching.
  const rapidjson::Value empty(rapidjson::kObjectType);
  (void)Matches(query, empty, error);
}

// Sets the members of `partial` into `target`, merging objects member by member as a partial
// update does.
void MergeInto(Value& target, const Value& partial, Alloc& a) {
  // partial must be an object; Upsert checks this before calling. Arrays and scalars replace the
  // target's value whole, only object pairs merge.
  for (const auto& m : partial.GetObject()) {
    auto it = target.FindMember(m.name);
    if (it != target.MemberEnd() && it->value.IsObject() && m.value.IsObject()) {
      MergeInto(it->value, m.value, a);
    } else if (it != target.MemberEnd()) {
      it->value.CopyFrom(m.value, a);
    } else {
      target.AddMember(Value(m.name, a), Value(m.value, a), a);
    }
  }
}

// Reads the "type" of each field under mappings.properties, at the top level only. Unparseable
// JSON or no properties gives an empty map, which means no range checks.
std::map<std::string, std::string> TypesOf(std::string_view mapping) {
  std::map<std::string, std::string> out;
  rapidjson::Document doc;
  if (!ParseJSON(mapping, doc)) return out;
  const Value* props = Member(doc, "mappings");
  if (props != nullptr) props = Member(*props, "properties");
  if (props == nullptr || !props->IsObject()) return out;
  for (const auto& p : props->GetObject()) {
    if (const Value* type = Member(p.value, "type"); type != nullptr && type->IsString()) {
      out[Text(p.name)] = Text(*type);
    }
  }
  return out;
}

// The mapped fields of the service's indices, for indices created by a first write.
std::map<std::string, std::string> DefaultTypes(std::string_view index) {
  namespace ag = agg::aggregation;
  // The typeless form is used for the mappings that these defaults are read from.
  constexpr auto kTypeless = es::APIDialect::kTypeless;
  if (index == ag::kFileInfoIndex) return TypesOf(ag::FileInfoMapping(kTypeless));
  if (index == ag::kVolumeSummaryIndex) return TypesOf(ag::VolumeSummaryMapping(kTypeless));
  if (index == ag::kStatusSummaryIndex) return TypesOf(ag::StatusSummaryMapping(kTypeless));
  return {};
}

// A number that the field's type cannot hold refuses the document, as the store's mapper
// does: "integer" holds signed 32 bits, "long" signed 64 bits.
std::optional<std::string> CheckTypes(const Value& doc,
                                      const std::map<std::string, std::string>& types) {
  // Only the document's top-level fields are checked, and only those mapped as integer or long.
  for (const auto& m : doc.GetObject()) {
    const auto type = types.find(Text(m.name));
    if (type == types.end() || (type->second != "integer" && type->second != "long")) continue;
    const bool is_int = type->second == "integer";
    auto fits = [is_int](const Value& v) {
      // A non-number (string, null, object) passes here; only numbers are range-checked.
      if (!v.IsNumber()) return true;
      if (v.IsInt64()) {
        return !is_int || (v.GetInt64() >= std::numeric_limits<std::int32_t>::min() &&
                           v.GetInt64() <= std::numeric_limits<std::int32_t>::max());
      }
      // Reached only when IsInt64 is false, that is for values above INT64_MAX.
      if (v.IsUint64()) return false;  // above the signed 64-bit range
      const double d = v.GetDouble();
      // Upper bounds are exclusive powers of two: for integer, 2147483647.5 passes and
      // 2147483648.0 is refused.
      return is_int ? (d >= -2147483648.0 && d < 2147483648.0)
                    : (d >= -9223372036854775808.0 && d < 9223372036854775808.0);
    };
    bool ok = true;
    if (m.value.IsArray()) {
      for (const auto& item : m.value.GetArray()) ok = ok && fits(item);
    } else {
      ok = fits(m.value);
    }
    if (!ok) {
      // The message quotes the field's whole value, array included.
      return "failed to parse field [" + Text(m.name) + "] of type [" + type->second +
             "]: value out of range: " + Canonical(m.value);
    }
  }
  return std::nullopt;
}

// Quotes the first 64 bytes of the id and its full length: a 600-byte id ends "... but was: 600;".
std::string IDTooLong(std::string_view id) {
  return "Validation Failed: 1: id [" + std::string(id.substr(0, 64)) +
         "...] is too long, must be no longer than 512 bytes but was: " +
         std::to_string(id.size()) + ";";
}

// A script of assignments "ctx._source.<field> = params.<name>;": the only kind the service
// sends. nullopt for anything else.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseAssignments(
    std::string_view source) {
  auto trim = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string_view();
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  };
  auto name_ok = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  std::vector<std::pair<std::string, std::string>> out;
  // Statements are split on ';', so a trailing ';' leaves an empty statement, which is skipped.
  for (const std::string_view raw : Split(source, ';')) {
    const std::string_view statement = trim(raw);
    if (statement.empty()) continue;
    // The first '=' splits a statement. "==" leaves "= params.x" on the right, which fails the
    // prefix check.
    const std::size_t eq = statement.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view lhs = trim(statement.substr(0, eq));
    const std::string_view rhs = trim(statement.substr(eq + 1));
    constexpr std::string_view kTarget = "ctx._source.";
    constexpr std::string_view kParam = "params.";
    if (!lhs.starts_with(kTarget) || !rhs.starts_with(kParam)) return std::nullopt;
    const std::string_view field = lhs.substr(kTarget.size());
    const std::string_view param = rhs.substr(kParam.size());
    // Field and parameter names are limited to ASCII letters, digits and '_'. Worked case:
    // "ctx._source.count = params.n;" gives [("count", "n")].
    if (!name_ok(field) || !name_ok(param)) return std::nullopt;
    out.emplace_back(field, param);
  }
  // A script with no statement at all is refused, like any other.
  if (out.empty()) return std::nullopt;
  return out;
}

// Keeps only the parts of `v` named by `paths` (each a list of name segments, "*" for any).
std::optional<Value> FilterValue(const Value& v,
                                 const std::vector<std::span<const std::string>>& paths, Alloc& a) {
  // An exhausted path means the whole value below this point is kept.
  for (const auto& p : paths) {
    if (p.empty()) return Value(v, a);
  }
  // An array is filtered element by element with the same paths; elements left empty are dropped.
  if (v.IsArray()) {
    Value out(rapidjson::kArrayType);
    for (const auto& item : v.GetArray()) {
      if (std::optional<Value> kept = FilterValue(item, paths, a)) out.PushBack(*kept, a);
    }
    if (out.Empty()) return std::nullopt;
    return out;
  }
  if (v.IsObject()) {
    Value out(rapidjson::kObjectType);
    for (const auto& m : v.GetObject()) {
      std::vector<std::span<const std::string>> sub;
      for (const auto& p : paths) {
        // Each path is non-empty here (checked above), so front() is valid. A matching segment is
        // consumed for the member's value.
        if (p.front() == "*" || p.front() == Text(m.name)) sub.push_back(p.subspan(1));
      }
      if (sub.empty()) continue;
      if (std::optional<Value> kept = FilterValue(m.value, sub, a)) {
        out.AddMember(Value(m.name, a), *kept, a);
      }
    }
    if (out.ObjectEmpty()) return std::nullopt;
    return out;
  }
  // A scalar reached while a path still has segments is not kept. For example "hits.total.value"
  // keeps {"hits":{"total":{"value":N}}} and drops everything else.
  return std::nullopt;
}

std::string Write(const Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

// Copies the text into the allocator, so the view may point to a temporary.
Value Str(std::string_view s, Alloc& a) {
  return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
}

// The same fixed shard counts for every answer.
Value ShardsValue(Alloc& a) {
  Value shards(rapidjson::kObjectType);
  shards.AddMember("total", 2, a);
  shards.AddMember("successful", 1, a);
  shards.AddMember("failed", 0, a);
  return shards;
}

// Unless exact counting was asked for, counts above the limit are capped: 12000 hits give
// {"value":10000,"relation":"gte"}, and with exact counting {"value":12000,"relation":"eq"}.
Value TotalValue(std::int64_t count, bool exact, Alloc& a) {
  Value total(rapidjson::kObjectType);
  const bool capped = !exact && count > kTrackTotalHitsDefault;
  total.AddMember("value", capped ? kTrackTotalHitsDefault : count, a);
  total.AddMember("relation", Value(rapidjson::StringRef(capped ? "gte" : "eq")), a);
  return total;
}

}  // namespace

// A readable name per request kind.
std::string_view KindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kProbe:
      return "probe";
    case RequestKind::kVersion:
      return "version";
    case RequestKind::kIndexExists:
      return "index_exists";
    case RequestKind::kIndexCreate:
      return "index_create";
    case RequestKind::kUpsert:
      return "upsert";
    case RequestKind::kIndexDoc:
      return "index_doc";
    case RequestKind::kBulk:
      return "bulk";
    case RequestKind::kSearch:
      return "search";
    case RequestKind::kUpdateByQuery:
      return "update_by_query";
    case RequestKind::kRefresh:
      return "refresh";
    case RequestKind::kUnknown:
      break;
  }
  return "unknown";
}

// Bodies for injected status faults. 413 and 414 get an empty body, and an empty reason gets a
// generic one.
std::string ErrorBody(int status, std::string_view reason) {
  if (status == 413 || status == 414) return {};
  return ErrorBodyOf(status, DefaultErrorType(status),
                     reason.empty() ? std::string_view("refused by the simulation") : reason);
}

struct FakeStore::State {
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, IndexData, std::less<>> indices;
  // Requests seen per kind, counted in Handle before any fault applies.
  std::map<RequestKind, std::uint64_t> counts;
  // One sequence counter shared by all indices, advanced by every write that changes a document.
  std::int64_t seq_no = 0;

  // Creates a missing index with the service's default mappings, so a first write creates it.
  // Deletes and upserts that fail also pass through here, so they create it too.
  IndexData& IndexFor(const std::string& name) {
    auto it = indices.find(name);
    if (it == indices.end()) {
      it = indices.emplace(name, IndexData{}).first;
      it->second.types = DefaultTypes(name);
    }
    return it->second;
  }
  // Looks an index up without creating it; reads and refreshes use this.
  IndexData* Find(std::string_view name) {
    const auto it = indices.find(name);
    return it == indices.end() ? nullptr : &it->second;
  }

  // Dispatches a classified request to the handler for its kind.
  Answer Execute(const Request& req, const Fault& fault);
  Answer Version();
  Answer IndexCreate(const Request& req);
  Answer SingleDoc(const Request& req);
  Answer Bulk(const Request& req, const Fault& fault);
  Answer RefreshIndices(const Request& req);
  Answer Search(const Request& req);
  Answer UpdateByQuery(const Request& req);

  ItemResult Upsert(const std::string& index, const std::string& id, const Value& body);
  ItemResult Put(const std::string& index, const std::string& id, const Value& doc,
                 bool create_only);
  ItemResult Delete(const std::string& index, const std::string& id);
  // Stores `doc` as the new live version of `id`; the result says created or updated.
  ItemResult Store(IndexData& data, const std::string& id, DocPtr doc);
};

ItemResult FakeStore::State::Store(IndexData& data, const std::string& id, DocPtr doc) {
  StoredDoc& slot = data.live[id];
  ItemResult r;
  // A deleted slot has a null source, so a write to it reports "created" while its version carries
  // on. Created at v1, deleted at v2, then put again, the document is "created" at v3.
  r.status = slot.source ? 200 : 201;
  r.result = slot.source ? "updated" : "created";
  slot.source = std::move(doc);
  slot.version += 1;
  r.version = slot.version;
  r.seq_no = seq_no++;
  return r;
}

// A partial update from the body's "doc" object. doc_as_upsert true lets a missing document be
// created from the partial alone.
ItemResult FakeStore::State::Upsert(const std::string& index, const std::string& id,
                                    const Value& body) {
  ItemResult r;
  const Value* partial = Member(body, "doc");
  const Value* as_upsert = Member(body, "doc_as_upsert");
  if (partial == nullptr || !partial->IsObject()) {
    r.status = 400;
    r.error_type = "action_request_validation_exception";
    r.reason = "Validation Failed: 1: script or doc is missing;";
    return r;
  }
  IndexData& data = IndexFor(index);
  const auto existing = data.live.find(id);
  // A slot left by a delete counts as absent.
  const bool present = existing != data.live.end() && existing->second.source;
  if (!present && !(as_upsert != nullptr && as_upsert->IsBool() && as_upsert->GetBool())) {
    r.status = 404;
    r.error_type = "document_missing_exception";
    r.reason = "[_doc][" + id + "]: document missing";
    return r;
  }
  auto merged = std::make_shared<rapidjson::Document>();
  if (present) {
    merged->CopyFrom(*existing->second.source, merged->GetAllocator());
  } else {
    merged->SetObject();
  }
  MergeInto(*merged, *partial, merged->GetAllocator());
  // The range check runs on the merged document, so values already stored are checked again.
  if (std::optional<std::string> bad = CheckTypes(*merged, data.types)) {
    r.status = 400;
    r.error_type = "mapper_parsing_exception";
    r.reason = *bad;
    return r;
  }
  // Compared in canonical form: a merge that changes nothing is a noop, keeps the version and does
  // not advance the sequence number.
  if (present && Canonical(*merged) == Canonical(*existing->second.source)) {
    r.status = 200;
    r.result = "noop";
    r.version = existing->second.version;
    r.seq_no = seq_no;
    return r;
  }
  return Store(data, id, std::move(merged));
}

// Stores a whole document. create_only refuses a present document with 409, but a deleted slot may
// be created again.
ItemResult FakeStore::State::Put(const std::string& index, const std::string& id, const Value& doc,
                                 bool create_only) {
  ItemResult r;
  if (!doc.IsObject()) {
    r.status = 400;
    r.error_type = "mapper_parsing_exception";
    r.reason = "failed to parse, document is empty";
    return r;
  }
  IndexData& data = IndexFor(index);
  const auto existing = data.live.find(id);
  // Only a live document conflicts; a deleted slot does not.
  if (create_only && existing != data.live.end() && existing->second.source) {
    r.status = 409;
    r.error_type = "version_conflict_engine_exception";
    r.reason = "[" + id + "]: version conflict, document already exists (current version [" +
               std::to_string(existing->second.version) + "])";
    return r;
  }
  // Types are checked only after the conflict check, so an existing document with a bad value
  // reports the conflict first.
  if (std::optional<std::string> bad = CheckTypes(doc, data.types)) {
    r.status = 400;
    r.error_type = "mapper_parsing_exception";
    r.reason = *bad;
    return r;
  }
  auto stored = std::make_shared<rapidjson::Document>();
  stored->CopyFrom(doc, stored->GetAllocator());
  return Store(data, id, std::move(stored));
}

// A missing document gives 404 "not_found" without an error type. The result then carries version
// fields, and a bulk request does not count it among its errors.
ItemResult FakeStore::State::Delete(const std::string& index, const std::string& id) {
  ItemResult r;
  IndexData& data = IndexFor(index);
  auto it = data.live.find(id);
  if (it == data.live.end() || !it->second.source) {
    r.status = 404;
    r.result = "not_found";
    return r;
  }
  // The slot stays with its version, so that an update by query sees the change.
  it->second.source.reset();
  it->second.version += 1;
  r.status = 200;
  r.result = "deleted";
  r.version = it->second.version;
  r.seq_no = seq_no++;
  return r;
}

// A fixed answer to GET /.
Answer FakeStore::State::Version() {
  return {
      200,
      R"({"name":"sim","cluster_name":"sim","version":{"number":"7.10.2",)"
      R"("build_flavor":"default","lucene_version":"8.7.0"},"tagline":"You Know, for Search"})"};
}

Answer FakeStore::State::IndexCreate(const Request& req) {
  const std::string& name = req.indices.front();
  // Only an index made by an earlier creation or by a first write counts as existing.
  if (Find(name) != nullptr) {
    return Refuse(400, "resource_already_exists_exception",
                  "index [" + name + "/sim] already exists");
  }
  rapidjson::Document body;
  // The body is optional, but when present it must be a JSON object.
  if (!req.body.empty() && (!ParseJSON(req.body, body) || !body.IsObject())) {
    return Refuse(400, "parse_exception", "request body is required to be an object");
  }
  IndexData& data = IndexFor(name);
  if (!req.body.empty()) {
    // Mapped types from the body replace the defaults only when the body names at least one.
    if (auto types = TypesOf(req.body); !types.empty()) data.types = std::move(types);
  }
  return {200, R"({"acknowledged":true,"shards_acknowledged":true,"index":")" + name + "\"}"};
}

namespace {

// The JSON of one document operation's result, as a single answer or a bulk item's body.
Value ItemValue(const ItemResult& r, const std::string& index, const std::string& id,
                bool with_status, Alloc& a) {
  Value v(rapidjson::kObjectType);
  v.AddMember("_index", Str(index, a), a);
  v.AddMember("_type", "_doc", a);
  v.AddMember("_id", Str(id, a), a);
  if (r.error_type.empty()) {
    v.AddMember("_version", r.version, a);
    v.AddMember("result", Str(r.result, a), a);
    v.AddMember("_shards", ShardsValue(a), a);
    v.AddMember("_seq_no", r.seq_no, a);
    v.AddMember("_primary_term", 1, a);
  }
  if (with_status) v.AddMember("status", r.status, a);
  if (!r.error_type.empty()) {
    Value error(rapidjson::kObjectType);
    error.AddMember("type", Str(r.error_type, a), a);
    error.AddMember("reason", Str(r.reason, a), a);
    error.AddMember("index", Str(index, a), a);
    v.AddMember("error", error, a);
  }
  return v;
}

}  // namespace

Answer FakeStore::State::SingleDoc(const Request& req) {
  const std::string& index = req.indices.front();
  // The id length is checked before the body is parsed.
  if (req.id.size() > kMaxIDBytes) {
    return Refuse(400, "action_request_validation_exception", IDTooLong(req.id));
  }
  rapidjson::Document body;
  if (!ParseJSON(req.body, body)) {
    return Refuse(400, "x_content_parse_exception", "the request body is not JSON");
  }
  ItemResult r;
  if (req.kind == RequestKind::kUpsert) {
    r = Upsert(index, req.id, body);
  } else {
    const auto op = req.query.find("op_type");
    // op_type=create in the query string makes the write create-only.
    r = Put(index, req.id, body, op != req.query.end() && op->second == "create");
  }
  // A failed single operation becomes a refusal with the item's status and error, not an item
  // body.
  if (!r.error_type.empty()) return Refuse(r.status, r.error_type, r.reason);
  rapidjson::Document out;
  Value v = ItemValue(r, index, req.id, false, out.GetAllocator());
  // The status is 200 or 201 as Store decided.
  return {r.status, Write(v)};
}

// Parses every action before carrying out any, so a malformed line or a failed validation changes
// nothing. The answer is 200 even when items fail, with "errors" set and each item's own status.
Answer FakeStore::State::Bulk(const Request& req, const Fault& fault) {
  struct Action {
    std::string op;
    std::string index;
    std::string id;
    rapidjson::Document source;
  };
  // The body must end with a newline; split on newlines, it then ends with an empty piece, which
  // pop_back removes.
  if (req.body.empty() || req.body.back() != '\n') {
    return Refuse(400, "illegal_argument_exception",
                  "The bulk request must be terminated by a newline [\\n]");
  }
  std::vector<std::string_view> lines = Split(req.body, '\n');
  lines.pop_back();  // after the final line feed
  std::vector<Action> actions;
  std::string validation;
  int auto_ids = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Blank lines are skipped and do not count as actions.
    if (lines[i].find_first_not_of(" \t\r") == std::string_view::npos) continue;
    rapidjson::Document meta;
    if (!ParseJSON(lines[i], meta) || !meta.IsObject() || meta.MemberCount() != 1 ||
        !meta.MemberBegin()->value.IsObject()) {
      return Refuse(400, "illegal_argument_exception",
                    "Malformed action/metadata line [" + std::to_string(i + 1) + "]");
    }
    Action action;
    action.op = Text(meta.MemberBegin()->name);
    const Value& m = meta.MemberBegin()->value;
    if (action.op != "create" && action.op != "index" && action.op != "update" &&
        action.op != "delete") {
      return Refuse(400, "illegal_argument_exception",
                    "Malformed action/metadata line [" + std::to_string(i + 1) +
                        "], expected one of [create, delete, index, update] but found [" +
                        action.op + "]");
    }
    if (const Value* index = Member(m, "_index"); index != nullptr) action.index = Text(*index);
    if (const Value* id = Member(m, "_id"); id != nullptr) action.id = Text(*id);
    // Validation messages number actions by their position among the actions, not by line.
    const std::size_t number = actions.size() + 1;
    if (action.index.empty()) validation += std::to_string(number) + ": index is missing;";
    if (action.id.empty() && (action.op == "update" || action.op == "delete")) {
      validation += std::to_string(number) + ": id is missing;";
    }
    if (action.id.size() > kMaxIDBytes) {
      validation += std::to_string(number) + ": id [" + action.id.substr(0, 64) +
                    "...] is too long, must be no longer than 512 bytes but was: " +
                    std::to_string(action.id.size()) + ";";
    }
    // An index or create action without an id gets "sim-auto-N", numbered from 0 within each
    // request.
    if (action.id.empty() && action.op != "update" && action.op != "delete") {
      action.id = "sim-auto-" + std::to_string(auto_ids++);
    }
    if (action.op != "delete") {
      // Every action but delete consumes the next line as its source; for update that is the
      // {"doc": ...} body Upsert reads.
      if (++i >= lines.size() || !ParseJSON(lines[i], action.source) || !action.source.IsObject()) {
        return Refuse(400, "illegal_argument_exception",
                      "Malformed source line [" + std::to_string(i + 1) + "]");
      }
    }
    actions.push_back(std::move(action));
  }
  // An empty action list is refused by replacing the validation text.
  if (actions.empty()) validation = "1: no requests added;";
  if (!validation.empty()) {
    // One invalid action refuses the whole request, before any item is carried out.
    return Refuse(400, "action_request_validation_exception", "Validation Failed: " + validation);
  }

  rapidjson::Document out;
  Alloc& a = out.GetAllocator();
  Value items(rapidjson::kArrayType);
  bool errors = false;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    Action& action = actions[i];
    ItemResult r;
    // An injected item fault, keyed by the action's 0-based position, replaces the operation,
    // which is then not carried out.
    if (const auto injected = fault.items.find(i);
        fault.kind == Fault::Kind::kBulkItems && injected != fault.items.end()) {
      r.status = injected->second;
      r.error_type = std::string(DefaultErrorType(injected->second));
      r.reason = "item refused by the simulation";
    } else if (action.op == "update") {
      r = Upsert(action.index, action.id, action.source);
    } else if (action.op == "delete") {
      r = Delete(action.index, action.id);
    } else {
      r = Put(action.index, action.id, action.source, action.op == "create");
    }
    // Only items with an error type count, so a delete of a missing document does not set
    // "errors".
    errors = errors || !r.error_type.empty();
    Value item(rapidjson::kObjectType);
    // Each item is keyed by its action name, as the store answers.
    item.AddMember(Str(action.op, a), ItemValue(r, action.index, action.id, true, a), a);
    items.PushBack(item, a);
  }
  out.SetObject();
  out.AddMember("took", 1, a);
  out.AddMember("errors", errors, a);
  out.AddMember("items", items, a);
  return {200, Write(out)};
}

// Checks every named index before refreshing any, so one missing name refreshes none.
Answer FakeStore::State::RefreshIndices(const Request& req) {
  for (const std::string& name : req.indices) {
    if (Find(name) == nullptr) {
      return Refuse(404, "index_not_found_exception", "no such index [" + name + "]");
    }
  }
  for (const std::string& name : req.indices) {
    IndexData& data = *Find(name);
    // The maps hold shared document pointers, so the copy shares sources; later writes replace
    // pointers in live without touching the searchable ones.
    data.searchable = data.live;
    ++data.refreshes;
  }
  // Two shards per index, one of them successful, matching ShardsValue.
  const std::string n = std::to_string(req.indices.size() * 2);
  const std::string ok = std::to_string(req.indices.size());
  return {200, R"({"_shards":{"total":)" + n + R"(,"successful":)" + ok + R"(,"failed":0}})"};
}

// Answers counts and aggregations over the searchable copy; the hits list is always empty.
Answer FakeStore::State::Search(const Request& req) {
  const std::string& index = req.indices.front();
  IndexData* data = Find(index);
  if (data == nullptr) {
    return Refuse(404, "index_not_found_exception", "no such index [" + index + "]");
  }
  rapidjson::Document body;
  if (!req.body.empty() && (!ParseJSON(req.body, body) || !body.IsObject())) {
    return Refuse(400, "parse_exception", "the search body is not a JSON object");
  }
  if (req.body.empty()) body.SetObject();
  const Value* query = nullptr;
  const Value* aggs = nullptr;
  bool track_total = false;
  for (const auto& m : body.GetObject()) {
    const std::string name = Text(m.name);
    if (name == "size") {
      // Only counts and aggregations are read: a search for hits is a new query.
      if (!m.value.IsInt() || m.value.GetInt() != 0) {
        return Refuse(400, "illegal_argument_exception", "the simulation answers size 0 only");
      }
    } else if (name == "track_total_hits") {
      // Only a boolean true asks for exact counting; a number or false keeps the capped count.
      track_total = m.value.IsBool() && m.value.GetBool();
    } else if (name == "query") {
      query = &m.value;
    } else if (name == "aggs" || name == "aggregations") {
      aggs = &m.value;
    } else {
      // An unknown member refuses the search rather than being ignored.
      return Refuse(400, "parsing_exception", "unsupported search member [" + name + "]");
    }
  }

  std::vector<std::pair<const std::string*, const StoredDoc*>> hits;
  std::optional<QueryError> error;
  // The whole query is validated first, so a bad clause is refused even when the index is empty.
  if (query != nullptr) Validate(*query, error);
  if (error) return Refuse(400, "parsing_exception", error->reason);
  // Hits are collected in id order, which the stable sort below relies on; deleted slots are
  // skipped.
  for (const auto& [id, doc] : data->searchable) {
    if (!doc.source) continue;
    if (query == nullptr || Matches(*query, *doc.source, error)) hits.emplace_back(&id, &doc);
    if (error) return Refuse(400, "parsing_exception", error->reason);
  }

  rapidjson::Document out;
  Alloc& a = out.GetAllocator();
  out.SetObject();
  out.AddMember("took", 1, a);
  out.AddMember("timed_out", false, a);
  out.AddMember("_shards", ShardsValue(a), a);
  Value hits_value(rapidjson::kObjectType);
  hits_value.AddMember("total", TotalValue(static_cast<std::int64_t>(hits.size()), track_total, a),
                       a);
  hits_value.AddMember("max_score", Value(rapidjson::kNullType), a);
  hits_value.AddMember("hits", Value(rapidjson::kArrayType), a);
  out.AddMember("hits", hits_value, a);

  if (aggs != nullptr) {
    if (!aggs->IsObject()) return Refuse(400, "parsing_exception", "aggs must be an object");
    Value results(rapidjson::kObjectType);
    for (const auto& agg : aggs->GetObject()) {
      if (!agg.value.IsObject() || agg.value.MemberCount() != 1) {
        return Refuse(400, "parsing_exception", "an aggregation must have one type");
      }
      const std::string type = Text(agg.value.MemberBegin()->name);
      const Value& spec = agg.value.MemberBegin()->value;
      Value result(rapidjson::kObjectType);
      if (type == "sum") {
        const Value* field = Member(spec, "field");
        if (field == nullptr || !field->IsString() || spec.MemberCount() != 1) {
          return Refuse(400, "parsing_exception", "sum needs just a field");
        }
        // Sums numbers and numeric array elements of the hits as doubles; missing or non-numeric
        // fields add nothing.
        double sum = 0;
        for (const auto& [id, doc] : hits) {
          const Value* v = Member(*doc->source, Text(*field));
          if (v == nullptr) continue;
          if (v->IsNumber()) sum += v->GetDouble();
          if (v->IsArray()) {
            for (const auto& item : v->GetArray()) {
              if (item.IsNumber()) sum += item.GetDouble();
            }
          }
        }
        result.AddMember("value", sum, a);
      } else if (type == "top_hits") {
        // Three hits unless size says otherwise.
        std::int64_t size = 3;  // the store's default
        std::string sort_field;
        bool descending = false;
        for (const auto& m : spec.GetObject()) {
          const std::string name = Text(m.name);
          if (name == "size" && m.value.IsInt() && m.value.GetInt() >= 0) {
            size = m.value.GetInt();
          } else if (name == "sort" && m.value.IsArray() && m.value.Size() == 1 &&
                     m.value[0].IsObject() && m.value[0].MemberCount() == 1) {
            const auto& s = *m.value[0].MemberBegin();
            sort_field = Text(s.name);
            const Value* order = Member(s.value, "order");
            if (order == nullptr || !order->IsString()) {
              return Refuse(400, "parsing_exception", "sort needs an order");
            }
            // Any order other than "desc" sorts ascending.
            descending = Text(*order) == "desc";
          } else {
            return Refuse(400, "parsing_exception", "unsupported top_hits member [" + name + "]");
          }
        }
        std::vector<std::pair<const std::string*, const StoredDoc*>> sorted = hits;
        // Documents without the field come last either way, as the store sorts them; equal
        // values are ordered by id so that the answer is deterministic.
        std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& x, const auto& y) {
          // Without a sort field nothing is reordered, so hits stay in id order.
          if (sort_field.empty()) return false;
          const Value* vx = Member(*x.second->source, sort_field);
          const Value* vy = Member(*y.second->source, sort_field);
          const bool hx = vx != nullptr && vx->IsNumber();
          const bool hy = vy != nullptr && vy->IsNumber();
          // A document with a numeric value sorts before one without, whatever the order.
          if (hx != hy) return hx;
          if (!hx) return false;
          const double dx = vx->GetDouble();
          const double dy = vy->GetDouble();
          if (dx == dy) return false;
          return descending ? dx > dy : dx < dy;
        });
        Value top(rapidjson::kObjectType);
        top.AddMember("total", TotalValue(static_cast<std::int64_t>(hits.size()), true, a), a);
        top.AddMember("max_score", Value(rapidjson::kNullType), a);
        Value list(rapidjson::kArrayType);
        for (std::size_t i = 0; i < sorted.size() && static_cast<std::int64_t>(i) < size; ++i) {
          Value hit(rapidjson::kObjectType);
          hit.AddMember("_index", Str(index, a), a);
          hit.AddMember("_type", "_doc", a);
          hit.AddMember("_id", Str(*sorted[i].first, a), a);
          hit.AddMember("_score", Value(rapidjson::kNullType), a);
          hit.AddMember("_source", Value(*sorted[i].second->source, a), a);
          if (!sort_field.empty()) {
            Value sort_values(rapidjson::kArrayType);
            const Value* v = Member(*sorted[i].second->source, sort_field);
            if (v != nullptr && v->IsNumber()) {
              sort_values.PushBack(Value(*v, a), a);
            } else {
              // A missing sort value reports the int64 extreme that places it last: the minimum
              // when descending, the maximum when ascending.
              sort_values.PushBack(descending ? std::numeric_limits<std::int64_t>::min()
                                              : std::numeric_limits<std::int64_t>::max(),
                                   a);
            }
            hit.AddMember("sort", sort_values, a);
          }
          list.PushBack(hit, a);
        }
        top.AddMember("hits", list, a);
        result.AddMember("hits", top, a);
      } else {
        return Refuse(400, "parsing_exception", "unsupported aggregation type [" + type + "]");
      }
      results.AddMember(Value(agg.name, a), result, a);
    }
    out.AddMember("aggregations", results, a);
  }

  // filter_path is a comma list of dot-separated paths, with "*" matching any name; an absent or
  // empty filter returns the whole answer.
  const auto filter = req.query.find("filter_path");
  if (filter == req.query.end() || filter->second.empty()) return {200, Write(out)};
  std::vector<std::vector<std::string>> parts;
  for (const std::string_view path : Split(filter->second, ',')) {
    std::vector<std::string> segments;
    for (const std::string_view s : Split(path, '.')) segments.emplace_back(s);
    parts.push_back(std::move(segments));
  }
  std::vector<std::span<const std::string>> paths(parts.begin(), parts.end());
  std::optional<Value> kept = FilterValue(out, paths, a);
  // When the filter keeps nothing, the answer is an empty object.
  return {200, kept ? Write(*kept) : std::string("{}")};
}

// Runs a script of assignments over the documents the query matches at the last refresh. A
// document changed or deleted since that refresh is a version conflict: with "proceed" it is
// counted and skipped, otherwise the request stops with 409.
Answer FakeStore::State::UpdateByQuery(const Request& req) {
  const std::string& index = req.indices.front();
  IndexData* data = Find(index);
  if (data == nullptr) {
    return Refuse(404, "index_not_found_exception", "no such index [" + index + "]");
  }
  rapidjson::Document body;
  if (!ParseJSON(req.body, body) || !body.IsObject()) {
    return Refuse(400, "parse_exception", "the request body is not a JSON object");
  }
  const Value* query = Member(body, "query");
  const Value* script = Member(body, "script");
  bool proceed = false;
  // conflicts may come from the query string or the body; the body is read later, so its value
  // wins.
  if (const auto c = req.query.find("conflicts"); c != req.query.end()) {
    proceed = c->second == "proceed";
  }
  for (const auto& m : body.GetObject()) {
    const std::string name = Text(m.name);
    if (name == "conflicts") {
      proceed = Text(m.value) == "proceed";
    } else if (name != "query" && name != "script") {
      return Refuse(400, "parsing_exception", "unsupported update by query member [" + name + "]");
    }
  }
  if (script == nullptr) {
    return Refuse(400, "illegal_argument_exception", "the simulation needs a script");
  }
  const Value* lang = Member(*script, "lang");
  const Value* source = Member(*script, "source");
  const Value* params = Member(*script, "params");
  std::optional<std::vector<std::pair<std::string, std::string>>> assignments;
  if (source != nullptr && source->IsString()) assignments = ParseAssignments(Text(*source));
  // lang may be absent or painless, the script must parse as assignments, and params is optional
  // but must be an object when present.
  if ((lang != nullptr && Text(*lang) != "painless") || !assignments ||
      (params != nullptr && !params->IsObject())) {
    return Refuse(400, "script_exception",
                  "compile error: the simulation runs only assignments from params");
  }

  std::vector<std::string> matched;
  std::optional<QueryError> error;
  // Validated before any document is touched, so a bad clause changes nothing.
  if (query != nullptr) Validate(*query, error);
  if (error) return Refuse(400, "parsing_exception", error->reason);
  for (const auto& [id, doc] : data->searchable) {
    if (!doc.source) continue;
    if (query == nullptr || Matches(*query, *doc.source, error)) matched.push_back(id);
    if (error) return Refuse(400, "parsing_exception", error->reason);
  }
  std::int64_t updated = 0;
  std::int64_t noops = 0;
  std::int64_t conflicts = 0;
  for (const std::string& id : matched) {
    // The version seen at the last refresh, compared with the live one below.
    const StoredDoc& seen = data->searchable.at(id);
    auto live = data->live.find(id);
    if (live == data->live.end() || live->second.version != seen.version || !live->second.source) {
      // Changed since the refresh: the store's version check refuses the write.
      ++conflicts;
      // The 409 leaves in place every document updated earlier in id order.
      if (!proceed) {
        return Refuse(409, "version_conflict_engine_exception",
                      "[" + id + "]: version conflict, current version [" +
                          std::to_string(live == data->live.end() ? 0 : live->second.version) +
                          "] is different than the one provided [" + std::to_string(seen.version) +
                          "]");
      }
      continue;
    }
    auto next = std::make_shared<rapidjson::Document>();
    next->CopyFrom(*live->second.source, next->GetAllocator());
    Alloc& a = next->GetAllocator();
    for (const auto& [field, param] : *assignments) {
      // A parameter missing from params sets the field to null.
      const Value* value = params != nullptr ? Member(*params, param) : nullptr;
      Value copy = value != nullptr ? Value(*value, a) : Value(rapidjson::kNullType);
      auto it = next->FindMember(Str(field, a));
      if (it != next->MemberEnd()) {
        it->value = copy;
      } else {
        next->AddMember(Str(field, a), copy, a);
      }
    }
    // An update that changes nothing is a noop and keeps its version.
    if (Canonical(*next) == Canonical(*live->second.source)) {
      ++noops;
      continue;
    }
    (void)Store(*data, id, std::move(next));
    ++updated;
  }
  // The total counts every matched document, conflicts included.
  const std::string total = std::to_string(matched.size());
  return {200, R"({"took":1,"timed_out":false,"total":)" + total + R"(,"updated":)" +
                   std::to_string(updated) + R"(,"deleted":0,"batches":1,"version_conflicts":)" +
                   std::to_string(conflicts) + R"(,"noops":)" + std::to_string(noops) +
                   R"(,"retries":{"bulk":0,"search":0},"throttled_millis":0,)"
                   R"("requests_per_second":-1.0,"throttled_until_millis":0,"failures":[]})"};
}

Answer FakeStore::State::Execute(const Request& req, const Fault& fault) {
  switch (req.kind) {
    case RequestKind::kProbe:
      // The probe answers 200 with an empty body.
      return {200, {}};
    case RequestKind::kVersion:
      return Version();
    case RequestKind::kIndexExists:
      // HEAD on an index: 200 if it exists, 404 if not, with no body.
      return {Find(req.indices.front()) != nullptr ? 200 : 404, {}};
    case RequestKind::kIndexCreate:
      return IndexCreate(req);
    case RequestKind::kUpsert:
    case RequestKind::kIndexDoc:
      return SingleDoc(req);
    case RequestKind::kBulk:
      return Bulk(req, fault);
    case RequestKind::kSearch:
      return Search(req);
    case RequestKind::kUpdateByQuery:
      return UpdateByQuery(req);
    case RequestKind::kRefresh:
      return RefreshIndices(req);
    case RequestKind::kUnknown:
      break;
  }
  return Refuse(400, "illegal_argument_exception",
                "the simulation does not answer " + req.method + " /" + req.path);
}

FakeStore::FakeStore() : state_(std::make_unique<State>()) {}
FakeStore::~FakeStore() = default;

// Every request is classified and counted first; the fault hook then sees the classified request.
es::internal::Exchange FakeStore::Handle(std::string_view method, const std::string& url,
                                         std::string_view /*content_type*/, std::string_view body) {
  using Outcome = es::internal::Exchange::Outcome;
  Request req = Classify(method, url, body);
  ++state_->counts[req.kind];
  const Fault fault = fault_hook_ ? fault_hook_(req) : Fault::None();

  es::internal::Exchange ex;
  // Reports a send failure; the URL is cut to 200 characters in the message.
  auto send_failed = [&] {
    ex.outcome = Outcome::kSendFailed;
    ex.error = Err::Plain(std::string(method) + " \"" + url.substr(0, 200) +
                          "\": Connection reset by peer (simulated)");
    return ex;
  };
  const bool faulted = fault.kind == Fault::Kind::kStatus || fault.kind == Fault::Kind::kSendFailed;
  // A fault that is not applied answers or fails without running the request, so nothing changes.
  if (faulted && !fault.applied) {
    if (fault.kind == Fault::Kind::kSendFailed) return send_failed();
    ex.outcome = Outcome::kAnswered;
    ex.status = fault.status;
    // HEAD answers carry no body.
    ex.body = method == "HEAD" ? std::string() : ErrorBody(fault.status);
    return ex;
  }

  Answer answer;
  // The method and URL plus a fixed allowance are measured against kMaxRequestLine; a longer
  // request is refused and not run.
  if (method.size() + url.size() + 10 > kMaxRequestLine) {
    answer = Refuse(400, "too_long_frame_exception",
                    "An HTTP line is larger than " + std::to_string(kMaxRequestLine) + " bytes.");
  } else {
    answer = state_->Execute(req, fault);
  }
  // An applied fault runs the request first and then replaces its answer, or reports the send as
  // failed, so the change is kept while the caller sees a failure.
  if (faulted) {
    if (fault.kind == Fault::Kind::kSendFailed) return send_failed();
    answer = {fault.status, ErrorBody(fault.status)};
  }
  ex.outcome = Outcome::kAnswered;
  ex.status = answer.status;
  // A real HEAD answer also drops its body.
  if (method != "HEAD") ex.body = std::move(answer.body);
  return ex;
}

// Refreshes every index, as a refresh request naming them all would, without counting a request.
void FakeStore::Refresh() {
  for (auto& [name, data] : state_->indices) {
    data.searchable = data.live;
    ++data.refreshes;
  }
}

// The live documents in canonical JSON by id; deleted slots are left out and an unknown index
// gives an empty map.
std::map<std::string, std::string> FakeStore::Documents(std::string_view index) const {
  std::map<std::string, std::string> out;
  const auto it = state_->indices.find(index);
  if (it == state_->indices.end()) return out;
  for (const auto& [id, doc] : it->second.live) {
    if (doc.source) out.emplace(id, Canonical(*doc.source));
  }
  return out;
}

// The same as Documents, but for what searches see at the last refresh.
std::map<std::string, std::string> FakeStore::SearchableDocuments(std::string_view index) const {
  std::map<std::string, std::string> out;
  const auto it = state_->indices.find(index);
  if (it == state_->indices.end()) return out;
  for (const auto& [id, doc] : it->second.searchable) {
    if (doc.source) out.emplace(id, Canonical(*doc.source));
  }
  return out;
}

// Includes indices created implicitly by writes, and by failed upserts or deletes.
std::set<std::string> FakeStore::Indices() const {
  std::set<std::string> out;
  for (const auto& [name, data] : state_->indices) out.insert(name);
  return out;
}

// Kinds never requested count as 0.
std::uint64_t FakeStore::Count(RequestKind kind) const {
  const auto it = state_->counts.find(kind);
  return it == state_->counts.end() ? 0 : it->second;
}

// 0 for an index that does not exist.
std::uint64_t FakeStore::Refreshes(std::string_view index) const {
  const auto it = state_->indices.find(index);
  return it == state_->indices.end() ? 0 : it->second.refreshes;
}

}  // namespace agg::sim
