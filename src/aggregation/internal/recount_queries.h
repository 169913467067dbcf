#pragma once

// The two searches of a volume recount (see updateVolumeSummary in handlers.h): the latest
// full run of the volume in the summary index, then the count and used size of that run's
// files in the file index. Each builder returns the JSON body as sent; the filter paths trim
// the answers to what the decoders read. Pure functions, safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "es/dialect.h"

namespace agg::aggregation::internal {

// The filter_path of each search.
inline constexpr std::string_view kLatestFullRunFilter =
    "aggregations.latest.hits.total,aggregations.latest.hits.hits._source";
inline constexpr std::string_view kFileStatFilter = "hits.total,aggregations";

// The search for the latest full run of volume `id`: of its summaries from full runs, the one
// with the highest runid.
std::string LatestFullRunQuery(std::string_view id);

// The count of volume `id`'s files in the latest full run `full_run_id`, with the sum of their
// sizes. `dialect` is the store's: a typeless store is asked to count every hit.
std::string FileStatQuery(std::string_view id, std::uint32_t full_run_id, es::APIDialect dialect);

}  // namespace agg::aggregation::internal
