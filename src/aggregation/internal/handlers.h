#pragma once

// The content handlers behind the dispatch of WorkerTask and the recount of the Recounter.
// Each takes the payload bytes of one event, writes through the aggregator's client (into a
// summary index through Aggregator::WriteSummary, one write at a time), logs its own failures
// and reports in an Outcome (failures.h) whether the event may be marked done.

#include <memory>
#include <string_view>

#include "aggregation/aggregator.h"
#include "aggregation/documents.h"
#include "aggregation/internal/failures.h"

namespace agg::aggregation::internal {

// "volumeSummary": upserts the volume summary document.
Outcome processVolumeSummary(Aggregator& aggregator, std::string_view payload);

// "fileInfo": writes the chunk's file records in one bulk request and schedules the volume's
// recount. On success `done` has moved into the recounter, which calls it once the recount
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
