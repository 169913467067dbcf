#include "es/requests.h"

#include <cstring>

#include "es/internal/json.h"

namespace agg::es {
namespace {

// The single-document endpoint of typeless stores, where the type used to be.
constexpr std::string_view kDocEndpoint = "_doc";

// Whether the JSON writer would put `s` out between its quotes unchanged: it escapes only the
// quote, the backslash and the control characters, and copies every other byte.
bool writesVerbatim(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// {"<action>":{"_index":...,"_type":...,"_id":...}} and a line feed; records where
// ,"_type":... sits.
void appendActionLine(BulkRequest::TypedLines& lines, std::string_view action,
                      std::string_view index, std::string_view doc_type, std::string_view id) {
  std::string& out = lines.text;
  if (writesVerbatim(index) && writesVerbatim(doc_type) && writesVerbatim(id)) {
    // The common case (our own index names and IDs), written directly: the same bytes as the
    // writer below, without its per-byte escaping work, which is a line of every record.
    out += "{\"";
    out += action;  // one of ours
    out += "\":{\"_index\":\"";
    out += index;
    out += '"';
    lines.type_at = out.size();
    out += ",\"_type\":\"";
    out += doc_type;
    out += '"';
    lines.type_size = out.size() - lines.type_at;
    out += ",\"_id\":\"";
    out += id;
    out += "\"}}\n";
    return;
  }
  internal::StringSink sink(out);
  internal::Writer w(sink);
  w.StartObject();
  internal::WriteKey(w, action);
  w.StartObject();
  internal::WriteKey(w, "_index");
  internal::WriteString(w, index);
  // The writer puts the separating comma out with the key.
  sink.Flush();
  lines.type_at = out.size();
  internal::WriteKey(w, "_type");
  internal::WriteString(w, doc_type);
  sink.Flush();
  lines.type_size = out.size() - lines.type_at;
  internal::WriteKey(w, "_id");
  internal::WriteString(w, id);
  w.EndObject();
  w.EndObject();
  out += '\n';
}

// Ends the source line that starts at `start`. A raw line feed inside the caller's JSON would
// end the line early and let the rest of the document be read as the next action, so line
// feeds become spaces (outside strings they are insignificant white space; inside strings JSON
// forbids them anyway).
void endSourceLine(std::string& out, std::size_t start) {
  char* p = out.data() + start;
  char* const end = out.data() + out.size();
  while ((p = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
    *p++ = ' ';
  }
  out += '\n';
}

}  // namespace

void AppendUpsertBody(std::string& out, std::string_view doc, std::string_view source) {
  out += "{\"doc\" : ";
  out += doc;
  if (source.empty()) {
    out += ",\"doc_as_upsert\" : true}";
    return;
  }
  out += ",\"doc_as_upsert\" : true, \"_source\" : {\"includes\" : ";
  out += source;
  out += "}}";
}

// ESIndexRequest

std::string ESIndexRequest::Body() { return Doc; }

void ESIndexRequest::AppendBulkLines(TypedLines& lines) const {
  std::string& out = lines.text;
  out.reserve(out.size() + Index.size() + DocType.size() + ID.size() + Doc.size() + 48);
  appendActionLine(lines, "create", Index, DocType, ID);
  const std::size_t start = out.size();
  out += Doc;
  endSourceLine(out, start);
}

void ESIndexRequest::SetURIPath(URL& uri) const {
  uri.Path = Dialect == APIDialect::kTyped ? JoinPath({Index, DocType, ID})
                                           : JoinPath({Index, kDocEndpoint, ID});
}

// ESUpsertRequest

std::string ESUpsertRequest::Body() {
  std::string out;
  out.reserve(Doc.size() + Source.size() + 72);
  AppendUpsertBody(out, Doc, Source);
  return out;
}

void ESUpsertRequest::AppendBulkLines(TypedLines& lines) const {
  std::string& out = lines.text;
  out.reserve(out.size() + Index.size() + DocType.size() + ID.size() + Doc.size() + Source.size() +
              120);
  appendActionLine(lines, "update", Index, DocType, ID);
  const std::size_t start = out.size();
  AppendUpsertBody(out, Doc, Source);
  endSourceLine(out, start);
}

void ESUpsertRequest::SetURIPath(URL& uri) const {
  uri.Path = Dialect == APIDialect::kTyped ? JoinPath({Index, DocType, ID, "_update"})
                                           : JoinPath({Index, "_update", ID});
}

// ESDeleteRequest

void ESDeleteRequest::AppendBulkLines(TypedLines& lines) const {
  appendActionLine(lines, "delete", Index, DocType, ID);
}

void ESDeleteRequest::SetURIPath(URL& uri) const {
  uri.Path = Dialect == APIDialect::kTyped ? JoinPath({Index, DocType, ID})
                                           : JoinPath({Index, kDocEndpoint, ID});
}

// Searches and updates by query

void ESSearchRequest::SetURIPath(URL& uri) const {
  uri.Path = Dialect == APIDialect::kTyped ? JoinPath({Index, DocType, ID, "_search"})
                                           : JoinPath({Index, "_search"});
  if (!Filterpath.empty()) AddQueryParam(uri.RawQuery, "filter_path", Filterpath);
}

void ESUpdateByQueryRequest::SetURIPath(URL& uri) const {
  uri.Path = Dialect == APIDialect::kTyped ? JoinPath({Index, DocType, "_update_by_query"})
                                           : JoinPath({Index, "_update_by_query"});
  AddQueryParam(uri.RawQuery, "conflicts", "proceed");
}

void ESRefreshRequest::SetURIPath(URL& uri) const {
  std::string indices;
  for (const std::string& index : Indices) {
    if (!indices.empty()) indices += ',';
    indices += EscapePathSegment(index);
  }
  uri.Path = indices + "/_refresh";
}

// Index management

void ESIndexExistsRequest::SetURIPath(URL& uri) const { uri.Path = JoinPath({Index}); }
std::string ESIndexCreateRequest::Body() {
  if (Dialect == APIDialect::kTypeless && !TypelessMapping.empty()) return TypelessMapping;
  return Mapping;
}

void ESIndexCreateRequest::SetURIPath(URL& uri) const { uri.Path = JoinPath({Index}); }
void ESIndexDeleteRequest::SetURIPath(URL& uri) const { uri.Path = JoinPath({Index}); }

// Reindex and tasks

std::string ESReindexRequest::Body() {
  std::string out;
  internal::StringSink sink(out);
  internal::Writer w(sink);
  w.StartObject();
  if (ProceedOnConflicts) {
    internal::WriteKey(w, "conflicts");
    internal::WriteString(w, "proceed");
  }
  internal::WriteKey(w, "source");
  w.StartObject();
  internal::WriteKey(w, "index");
  internal::WriteString(w, Source);
  w.EndObject();
  internal::WriteKey(w, "dest");
  w.StartObject();
  internal::WriteKey(w, "index");
  internal::WriteString(w, Dest);
  if (CreateNewOnly) {
    internal::WriteKey(w, "op_type");
    internal::WriteString(w, "create");
  }
  w.EndObject();
  w.EndObject();
  return out;
}

void ESReindexRequest::SetURIPath(URL& uri) const {
  uri.Path = "_reindex";
  if (RunAsync) AddQueryParam(uri.RawQuery, "wait_for_completion", "false");
}

void ESTaskGetRequest::SetURIPath(URL& uri) const {
  uri.Path = JoinPath({"_tasks", ID});
  if (!Filterpath.empty()) AddQueryParam(uri.RawQuery, "filter_path", Filterpath);
}

}  // namespace agg::es
