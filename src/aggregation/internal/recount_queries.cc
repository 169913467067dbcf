#include "aggregation/internal/recount_queries.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>

#include "aggregation/internal/file_records.h"

namespace agg::aggregation::internal {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
// Writes the members of an object, or the elements of an array, where it is called.
using Part = std::function<void()>;

// The pieces a search body is written from, each named after what it writes, so that a
// builder reads like the JSON it makes.

void Value(Writer& w, std::string_view text) {
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}
// Without it a string literal would take the bool overload.
void Value(Writer& w, const char* text) { Value(w, std::string_view(text)); }
void Value(Writer& w, bool value) { w.Bool(value); }
void Value(Writer& w, int value) { w.Int(value); }
void Value(Writer& w, std::uint32_t value) { w.Uint(value); }

void Key(Writer& w, std::string_view key) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

// "key":value
template <typename T>
void Member(Writer& w, std::string_view key, const T& value) {
  Key(w, key);
  Value(w, value);
}

// "key":{members}
void Object(Writer& w, std::string_view key, const Part& members) {
  Key(w, key);
  w.StartObject();
  members();
  w.EndObject();
}

// "key":[elements]
void Array(Writer& w, std::string_view key, const Part& elements) {
  Key(w, key);
  w.StartArray();
  elements();
  w.EndArray();
}

// {members}: an element of an array.
void Element(Writer& w, const Part& members) {
  w.StartObject();
  members();
  w.EndObject();
}

// {"term":{field:value}}: the field holds the value.
template <typename T>
void Term(Writer& w, std::string_view field, const T& value) {
  Element(w, [&] { Object(w, "term", [&] { Member(w, field, value); }); });
}

// {"bool":{"should":[{"bool":{"must_not":{"exists":{"field":field}}}},{"term":{field:value}}]}}:
// the field is missing, or holds the value.
template <typename T>
void MissingOrEqual(Writer& w, std::string_view field, const T& value) {
  Element(w, [&] {
    Object(w, "bool", [&] {
      Array(w, "should", [&] {
        Element(w, [&] {
          Object(w, "bool", [&] {
            Object(w, "must_not", [&] { Object(w, "exists", [&] { Member(w, "field", field); }); });
          });
        });
        Term(w, field, value);
      });
    });
  });
}

// A search that returns no hits, only aggregations:
//   {"size":0,["track_total_hits":true,]"aggs":{aggs},
//    "query":{"bool":{"filter":[filters][,"must_not":[excluded]]}}}
// `excluded` may be empty: no must_not then.
std::string AggregationSearch(bool track_total_hits, const std::function<void(Writer&)>& aggs,
                              const std::function<void(Writer&)>& filters,
                              const std::function<void(Writer&)>& excluded) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  Member(w, "size", 0);
  if (track_total_hits) Member(w, "track_total_hits", true);
  Object(w, "aggs", [&] { aggs(w); });
  Object(w, "query", [&] {
    Object(w, "bool", [&] {
      Array(w, "filter", [&] { filters(w); });
      if (excluded) Array(w, "must_not", [&] { excluded(w); });
    });
  });
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace

// {"size":0,
//  "aggs":{"latest":{"top_hits":{"size":1,"sort":[{"runid":{"order":"desc"}}]}}},
//  "query":{"bool":{"filter":[{"term":{"volumeID":id}},{"term":{"is_incremental":false}}]}}}
std::string LatestFullRunQuery(std::string_view id) {
  const auto aggs = [](Writer& w) {
    Object(w, "latest", [&] {
      Object(w, "top_hits", [&] {
        Member(w, "size", 1);
        Array(w, "sort", [&] {
          Element(w, [&] { Object(w, "runid", [&] { Member(w, "order", "desc"); }); });
        });
      });
    });
  };
  const auto filters = [id](Writer& w) {
    Term(w, "volumeID", id);
    Term(w, "is_incremental", false);
  };
  return AggregationSearch(false, aggs, filters, nullptr);
}

// The file documents that are not directories, carry no lastfullrunid or that of the run, and
// are not deleted; with the sum of their sizes. Typeless stores count only up to 10000 hits
// unless asked to track them all, and the count is the point of this search:
// {"size":0,["track_total_hits":true,]"aggs":{"usedsize":{"sum":{"field":"size"}}},
//  "query":{"bool":{"filter":[<isDir missing or false>,<lastfullrunid missing or the run>,
//                             {"term":{"volid":id}}],
//                   "must_not":[{"term":{"action":"Delete"}}]}}}
std::string FileStatQuery(std::string_view id, std::uint32_t full_run_id, es::APIDialect dialect) {
  const auto aggs = [](Writer& w) {
    Object(w, "usedsize", [&] { Object(w, "sum", [&] { Member(w, "field", "size"); }); });
  };
  const auto filters = [id, full_run_id](Writer& w) {
    MissingOrEqual(w, "isDir", false);
    MissingOrEqual(w, "lastfullrunid", full_run_id);
    Term(w, "volid", id);
  };
  const auto excluded = [](Writer& w) { Term(w, "action", kActionDelete); };
  return AggregationSearch(dialect == es::APIDialect::kTypeless, aggs, filters, excluded);
}

}  // namespace agg::aggregation::internal
