#pragma once

// The content handlers behind the dispatch of WorkerTask and the recount of VolUpdateTask.
// Each takes the payload bytes of one event, writes through the aggregator's client, logs its
// own failures and reports whether the event may be marked done.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "aggregation/aggregator.h"
#include "aggregation/documents.h"
#include "ctserr/result.h"
#include "metrics/metrics.h"

namespace agg::aggregation::internal {

// What became of one event (or one recount).
struct Outcome {
  // None: processed.
  std::optional<Err> error;
  // With an error: the failure may pass (no healthy host, a transport failure or time-out, a
  // 429 or 5xx answer), so the event must be delivered again rather than marked done. False
  // for failures that would repeat on every delivery (a payload that cannot be decoded, a
  // document the search store rejects as invalid).
  bool retry = false;
  // Without retry: the search store refused the event (rather than its payload being
  // undecodable).
  bool refused = false;
  // With retry: what failed, for the metrics.
  metrics::RetryReason reason = metrics::RetryReason::kOther;
};

// The outcome of a failure that will repeat whatever happens.
inline Outcome Permanent(Err error) { return {std::move(error), false}; }

// True when a failed request to Elasticsearch may succeed if sent again: every failure but an
// answer saying that the request itself is invalid (400) or too large to be taken (413).
bool WorthRetrying(const Err& request_error);

// "volumeSummary": upserts the volume summary document.
Outcome processVolumeSummary(Aggregator& aggregator, std::string_view payload);

// "fileInfo": writes the chunk's file records in one bulk request and schedules the volume's
// recount. On success `done` has moved into the recount task, which calls it once the recount
// has run; it is left untouched when no recount was scheduled.
Outcome processFileInfo(const std::shared_ptr<Aggregator>& aggregator, std::string_view payload,
                        MarkDone& done);

// "status": upserts the status document; a scan that reached "completed" schedules the
// volume's recount, which then takes `done` as processFileInfo describes.
Outcome processStatusInfo(const std::shared_ptr<Aggregator>& aggregator, std::string_view payload,
                          MarkDone& done);

// "statusUpdate": closes the running and queued status documents of the scanner run.
Outcome updateStatusInfo(Aggregator& aggregator, std::string_view payload);

// Makes every write acknowledged before `scheduled` searchable in the two indices a recount
// reads, unless a refresh started after `scheduled` already has: asks the store for a refresh
// of both and remembers when it started.
Outcome RefreshForRecount(Aggregator& aggregator, std::chrono::steady_clock::time_point scheduled);

// The recount of one volume: counts its files and used size in the file index, restricted to
// its latest full run, and upserts them into the summary document of `update`'s scanner run.
Outcome updateVolumeSummary(Aggregator& aggregator, VolMetadataUpdate update);

}  // namespace agg::aggregation::internal
