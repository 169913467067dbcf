#pragma once

// The content handlers behind the dispatch of WorkerTask and the recount of the Recounter.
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

// How a failure goes on.
enum class Failure {
  // Would fail the same way on every attempt: the payload cannot be decoded, or the store
  // answered that the request is invalid or cannot be taken (400, 405, 413, 414, 415, 422,
  // 431), or answered in a form that cannot be read (a body that does not decode, a 2xx answer
  // that carries an error, a bulk item without a status). The event goes to the dead letters.
  kPermanent,
  // The store is away or overloaded (no answer, a time-out, 429, 5xx): retried for as long as
  // that lasts, however long.
  kStoreDown,
  // A refusal an operator mends (401 or 403: credentials, rights, an index blocked by a full
  // disk; 404: an index or path missing): retried for as long as it lasts.
  kOperator,
  // Anything else (409 on an update, another status, an exception): retried, and sent to the
  // dead letters once it has lasted RetryPolicy::dead_letter_after.
  kMayPass,
};

// What became of one event (or one recount).
struct Outcome {
  // None: processed.
  std::optional<Err> error;
  // With an error: whether the failure may pass, so that the event must be tried again rather
  // than sent to the dead letters.
  bool retry = false;
  // Without retry: the search store refused the event (rather than its payload being
  // undecodable).
  bool refused = false;
  // With retry: what failed, for the metrics.
  metrics::RetryReason reason = metrics::RetryReason::kOther;
  // With an error: how it goes on (kPermanent exactly when !retry).
  Failure failure = Failure::kPermanent;
  // With an error: the search store's HTTP status, 0 when none.
  int status = 0;
};

// The outcome of a failure that will repeat whatever happens.
inline Outcome Permanent(Err error) { return {std::move(error), false}; }

// How a failed request to the search store goes on, by its HTTP status (0: no answer was read,
// a transport failure or time-out). A status-less failure of a request that was answered (an
// answer that cannot be decoded) is kPermanent: callers tell it apart themselves.
Failure ClassifyStatus(int status);

// "volumeSummary": upserts the volume summary document.
Outcome processVolumeSummary(Aggregator& aggregator, std::string_view payload);

// "fileInfo": writes the chunk's file records in one bulk request and schedules the volume's
// recount. On success `done` has moved into the recount task, which calls it once the recount
// has run; it is left untouched when no recount was scheduled. Records the store refuses one by
// one (an identifier too long, a value its mapping cannot take) are left out and the rest are
// written; the event then also goes to the dead letters through `dead_letter` (may be empty:
// logged only), naming the refused records, before its recount is scheduled. A dead letter
// that cannot be written fails the event in a way that may pass, so that it is tried again.
Outcome processFileInfo(const std::shared_ptr<Aggregator>& aggregator, std::string_view payload,
                        MarkDone& done, const SendToDeadLetters& dead_letter = nullptr);

// "status": upserts the status document; a scan that reached "completed" schedules the
// volume's recount, which then takes `done` as processFileInfo describes.
Outcome processStatusInfo(const std::shared_ptr<Aggregator>& aggregator, std::string_view payload,
                          MarkDone& done, const SendToDeadLetters& dead_letter = nullptr);

// "statusUpdate": closes the running and queued status documents of the scanner run.
Outcome updateStatusInfo(Aggregator& aggregator, std::string_view payload);

// Asks the store for a refresh of the two indices a recount reads, so that a following search
// sees every document written to them so far.
Outcome RefreshRecountIndices(Aggregator& aggregator);

// The recount of one volume: counts its files and used size in the file index, restricted to
// its latest full run, and upserts them into the summary document of `update`'s scanner run.
Outcome updateVolumeSummary(Aggregator& aggregator, VolMetadataUpdate update);

}  // namespace agg::aggregation::internal
