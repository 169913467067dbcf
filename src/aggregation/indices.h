#pragma once

// The indices the aggregation writes, created with their mappings before consumption starts.

#include "ctserr/result.h"
#include "es/client.h"

namespace agg::aggregation {

// Creates "insights_volume_summary", "insights_file_info" and "insights_status_summary", in
// this order, each with its mapping in the store's dialect, where missing; an existing index is
// left as it is. The first failure is logged (module "ELASTICSEARCH", operation "INIT") and
// returned, and the indices after it are not attempted. With `cross_partition_status` (see
// Aggregator::cross_partition_status) "insights_status_closures" follows, the same way. Blocks
// for up to two requests per index.
Result<void> CreateIndices(es::ElasticSearch& client, bool cross_partition_status = false);

}  // namespace agg::aggregation
