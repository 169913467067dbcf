#pragma once

// A small builder for the JSON bodies of searches and updates by query: a boolean query of term
// and query-string leaves, an optional script, size, returned fields and a sort.
//
//   using namespace agg::es;
//   query::ESQuery q = query::Query(
//       query::Bool(query::Filter(query::Term("agentName", name),
//                                 query::Terms("status", "running", "queued"))),
//       query::Script(script::Lang(script::Painless), script::Src(src), script::Params(p)));
//   Result<std::string> body = query::ToBytes(q);
//
// Building never fails; encoding reports records that cannot be written. Plain values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ctserr/result.h"
#include "es/order/order.h"
#include "es/script/script.h"

namespace agg::es::query {

// A JSON value a term leaf compares with: null, a boolean, a number, a text or a list.
class Value {
 public:
  using List = std::vector<Value>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Value>) Value(const T& v) {  // NOLINT
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      v_ = v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      v_ = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      v_ = static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      v_ = static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, List>) {
      v_ = v;
    } else {
      static_assert(std::is_convertible_v<const T&, std::string_view>,
                    "a query value is a boolean, a number, a text or a list");
      if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
        if (v == nullptr) return;  // a null text pointer is JSON null
      }
      v_ = std::string(std::string_view(v));
    }
  }

  using Variant =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, List>;
  const Variant& get() const { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// A "term" (one value) or "terms" (a list) leaf.
struct TermQuery {
  std::string Type;  // "term" or "terms"
  std::string Field;
  query::Value Value;
};

// A query_string leaf matching Query anywhere inside Defaultfield ("*" is added around it).
struct StringQuery {
  std::string Defaultfield;
  std::string Query;
};

// One leaf; exactly one of the two is meant to be set.
struct LeafQuery {
  std::optional<query::TermQuery> TermQuery;
  std::optional<query::StringQuery> StringQuery;
};

struct BoolQuery {
  std::vector<LeafQuery> Must;     // "must"
  std::vector<LeafQuery> Mustnot;  // "must_not"
  std::vector<LeafQuery> Filter;   // "filter"
  std::vector<LeafQuery> Should;   // "should"
};

struct MatchAllQuery {};

// The "query" member: a bool query or match_all (neither: an empty object).
struct QueryClause {
  std::optional<BoolQuery> Bool;          // "bool"
  std::optional<MatchAllQuery> MatchAll;  // "match_all"
};

// The sort of a search.
struct sort {
  std::string Field;
  order::Order Order = order::Desc;
};

// A whole body.
struct ESQuery {
  QueryClause Query;                     // "query", always written
  std::optional<script::Script> Script;  // "script"
  std::int64_t Size = 0;                 // "size", left out when 0
  std::vector<std::string> Source;       // "_source", left out when empty
  std::optional<sort> Sort;              // "sort"
};

// A leaf, or nullopt for a leaf that was dropped.
using Leaf = std::optional<LeafQuery>;
using Option = std::function<void(ESQuery&)>;
using BoolOption = std::function<void(BoolQuery&)>;

// A new body with every option applied in order.
template <typename... Options>
ESQuery Query(const Options&... options) {
  ESQuery q;
  (options(q), ...);
  return q;
}

// Sets the body's "query" to a bool query made by `options`, or to match_all when that bool
// query has no leaves.
void SetBool(ESQuery& q, BoolQuery b);
template <typename... BoolOptions>
Option Bool(BoolOptions... options) {
  return [... options = std::move(options)](ESQuery& q) {
    BoolQuery b;
    (options(b), ...);
    SetBool(q, std::move(b));
  };
}

// Appends the leaves that are present to "filter", in order.
template <typename... Leaves>
BoolOption Filter(Leaves... leaves) {
  std::vector<Leaf> list{Leaf(std::move(leaves))...};
  return [list = std::move(list)](BoolQuery& b) {
    for (const Leaf& leaf : list) {
      if (leaf) b.Filter.push_back(*leaf);
    }
  };
}

namespace internal {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> &&
                         !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

// A Terms argument kept as a value: a non-empty text or a non-zero signed 64-bit integer.
template <typename T>
std::optional<Value> keptTermsValue(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return std::nullopt;
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {  // std::optional: absent or its value
    if (!v.has_value()) return std::nullopt;
    return keptTermsValue(*v);
  } else if constexpr (kIsText<T>) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
      if (v == nullptr) return std::nullopt;
    }
    const std::string_view s(v);
    if (s.empty()) return std::nullopt;
    return Value(std::string(s));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D> && sizeof(D) == 8) {
    if (v == 0) return std::nullopt;
    return Value(static_cast<std::int64_t>(v));
  } else {
    return std::nullopt;  // other widths or signedness, floating point, booleans
  }
}

Leaf TermsOf(std::string field, std::vector<Value> kept);
}  // namespace internal

// A "term" leaf on `field`; nullopt for an empty text. Any other value (an unsigned 32-bit
// number, zero included) makes a leaf.
template <typename T>
Leaf Term(std::string field, const T& value) {
  if constexpr (internal::kIsText<T>) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
      if (value == nullptr) return std::nullopt;
    }
    if (std::string_view(value).empty()) return std::nullopt;
  }
  return LeafQuery{TermQuery{"term", std::move(field), Value(value)}, std::nullopt};
}

// A leaf on `field` from the values that are non-empty texts or non-zero signed 64-bit
// integers (all others are dropped): nullopt when none is kept, a "term" leaf for one, a
// "terms" leaf with the list of kept values (in argument order) for several.
template <typename... Values>
Leaf Terms(std::string field, const Values&... values) {
  std::vector<Value> kept;
  auto keep = [&kept](const auto& v) {
    if (auto value = internal::keptTermsValue(v)) kept.push_back(std::move(*value));
  };
  (keep(values), ...);
  (void)keep;  // unused when no values are given
  return internal::TermsOf(std::move(field), std::move(kept));
}
template <typename T>
Leaf Terms(std::string field, const std::vector<T>& values) {
  std::vector<Value> kept;
  for (const T& v : values) {
    if (auto value = internal::keptTermsValue(v)) kept.push_back(std::move(*value));
  }
  return internal::TermsOf(std::move(field), std::move(kept));
}

// Sets the body's script from `options` when they give it a language; otherwise leaves the
// body's script as it was.
template <typename... ScriptOptions>
Option Script(ScriptOptions... options) {
  return [... options = std::move(options)](ESQuery& q) {
    script::Script s;
    (options(s), ...);
    if (s.Lang != 0) q.Script = std::move(s);
  };
}

// The body's JSON text. Fails with "Unknown Language Used in ES Script" (a script language
// other than Painless or Expression), "Unknown LeafQuery Type" (a leaf with neither part set),
// "Field can't be empty in a sort function" (a term leaf or sort without a field), or when a
// value or the script's params cannot be written as JSON.
Result<std::string> ToBytes(const ESQuery& q);

}  // namespace agg::es::query
