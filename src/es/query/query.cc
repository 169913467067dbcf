/*
 * Encodes an ESQuery into the JSON body of a search or update by query, with one streaming Writer
 * over the output string. ToBytes writes the members in a fixed order: query, script, size,
 * _source, sort. Each part goes to a helper that stops at the first record it cannot encode; then
 * only the error is returned. SetBool and TermsOf are the non-template halves of the builders in
 * query.h. SetBool chooses between a bool query and match_all, and TermsOf turns the kept Terms
 * values into a term leaf, a terms leaf or none.
 */
#include "es/query/query.h"

#include <cmath>

#include "common/format.h"
#include "es/internal/json.h"

namespace agg::es::query {
namespace {

using es::internal::WriteKey;
using es::internal::WriteString;
using Writer = es::internal::Writer;

constexpr std::string_view kEmptyField = "Field can't be empty in a sort function";

// Each variant alternative maps to one JSON token. Lists recurse, so a nested list writes a nested
// array, and the first failing element stops the whole write. Example: Value(List{1, "a"}) writes
// [1,"a"].
Result<void> writeValue(Writer& w, const Value& value) {
  return std::visit(
      [&w](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.Int64(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          w.Uint64(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and the infinities have no JSON spelling, so they are refused instead of written.
          if (!std::isfinite(v)) {
            return Err::Plain(strfmt::Sprintf("json: unsupported value: %v", v));
          }
          w.Double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteString(w, v);
        } else {
          w.StartArray();
          for (const Value& e : v) {
            if (auto ok = writeValue(w, e); !ok) return ok;
          }
          w.EndArray();
        }
        return Ok();
      },
      value.get());
}

// Writes {Type:{Field:value}}, e.g. {"term":{"status":"running"}}; Type goes out as given.
Result<void> writeTerm(Writer& w, const TermQuery& t) {
  if (t.Field.empty()) return Err::Plain(std::string(kEmptyField));
  w.StartObject();
  WriteKey(w, t.Type);
  w.StartObject();
  WriteKey(w, t.Field);
  if (auto ok = writeValue(w, t.Value); !ok) return ok;
  w.EndObject();
  w.EndObject();
  return Ok();
}

void writeStringQuery(Writer& w, const StringQuery& s) {
  w.StartObject();
  WriteKey(w, "query_string");
  w.StartObject();
  WriteKey(w, "default_field");
  WriteString(w, s.Defaultfield);
  WriteKey(w, "query");
  // Example: Query abc becomes "*abc*", and analyze_wildcard goes out as the string "true", not a
  // JSON boolean.
  WriteString(w, "*" + s.Query + "*");
  WriteKey(w, "analyze_wildcard");
  WriteString(w, "true");
  w.EndObject();
  w.EndObject();
}

// When both parts are set, the TermQuery wins and the StringQuery is not written.
Result<void> writeLeaf(Writer& w, const LeafQuery& leaf) {
  if (leaf.TermQuery) return writeTerm(w, *leaf.TermQuery);
  if (leaf.StringQuery) {
    writeStringQuery(w, *leaf.StringQuery);
    return Ok();
  }
  return Err::Plain("Unknown LeafQuery Type");
}

Result<void> writeLeaves(Writer& w, std::string_view name, const std::vector<LeafQuery>& leaves) {
  // An empty list writes nothing, not even its key, so a bool query only names the occurrence
  // types it uses.
  if (leaves.empty()) return Ok();
  WriteKey(w, name);
  w.StartArray();
  for (const LeafQuery& leaf : leaves) {
    if (auto ok = writeLeaf(w, leaf); !ok) return ok;
  }
  w.EndArray();
  return Ok();
}

Result<void> writeClause(Writer& w, const QueryClause& clause) {
  w.StartObject();
  // Both members are written if both are set; neither gives {}. SetBool keeps at most one.
  if (clause.Bool) {
    WriteKey(w, "bool");
    w.StartObject();
    // The four lists always go out in this order, whatever order the options filled them in.
    for (const auto& [name, leaves] :
         {std::pair<std::string_view, const std::vector<LeafQuery>*>{"must", &clause.Bool->Must},
          {"must_not", &clause.Bool->Mustnot},
          {"filter", &clause.Bool->Filter},
          {"should", &clause.Bool->Should}}) {
      if (auto ok = writeLeaves(w, name, *leaves); !ok) return ok;
    }
    w.EndObject();
  }
  if (clause.MatchAll) {
    WriteKey(w, "match_all");
    w.StartObject();
    w.EndObject();
  }
  w.EndObject();
  return Ok();
}

Result<void> writeScript(Writer& w, const script::Script& s) {
  const std::string_view lang = script::String(s.Lang);
  // script::String gives an empty text for an unknown Lang; nothing of the script is written then.
  if (lang.empty()) return Err::Plain("Unknown Language Used in ES Script");
  w.StartObject();
  WriteKey(w, "lang");
  WriteString(w, lang);
  if (!s.Src.empty()) {
    WriteKey(w, "source");
    WriteString(w, s.Src);
  }
  if (!s.ID.empty()) {
    WriteKey(w, "id");
    WriteString(w, s.ID);
  }
  if (!s.Params.empty()) {
    WriteKey(w, "params");
    // The params text is inserted as a raw value: checked and compacted, never re-spelt.
    std::string compact;
    // The params are checked and compacted but keep their spelling. Example: { "n" : 1.50 } goes
    // in as {"n":1.50}.
    if (auto ok = es::internal::AppendCompactJSON(compact, s.Params); !ok) {
      return Err::Plain("json: invalid script params: " + ok.error().String());
    }
    w.RawValue(compact.data(), compact.size(), rapidjson::kObjectType);
  }
  w.EndObject();
  return Ok();
}

Result<void> writeSort(Writer& w, const sort& s) {
  // Example: Field "ts" with order::Asc writes {"ts":{"order":"asc"}}. An Order other than Desc or
  // Asc writes an empty order text.
  if (s.Field.empty()) return Err::Plain(std::string(kEmptyField));
  w.StartObject();
  WriteKey(w, s.Field);
  w.StartObject();
  WriteKey(w, "order");
  WriteString(w, order::String(s.Order));
  w.EndObject();
  w.EndObject();
  return Ok();
}

}  // namespace

// A bool query with no leaves becomes match_all. The two members exclude each other, so a later
// Bool option replaces whatever an earlier one set.
void SetBool(ESQuery& q, BoolQuery b) {
  if (b.Must.empty() && b.Mustnot.empty() && b.Filter.empty() && b.Should.empty()) {
    q.Query.Bool.reset();
    q.Query.MatchAll = MatchAllQuery{};
    return;
  }
  q.Query.Bool = std::move(b);
  q.Query.MatchAll.reset();
}

namespace internal {
// Example: kept {"running","queued"} on status gives {"terms":{"status":["running","queued"]}}. A
// single kept value gives a term leaf with the value itself, not a one-element list.
Leaf TermsOf(std::string field, std::vector<Value> kept) {
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) {
    return LeafQuery{TermQuery{"term", std::move(field), std::move(kept.front())}, std::nullopt};
  }
  return LeafQuery{TermQuery{"terms", std::move(field), Value(std::move(kept))}, std::nullopt};
}
}  // namespace internal

Result<std::string> ToBytes(const ESQuery& q) {
  std::string out;
  es::internal::StringSink sink(out);
  Writer w(sink);
  w.StartObject();
  WriteKey(w, "query");
  if (auto ok = writeClause(w, q.Query); !ok) return ok.error();
  if (q.Script) {
    WriteKey(w, "script");
    if (auto ok = writeScript(w, *q.Script); !ok) return ok.error();
  }
  // Zero means "left out", so a size of zero cannot be sent.
  if (q.Size != 0) {
    WriteKey(w, "size");
    w.Int64(q.Size);
  }
  if (!q.Source.empty()) {
    WriteKey(w, "_source");
    w.StartArray();
    for (const std::string& field : q.Source) WriteString(w, field);
    w.EndArray();
  }
  if (q.Sort) {
    WriteKey(w, "sort");
    if (auto ok = writeSort(w, *q.Sort); !ok) return ok.error();
  }
  w.EndObject();
  return out;
}

}  // namespace agg::es::query
