#pragma once

// The request kinds: one small record per operation the service asks of Elasticsearch, each
// fixing its method, path, query, body and (for the batchable ones) bulk lines. Plain values
// owned by the caller; the JSON fields (Doc, Query, Mapping, Source) hold JSON text produced
// by the caller and are inserted as they are.

#include <string>
#include <string_view>
#include <vector>

#include "es/request.h"

namespace agg::es {

// Each kind's path names its typed (Elasticsearch 6) form first and its typeless one second;
// the typeless forms ignore DocType.

// Stores a new document: POST Index/DocType/ID or Index/_doc/ID; bulk action "create".
struct ESIndexRequest final : BulkRequest {
  std::string Index;
  std::string DocType;
  std::string ID;
  std::string Doc;

  std::string Body() override;
  void AppendBulkLines(TypedLines& lines) const override;
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override;
};

// Merges Doc into the stored document, creating it from Doc when missing:
// POST Index/DocType/ID/_update or Index/_update/ID; bulk action "update".
struct ESUpsertRequest final : BulkRequest {
  std::string Index;
  std::string DocType;
  std::string ID;
  std::string Doc;
  // A JSON list of field names to return in the answer's "get", or empty.
  std::string Source;

  // {"doc" : <Doc>,"doc_as_upsert" : true} (plus , "_source" : {"includes" : <Source>}).
  std::string Body() override;
  void AppendBulkLines(TypedLines& lines) const override;
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override;
};

// DELETE Index/DocType/ID or Index/_doc/ID; bulk action "delete" (no source line).
struct ESDeleteRequest final : BulkRequest {
  std::string Index;
  std::string DocType;
  std::string ID;

  std::string Body() override { return {}; }
  void AppendBulkLines(TypedLines& lines) const override;
  std::string_view Method() const override { return "DELETE"; }
  void SetURIPath(URL& uri) const override;
};

// POST Index/DocType/ID/_search or Index/_search (ID too is ignored there) with Query as body;
// filter_path=Filterpath when set.
struct ESSearchRequest final : ESRequest {
  std::string Index;
  std::string DocType;
  std::string ID;
  std::string Filterpath;
  std::string Query;

  std::string Body() override { return Query; }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override;
};

// POST Index/DocType/_update_by_query or Index/_update_by_query, with ?conflicts=proceed and
// Query as body.
struct ESUpdateByQueryRequest final : ESRequest {
  std::string Index;
  std::string DocType;
  std::string Query;

  std::string Body() override { return Query; }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override;
};

// POST Index1,Index2,.../_refresh (each index escaped as a path segment): makes every document
// written to the indices so far visible to searches and updates by query.
struct ESRefreshRequest final : ESRequest {
  std::vector<std::string> Indices;

  std::string Body() override { return {}; }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override;
};

// HEAD Index.
struct ESIndexExistsRequest final : ESRequest {
  std::string Index;

  std::string Body() override { return {}; }
  std::string_view Method() const override { return "HEAD"; }
  void SetURIPath(URL& uri) const override;
};

// PUT Index with Mapping (settings and mappings) as body; a typeless store gets
// TypelessMapping instead when it is set, since it refuses mappings with a type level.
struct ESIndexCreateRequest final : ESRequest {
  std::string Index;
  std::string Mapping;
  std::string TypelessMapping;

  std::string Body() override;
  std::string_view Method() const override { return "PUT"; }
  void SetURIPath(URL& uri) const override;
};

// DELETE Index.
struct ESIndexDeleteRequest final : ESRequest {
  std::string Index;

  std::string Body() override { return {}; }
  std::string_view Method() const override { return "DELETE"; }
  void SetURIPath(URL& uri) const override;
};

// POST _reindex (?wait_for_completion=false when RunAsync) copying Source into Dest.
struct ESReindexRequest final : ESRequest {
  std::string Source;
  std::string Dest;
  // Go on past version conflicts ("conflicts":"proceed").
  bool ProceedOnConflicts = false;
  // Skip documents that already exist in Dest ("op_type":"create").
  bool CreateNewOnly = false;
  // Run as a background task; the answer names the task.
  bool RunAsync = false;

  std::string Body() override;
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override;
};

// GET _tasks/ID; filter_path=Filterpath when set.
struct ESTaskGetRequest final : ESRequest {
  std::string ID;
  std::string Filterpath;

  std::string Body() override { return {}; }
  std::string_view Method() const override { return "GET"; }
  void SetURIPath(URL& uri) const override;
};

// The upsert body for `doc` (and `source` when not empty), appended to `out`.
void AppendUpsertBody(std::string& out, std::string_view doc, std::string_view source);

}  // namespace agg::es
