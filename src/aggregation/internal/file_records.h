#pragma once

// Writing the file records of one chunk into the file index in bulk requests, and what the
// store's answer says about each record. Used by the "fileInfo" handler; safe from any thread
// (it keeps no state).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "aggregation/documents.h"
#include "aggregation/internal/failures.h"
#include "es/client.h"

namespace agg::aggregation::internal {

// The `action` of a file record: a "Create" creates its document, a "Delete" marks it deleted
// (it is merged like any other record; the recount leaves such files out).
inline constexpr std::string_view kActionCreate = "Create";
inline constexpr std::string_view kActionDelete = "Delete";

// What the bulk answers of a file chunk say about its single records, added up over the
// requests of one flush.
struct BulkItemReport {
  int rejected = 0;  // refused as invalid (400), or answered without a status: never stored
  int first_rejected_status = 0;
  std::string first_rejected;
  int failed = 0;  // failed in a way that may pass: the chunk must be written again
  int first_failed_status = 0;
  std::string first_failed;
};

// Writes `records` in one bulk request through `client`: a "Create" record creates its
// document and fails for that file only when it exists (409, taken as written); any other
// record is merged into the stored document, or creates it. A request the store refuses as a
// whole, as too large (413) or as invalid (400: one bad action line, such as an identifier
// longer than the store takes, fails them all), is split in halves, each sent on its own, down
// to single records; a single record still refused is counted as rejected, and the good records
// around it are written. Item failures land in `items`; the flush fails when a request failed
// (a transport failure, another status, an answer that cannot be decoded or that carries an
// error), or when items failed in a way that may pass (then kMayPass, with the first item's
// status). Counts the documents written in the metrics. Blocks for the requests, up to a
// request time-out each.
std::optional<RequestFailure> FlushFileRecords(es::ElasticSearch& client,
                                               std::span<const FileJSON* const> records,
                                               BulkItemReport& items);

}  // namespace agg::aggregation::internal
