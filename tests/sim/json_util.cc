/*
 * Turns JSON into a canonical text so that documents can be compared as strings: object members
 * are sorted by name, arrays keep their order, and scalars are written as rapidjson writes them.
 * MembersOf and CanonicalOf split a document into its top-level members and join them back, each
 * member value already canonical.
 */
#include "sim/json_util.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <vector>

namespace agg::sim {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteCanonical(Writer& w, const rapidjson::Value& v) {
  if (v.IsObject()) {
    std::vector<const rapidjson::Value::Member*> members;
    for (const auto& m : v.GetObject()) members.push_back(&m);
    // Repeated names keep their order (stable sort); Elasticsearch keeps the last one, and the
    // service never writes a name twice.
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      // Names are compared bytewise with explicit lengths, so a name holding a NUL still sorts
      // correctly.
      return std::string_view(a->name.GetString(), a->name.GetStringLength()) <
             std::string_view(b->name.GetString(), b->name.GetStringLength());
    });
    w.StartObject();
    for (const auto* m : members) {
      w.Key(m->name.GetString(), m->name.GetStringLength());
      WriteCanonical(w, m->value);
    }
    w.EndObject();
    return;
  }
  if (v.IsArray()) {
    w.StartArray();
    for (const auto& item : v.GetArray()) WriteCanonical(w, item);
    w.EndArray();
    return;
  }
  v.Accept(w);
}

}  // namespace

bool ParseJSON(std::string_view text, rapidjson::Document& doc) {
  // Full-precision parsing reads decimal numbers exactly instead of by the faster approximate
  // path, so equal texts give equal canonical forms.
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  return !doc.HasParseError();
}

std::string Canonical(const rapidjson::Value& value) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  WriteCanonical(w, value);
  return std::string(buf.GetString(), buf.GetSize());
}

std::optional<Members> MembersOf(std::string_view text) {
  rapidjson::Document doc;
  if (!ParseJSON(text, doc) || !doc.IsObject()) return std::nullopt;
  Members out;
  for (const auto& m : doc.GetObject()) {
    // A repeated name overwrites the earlier entry, so the last value wins.
    out[std::string(m.name.GetString(), m.name.GetStringLength())] = Canonical(m.value);
  }
  return out;
}

std::string CanonicalOf(const Members& members) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  // std::map iterates by name, so the object comes out sorted. Values are inserted verbatim, so
  // they must already be canonical JSON.
  for (const auto& [name, value] : members) {
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w.RawValue(value.data(), value.size(), rapidjson::kObjectType);
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string QuoteJSON(std::string_view text) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace agg::sim
