#pragma once

// The content handlers behind the dispatch of WorkerTask and the recount of the Recounter.
// Each takes the payload bytes of one event, writes through the aggregator's client (into a
// summary index through Aggregator::WriteSummary, one write at a time), logs its own failures
// and reports in an Outcome (failures.h) whether the event may be marked done.

#include <memory>
#include <optional>
#include <string_view>

#include "aggregation/aggregator.h"
#include "aggregation/documents.h"
#include "aggregation/internal/failures.h"
#include "es/client.h"
#include "es/request.h"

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
// `decoded`, when set, is the chunk `payload` decodes to, and is written instead of decoding
// `payload` again.
Outcome processFileInfo(const std::shared_ptr<Aggregator>& aggregator, const std::string& payload,
                        MarkDone& done, const SendToDeadLetters& dead_letter = nullptr,
                        std::optional<fileChunks> decoded = std::nullopt);

// Scan status across partitions. A "statusUpdate" closes the "running" and "queued" status
// documents of its scanner run, across volumes, with an update by query. While the whole topic
// is one partition read by one aggregator, every status the scanner sent before the update is
// written before it. Once the topic is split by volume and read by a group
// (Aggregator::cross_partition_status), the "running" status of a volume may be applied after
// the update of its run, because its partition lags behind the update's; the update by query
// cannot see it, and it would stay open for good. So, in that mode only:
//   - updateStatusInfo first writes a closure record of the run (and agent, if it names one)
//     into "insights_status_closures", then refreshes "insights_status_summary", then sends the
//     update by query;
//   - processStatusInfo, for a "running" or "queued" status, upserts it, then looks up the
//     closure records of its run (its agent's, and the one of the whole run) with a realtime
//     multi-get, and closes the document itself with the record's endTime, status and
//     description when one is found (only while it is still open).
// Why no document stays open: a status whose upsert was acknowledged before the closure record
// was written is searchable after the refresh that follows that write, so the update by query
// closes it. A status upserted later looks up the record after its own upsert, and a realtime
// get sees a record as soon as its write has reached the shard, before any refresh; if its
// lookup missed the record, the record's write finished after that lookup, hence after the
// upsert, and the refresh that follows it makes the status searchable. Either way one of the
// two closes it. A later "completed" of the volume still overwrites the closure, as it would in
// one partition.
// What it costs, in that mode: one multi-get per running or queued status, and one small write
// and one refresh per "statusUpdate" (the refresh is made in either mode). The closure records
// are kept: one small document per update of a run and agent. The price of not knowing the
// order across partitions: a "running" status of a run that an update has closed is closed at
// once, even one the scanner really sent after the update.

// Sends a request answered by a single-document result (an upsert, an update by query, an
// update of one document) and reads the answer; a top-level "error" in it is a failure.
std::optional<RequestFailure> SendDocument(es::ElasticSearch& client, es::ESRequest& request);

// "status": upserts the status document; a scan that reached "completed" schedules the
// volume's recount, which then takes `done` as processFileInfo describes. With
// cross_partition_status, a "running" or "queued" status of a closed run is closed (above).
Outcome processStatusInfo(const std::shared_ptr<Aggregator>& aggregator, std::string_view payload,
                          MarkDone& done, const SendToDeadLetters& dead_letter = nullptr);

// "statusUpdate": closes the running and queued status documents of the scanner run; with
// cross_partition_status, records the closure first (above).
Outcome updateStatusInfo(Aggregator& aggregator, std::string_view payload);

// Asks the store for a refresh of the two indices a recount reads, so that a following search
// sees every document written to them so far.
Outcome RefreshRecountIndices(Aggregator& aggregator);

// The recount of one volume: counts its files and used size in the file index, restricted to
// its latest full run, and upserts them into the summary document of `update`'s scanner run.
Outcome updateVolumeSummary(Aggregator& aggregator, VolMetadataUpdate update);

}  // namespace agg::aggregation::internal
