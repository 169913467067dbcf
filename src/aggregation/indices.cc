/*
 * Creates the indices in a fixed order and stops at the first failure. Each call hands the client
 * both the typed and the typeless mapping body, so the choice of dialect stays with the client.
 * This file keeps no state between calls, so a caller may run it again after a failure.
 */
#include "aggregation/indices.h"

#include "aggregation/documents.h"
#include "clog/clog.h"

namespace agg::aggregation {

Result<void> CreateIndices(es::ElasticSearch& client, bool cross_partition_status) {
  const clog::LogFields log{"ELASTICSEARCH", "INIT"};
  // Both bodies are built before the call. Each mapping function returns a reference to a string,
  // so this does not copy the body.
  if (Result<void> r = client.CheckAndCreateIndex(kVolumeSummaryIndex,
                                                  VolumeSummaryMapping(es::APIDialect::kTyped),
                                                  VolumeSummaryMapping(es::APIDialect::kTypeless));
      !r) {
    log.Errorf(
        "Error while initializing Elastic search index, failed to create volume_summary : %v",
        r.error());
    // Returning here leaves the file and status indices unattempted. A rerun passes over indices
    // that already exist.
    return r.error();
  }
  if (Result<void> r =
          client.CheckAndCreateIndex(kFileInfoIndex, FileInfoMapping(es::APIDialect::kTyped),
                                     FileInfoMapping(es::APIDialect::kTypeless));
      !r) {
    log.Errorf("Error while initializing Elastic search index, failed to create file_info : %v",
               r.error());
    return r.error();
  }
  if (Result<void> r = client.CheckAndCreateIndex(kStatusSummaryIndex,
                                                  StatusSummaryMapping(es::APIDialect::kTyped),
                                                  StatusSummaryMapping(es::APIDialect::kTypeless));
      !r) {
    log.Errorf("Error while initializing Elastic search index, failed to status_summary : %v",
               r.error());
    return r.error();
  }
  // Without cross-partition status, the closures index is neither checked nor created.
  if (!cross_partition_status) return Ok();
  if (Result<void> r = client.CheckAndCreateIndex(kStatusClosuresIndex,
                                                  StatusClosureMapping(es::APIDialect::kTyped),
                                                  StatusClosureMapping(es::APIDialect::kTypeless));
      !r) {
    log.Errorf(
        "Error while initializing Elastic search index, failed to create status_closures : %v",
        r.error());
    return r.error();
  }
  return Ok();
}

}  // namespace agg::aggregation
