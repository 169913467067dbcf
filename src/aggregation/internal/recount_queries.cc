#include "aggregation/internal/recount_queries.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace agg::aggregation::internal {
namespace {

constexpr std::string_view kActionDelete = "Delete";

// {"bool":{"should":[{"bool":{"must_not":{"exists":{"field":F}}}},{"term":{F:<value>}}]}}:
// the field is missing, or holds the value.
template <typename WriteValue>
void MissingOrEqual(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* field,
                    WriteValue write_value) {
  w.StartObject();
  w.Key("bool");
  w.StartObject();
  w.Key("should");
  w.StartArray();
  w.StartObject();
  w.Key("bool");
  w.StartObject();
  w.Key("must_not");
  w.StartObject();
  w.Key("exists");
  w.StartObject();
  w.Key("field");
  w.String(field);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key(field);
  write_value(w);
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
}

}  // namespace

// The search for the latest full run of volume `id`: of its summaries from full runs, the one
// with the highest runid.
std::string LatestFullRunQuery(const std::string& id) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("size");
  w.Int(0);
  w.Key("aggs");
  w.StartObject();
  w.Key("latest");
  w.StartObject();
  w.Key("top_hits");
  w.StartObject();
  w.Key("size");
  w.Int(1);
  w.Key("sort");
  w.StartArray();
  w.StartObject();
  w.Key("runid");
  w.StartObject();
  w.Key("order");
  w.String("desc");
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.Key("query");
  w.StartObject();
  w.Key("bool");
  w.StartObject();
  w.Key("filter");
  w.StartArray();
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key("volumeID");
  w.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
  w.EndObject();
  w.EndObject();
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key("is_incremental");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// The count of volume `id`'s files in the latest full run `full_run_id`: the file documents
// that are not directories, carry no lastfullrunid or that of the run, and are not deleted;
// with the sum of their sizes. Typeless stores count only up to 10000 hits unless asked to
// track them all; the count is the point of this search.
std::string FileStatQuery(const std::string& id, std::uint32_t full_run_id,
                          es::APIDialect dialect) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("size");
  w.Int(0);
  if (dialect == es::APIDialect::kTypeless) {
    w.Key("track_total_hits");
    w.Bool(true);
  }
  w.Key("aggs");
  w.StartObject();
  w.Key("usedsize");
  w.StartObject();
  w.Key("sum");
  w.StartObject();
  w.Key("field");
  w.String("size");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.Key("query");
  w.StartObject();
  w.Key("bool");
  w.StartObject();
  w.Key("filter");
  w.StartArray();
  MissingOrEqual(w, "isDir", [](auto& out) { out.Bool(false); });
  MissingOrEqual(w, "lastfullrunid", [full_run_id](auto& out) { out.Uint(full_run_id); });
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key("volid");
  w.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("must_not");
  w.StartArray();
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key("action");
  w.String(kActionDelete.data(), static_cast<rapidjson::SizeType>(kActionDelete.size()));
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace agg::aggregation::internal
