#pragma once

// The closure records of scanner runs, which let a "statusUpdate" close the status documents of
// its run that are written after it: with the topic split into partitions, the "running" status
// of a volume may be applied after the update of its run (its partition lags behind the one
// that carried the update), and the update by query cannot close what is not there yet.
//
// The three requests below, sent only when the aggregator's cross_partition_status is set. Each
// blocks for one request to the store and reports a failure as a RequestFailure (failures.h);
// all are thread-safe. internal/handlers.h says why together they leave no document open.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "aggregation/documents.h"
#include "aggregation/internal/failures.h"
#include "es/client.h"

namespace agg::aggregation::internal {

// The parameters of the script that closes a status document: endTime, status and description
// of `update`, as a JSON object.
std::string CloseStatusParams(const VolumeScanStatusUpdate& update);

// Writes the closure record of `update` (its five members) into "insights_status_closures"
// under StatusClosureDocID, unless a record of that ID is there already: the first update of a
// run and agent is the one that closed its open documents (a later one finds them closed and
// leaves them), so it is the one a late document gets. Delivering an update again changes
// nothing.
std::optional<RequestFailure> RecordClosure(es::ElasticSearch& client,
                                            const VolumeScanStatusUpdate& update);

// The closure record that applies to a status document of scanner run `scanner_run_id` and
// agent `agent_name`, looked up with a realtime multi-get (it sees a record as soon as its write
// has been acknowledged, without a refresh): the record of that agent when there is one, else
// the record of the whole run (written by an update without an agent name), else none. A
// missing closure index means none was ever written: none.
struct FoundClosure {
  std::optional<VolumeScanStatusUpdate> closure;
  std::optional<RequestFailure> failed;
};
FoundClosure FindClosure(es::ElasticSearch& client, std::uint32_t scanner_run_id,
                         std::string_view agent_name);

// Closes the status document `id` with `closure`, as the update by query of a "statusUpdate"
// would have: only while the document is still "running" or "queued"; otherwise it is left as
// it is. Retried by the store on a version conflict (an update by query closing it too).
std::optional<RequestFailure> CloseIfOpen(es::ElasticSearch& client, const std::string& id,
                                          const VolumeScanStatusUpdate& closure);

}  // namespace agg::aggregation::internal
