// The event handlers: volume summaries, file records and scan status, and the volume recount.
// The bulk write of a chunk's file records is in internal/file_records.cc, the recount's
// searches in internal/recount_queries.cc, the failure classes in internal/failures.cc.
// The closure records of scanner runs are in internal/status_closures.cc.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregation/documents.h"
#include "aggregation/internal/file_records.h"
#include "aggregation/internal/handlers.h"
#include "aggregation/internal/recount_queries.h"
#include "aggregation/internal/status_closures.h"
#include "aggregation/recounter.h"
#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "es/query/query.h"
#include "es/requests.h"
#include "es/response.h"
#include "es/script/script.h"

namespace agg::aggregation::internal {
namespace {

constexpr std::string_view kModule = "AGGREST";
constexpr std::string_view kOpVolumeSummary = "PROCESSVOLSUM";
constexpr std::string_view kOpFileInfo = "PROCESSFILEINFO";

constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusRunning = "running";
constexpr std::string_view kStatusQueued = "queued";

constexpr std::string_view kCloseStatusScript =
    "ctx._source.endTime = params.endTime;ctx._source.status = params.status;"
    "ctx._source.description = params.description;";

// Upserts `doc` as document `id` of the summary index `which`, through the aggregator's
// one-at-a-time writes of that index.
std::optional<RequestFailure> UpsertSummary(Aggregator& aggregator, SummaryIndex which,
                                            std::string id, std::string doc) {
  es::ESUpsertRequest request;
  request.Index = std::string(which == SummaryIndex::kVolumeSummary ? kVolumeSummaryIndex
                                                                    : kStatusSummaryIndex);
  request.DocType = std::string(kDocType);
  request.ID = std::move(id);
  request.Doc = std::move(doc);
  return aggregator.WriteSummary(which, [&] { return SendDocument(aggregator.client, request); });
}

es::ESSearchRequest SearchRequest(std::string_view index, std::string_view filter_path,
                                  std::string body) {
  es::ESSearchRequest request;
  request.Index = std::string(index);
  request.DocType = std::string(kDocType);
  request.Filterpath = std::string(filter_path);
  request.Query = std::move(body);
  return request;
}

// Schedules the recount of `update`, which takes `done` with it. Without a recounter (a stopped
// or bare aggregator) the event simply stays undone.
void ScheduleRecount(Aggregator& aggregator, VolMetadataUpdate update, MarkDone& done,
                     const SendToDeadLetters& dead_letter, std::size_t payload_bytes) {
  if (aggregator.recounter == nullptr) return;
  aggregator.recounter->Schedule(std::move(update), std::exchange(done, nullptr), dead_letter,
                                 payload_bytes);
}

// A count or sum read as a floating-point number, with its fraction dropped. Values below 0
// (a sum of negative sizes) or not numbers count as 0 and values past the range as its top,
// where a plain conversion would be undefined.
std::uint64_t ToCount(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Logs a recount failure at error level with the error as message and status.
Outcome RecountFailed(Err error, bool retry) {
  clog::LogFields{kModule, kOpFileInfo, error}.Error(error);
  return {std::move(error), retry, false, metrics::RetryReason::kOther,
          retry ? Failure::kMayPass : Failure::kPermanent};
}
Outcome RecountFailed(Err error, const RequestFailure& failed) {
  clog::LogFields{kModule, kOpFileInfo, error}.Error(error);
  const bool retry = failed.failure != Failure::kPermanent;
  return {std::move(error), retry,        false, metrics::RetryReasonOf(failed.status),
          failed.failure,   failed.status};
}
Outcome RecountFailed(Err error, const Err& request_error) {
  return RecountFailed(std::move(error), FailureOf(request_error));
}

// Closes the running and queued status documents of `update`'s scanner run with an update by
// query, after a refresh of the status index; with cross_partition_status, writes the run's
// closure record first (handlers.h says why in that order). Logs its failures.
Outcome CloseOpenStatuses(Aggregator& aggregator, const VolumeScanStatusUpdate& update) {
  if (aggregator.cross_partition_status) {
    if (std::optional<RequestFailure> failed = RecordClosure(aggregator.client, update)) {
      clog::LogFields{kModule, kOpVolumeSummary, failed->error}.Error(
          "Error recording the closure of the scanner run");
      return Failed(ctserr::New(ctserr::ErrESUpdateFailed,
                                "Error recording the closure of the scanner run", failed->error),
                    *failed);
    }
  }
  // The script reads endTime, status and description. They are written from the decoded
  // event, never from its raw text: members spelt in another letter case, or repaired bytes,
  // would otherwise reach the script as missing and set null on every running document.
  const std::string params = CloseStatusParams(update);
  Result<std::string> body = es::query::ToBytes(es::query::Query(
      es::query::Bool(es::query::Filter(es::query::Term("agentName", update.AgentName),
                                        es::query::Term("scannerrunid", update.ScannerRunID),
                                        es::query::Terms("status", kStatusRunning, kStatusQueued))),
      es::query::Script(es::script::Lang(es::script::Painless),
                        es::script::Src(std::string(kCloseStatusScript)),
                        es::script::Params(params))));
  if (!body) {
    clog::LogFields{kModule, kOpVolumeSummary, body.error()}.Error("Error updating Status Summary");
    return Permanent(
        ctserr::New(ctserr::ErrESUpdateFailed, "Error updating Status Summary", body.error()));
  }

  // An update by query only finds documents that a refresh has made searchable. Without this,
  // a status document upserted a moment ago (a backlog being worked off, a replay) would be
  // passed over and stay "running" for good.
  es::ESRefreshRequest refresh;
  refresh.Indices = {std::string(kStatusSummaryIndex)};
  if (es::ExecResult refreshed = aggregator.client.Exec(refresh); !refreshed.ok()) {
    clog::LogFields{kModule, kOpVolumeSummary, *refreshed.error}.Error(
        "Error updating Status Summary");
    return Failed(
        ctserr::New(ctserr::ErrESUpdateFailed, "Error updating Status Summary", *refreshed.error),
        *refreshed.error);
  }

  es::ESUpdateByQueryRequest request;
  request.Index = std::string(kStatusSummaryIndex);
  request.DocType = std::string(kDocType);
  request.Query = std::move(body).value();
  if (std::optional<RequestFailure> failed = SendDocument(aggregator.client, request)) {
    clog::LogFields{kModule, kOpVolumeSummary, failed->error}.Error(
        "Error updating Status Summary");
    return Failed(
        ctserr::New(ctserr::ErrESUpdateFailed, "Error updating Status Summary", failed->error),
        *failed);
  }
  return {};
}

// Closes the open status document just upserted for `status` when a "statusUpdate" has already
// closed its scanner run (for its agent or for all): the document came too late for that
// update's update by query. Logs its failures.
Outcome CloseIfRunClosed(Aggregator& aggregator, const ScannerStatus& status) {
  FoundClosure found = FindClosure(aggregator.client, status.ScannerRunID, status.AgentName);
  if (found.failed) {
    clog::LogFields{kModule, kOpVolumeSummary, found.failed->error}.Error(
        "Error looking up the closure of the scanner run");
    return Failed(
        ctserr::New(ctserr::ErrESUpdateFailed, "Error looking up the closure of the scanner run",
                    found.failed->error),
        *found.failed);
  }
  if (!found.closure) return {};
  const std::string id = VolumeRunDocID(status.VolumeID, status.ScannerRunID);
  clog::LogFields{kModule, kOpVolumeSummary}.Infof(
      "Status summary %s came after the update of scannerrunid %d: closing it with status %s", id,
      status.ScannerRunID, found.closure->Status);
  const std::optional<RequestFailure> failed =
      aggregator.WriteSummary(SummaryIndex::kStatusSummary,
                              [&] { return CloseIfOpen(aggregator.client, id, *found.closure); });
  if (failed) {
    clog::LogFields{kModule, kOpVolumeSummary, failed->error}.Error("Error closing Status Summary");
    return Failed(
        ctserr::New(ctserr::ErrESUpdateFailed, "Error closing Status Summary", failed->error),
        *failed);
  }
  return {};
}

}  // namespace

// Unlike a transport failure, an answer that was read but cannot be decoded, or that carries an
// error, would come back the same way every time.
std::optional<RequestFailure> SendDocument(es::ElasticSearch& client, es::ESRequest& request) {
  es::ExecResult answer = client.Exec(request);
  if (!answer.ok()) return FailureOf(*answer.error);
  Result<es::MaybeInternalResponse> decoded = es::DecodeMaybeInternalResponse(answer.body);
  if (!decoded) return RequestFailure{decoded.error()};
  if (!decoded->Error) return std::nullopt;
  const std::int64_t failed =
      decoded->InternalResponse ? decoded->InternalResponse->Shards.Failed : 0;
  return RequestFailure{Err::Plain(strfmt::Sprintf(
      "ES Send Failed on %d shard(s)\nES Send Failed  : %+v ", failed, *decoded->Error))};
}

// The preamble of every handler: decodes the payload with `decode`. A payload that cannot be
// decoded never will be, so the event is skipped: the failure is logged with `text` at `level`
// (error or debug) where the handler stands, and `skip` becomes the permanent ErrESUpdateFailed
// that marks the event done without a write.
template <typename T>
std::optional<T> decodePayload(Result<T> decoded, const char* text, clog::Level level,
                               Outcome& skip, clog::Loc loc = clog::Loc::current()) {
  if (decoded) return std::move(decoded).value();
  const clog::LogFields log{kModule, kOpVolumeSummary, decoded.error()};
  if (level == clog::Level::kDebug) {
    log.Debug(text, loc);
  } else {
    log.Error(text, loc);
  }
  skip = Permanent(ctserr::New(ctserr::ErrESUpdateFailed, text, decoded.error()));
  return std::nullopt;
}

Outcome processVolumeSummary(Aggregator& aggregator, std::string_view payload) {
  const clog::LogFields log{kModule, kOpVolumeSummary};
  Outcome skip;
  std::optional<volumeInfo> decoded =
      decodePayload(DecodeVolumeInfo(payload), "Error unmarshalling volume summary JSON",
                    clog::Level::kError, skip);
  if (!decoded) return skip;
  volumeInfo volume = std::move(*decoded);
  volume.ID = PrefixVolumeID(volume.ID);
  std::string doc = Encode(volume);

  log.Infof("Processing Volume Summary for Volume: %s, from pool: %s", volume.Name,
            volume.PoolName);
  log.Debug("Sending volume summary to elastic search");
  const std::optional<RequestFailure> failed =
      UpsertSummary(aggregator, SummaryIndex::kVolumeSummary,
                    VolumeRunDocID(volume.ID, volume.ScannerRunID), std::move(doc));
  if (failed) {
    clog::LogFields{kModule, kOpVolumeSummary, failed->error}.Error(
        "Error upserting volume summary JSON");
    return Failed(ctserr::New(ctserr::ErrESUpdateFailed, "Error upserting volume summary JSON",
                              failed->error),
                  *failed);
  }
  return {};
}

Outcome processFileInfo(const std::shared_ptr<Aggregator>& aggregator, const std::string& payload,
                        MarkDone& done, const SendToDeadLetters& dead_letter,
                        std::optional<fileChunks> decoded) {
  const clog::LogFields log{kModule, kOpVolumeSummary};
  if (!decoded) {
    Outcome skip;
    // A delivered value keeps room after its text, so that the decoder reads it where it lies.
    decoded = decodePayload(DecodeFileChunks(payload, payload.capacity()),
                            "Error unmarshalling file info JSON", clog::Level::kError, skip);
    if (!decoded) return skip;
  }
  fileChunks chunk = std::move(*decoded);
  log.Infof("Processing the file chunk : %d in volume : vol_%s", chunk.ChunkNo, chunk.VolumeID);
  if (chunk.Files.empty()) {
    // Nothing to write, and no record to take the run numbers of a recount from; the file
    // index is unchanged, so neither is the volume's count.
    log.Infof("File chunk %d of volume vol_%s holds no file records: nothing to write",
              chunk.ChunkNo, chunk.VolumeID);
    return {};
  }

  // Only records with a file ID are written.
  std::vector<const FileJSON*> records;
  records.reserve(chunk.Files.size());
  for (FileJSON& file : chunk.Files) {
    file.VolumeID = PrefixFileVolumeID(file.VolumeID);
    if (file.FileID.empty()) {
      if (file.Action != kActionDelete) {
        log.Infof("FileID is missing!!! couldn't update : %+v", file);
      }
      continue;
    }
    records.push_back(&file);
  }
  if (records.empty()) {
    // Elasticsearch refuses an empty bulk request (400): sending one would only fail a chunk
    // that has nothing wrong with it.
    log.Infof("No record of file chunk %d of volume vol_%s has a file ID: nothing to write",
              chunk.ChunkNo, chunk.VolumeID);
    return {};
  }

  BulkItemReport items;
  if (std::optional<RequestFailure> flushed =
          FlushFileRecords(aggregator->client, records, items)) {
    const Err coded = ctserr::New(
        ctserr::ErrESUpdateFailed,
        strfmt::Sprintf("Error bulk upserting file info: %v", flushed->error), flushed->error);
    clog::LogFields{kModule, kOpVolumeSummary, flushed->error}.Error(coded);
    Outcome failed = Failed(flushed->error, *flushed);
    if (items.failed > 0) failed.reason = metrics::RetryReason::kBulkItems;
    return failed;
  }
  if (items.rejected > 0) {
    // The other records are written; these never will be as they are. Say so, and keep the
    // event where an operator finds it, instead of counting them as written.
    const std::string reason =
        strfmt::Sprintf("%d file records of chunk %d in volume vol_%s were refused, first: %s",
                        items.rejected, chunk.ChunkNo, chunk.VolumeID, items.first_rejected);
    log.Errorf("%s", reason);
    if (dead_letter && !dead_letter(reason, items.first_rejected_status)) {
      // Written again next time: the creates then answer 409 and the updates merge the same
      // values, and the refused records reach the dead letters once they can be written.
      return {ctserr::New(ctserr::ErrESUpdateFailed,
                          "The refused file records could not be sent to the dead letters"),
              true,
              false,
              metrics::RetryReason::kOther,
              Failure::kOperator,
              0};
    }
  }

  VolMetadataUpdate update;
  update.ID = PrefixVolumeID(chunk.VolumeID);
  update.ScannerRunID = chunk.Files.front().ScannerRunID;
  update.RunID = chunk.Files.front().RunID;
  ScheduleRecount(*aggregator, std::move(update), done, dead_letter, payload.size());
  return {};
}

Outcome processStatusInfo(const std::shared_ptr<Aggregator>& aggregator, std::string_view payload,
                          MarkDone& done, const SendToDeadLetters& dead_letter) {
  const clog::LogFields log{kModule, kOpVolumeSummary};
  Outcome skip;
  std::optional<ScannerStatus> decoded =
      decodePayload(DecodeScannerStatus(payload), "Error unmarshalling status summary JSON",
                    clog::Level::kDebug, skip);
  if (!decoded) return skip;
  ScannerStatus status = std::move(*decoded);
  status.VolumeID = PrefixVolumeID(status.VolumeID);
  std::string id = VolumeRunDocID(status.VolumeID, status.ScannerRunID);
  std::string doc = Encode(status);

  log.Infof("Sending status summary of %s to elastic search", id);
  const std::optional<RequestFailure> failed =
      UpsertSummary(*aggregator, SummaryIndex::kStatusSummary, std::move(id), std::move(doc));
  if (failed) {
    clog::LogFields{kModule, kOpVolumeSummary, failed->error}.Error(
        "Error upserting Status Summary");
    return Failed(
        ctserr::New(ctserr::ErrESUpdateFailed, "Error upserting Status Summary", failed->error),
        *failed);
  }

  if (aggregator->cross_partition_status &&
      (status.Status == kStatusRunning || status.Status == kStatusQueued)) {
    if (Outcome closed = CloseIfRunClosed(*aggregator, status); closed.error) return closed;
  }

  if (status.Status == kStatusCompleted) {
    VolMetadataUpdate update;
    update.ID = status.VolumeID;
    update.ScannerRunID = status.ScannerRunID;
    update.RunID = status.RunID;
    ScheduleRecount(*aggregator, std::move(update), done, dead_letter, payload.size());
  }
  return {};
}

Outcome updateStatusInfo(Aggregator& aggregator, std::string_view payload) {
  const clog::LogFields log{kModule, kOpVolumeSummary};
  Outcome skip;
  std::optional<VolumeScanStatusUpdate> decoded =
      decodePayload(DecodeVolumeScanStatusUpdate(payload),
                    "Error unmarshalling status summary JSON", clog::Level::kDebug, skip);
  if (!decoded) return skip;
  const VolumeScanStatusUpdate& update = *decoded;
  log.Infof("Updating status summary of scannerrunid %d to elastic search", update.ScannerRunID);

  return aggregator.WriteSummary(SummaryIndex::kStatusSummary,
                                 [&] { return CloseOpenStatuses(aggregator, update); });
}

Outcome RefreshRecountIndices(Aggregator& aggregator) {
  es::ESRefreshRequest refresh;
  refresh.Indices = {std::string(kVolumeSummaryIndex), std::string(kFileInfoIndex)};
  if (es::ExecResult refreshed = aggregator.client.Exec(refresh); !refreshed.ok()) {
    return RecountFailed(ctserr::New(ctserr::ErrESAccessFailed,
                                     "Error refreshing Volume Summary and fileinfo before the "
                                     "volume stat update",
                                     *refreshed.error),
                         *refreshed.error);
  }
  return {};
}

Outcome updateVolumeSummary(Aggregator& aggregator, VolMetadataUpdate update) {
  es::ESSearchRequest run_search =
      SearchRequest(kVolumeSummaryIndex, kLatestFullRunFilter, LatestFullRunQuery(update.ID));
  es::ExecResult run_answer = aggregator.client.Exec(run_search);
  if (!run_answer.ok()) {
    return RecountFailed(
        ctserr::New(ctserr::ErrESAccessFailed, "Error getting latest full run from Volume Summary",
                    *run_answer.error),
        *run_answer.error);
  }
  Result<LatestFullRun> run = DecodeLatestFullRun(run_answer.body);
  if (!run) {
    return RecountFailed(
        ctserr::New(ctserr::ErrUnmarshallingFailed,
                    "Error unmarshalling latest full run from Volume Summary", run.error()),
        false);
  }
  clog::LogFields{kModule, kOpVolumeSummary}.Debugf("Run is %v", run.value());
  const LatestFullRun::TopHits& latest = run->Aggregations.Latest.Hits;
  if (latest.Total == 0) {
    return RecountFailed(
        ctserr::New(ctserr::ErrUnmarshallingFailed,
                    "Could not find any full run for " + update.ID + " from Volume Summary"),
        false);
  }
  if (latest.Hits.empty()) {
    // Counted but not returned: there is no run to take the names and the run number from,
    // and a count without them would be a guess.
    return RecountFailed(
        ctserr::New(ctserr::ErrUnmarshallingFailed,
                    strfmt::Sprintf("The search counted %d full runs for %s from Volume Summary "
                                    "but returned none",
                                    latest.Total, update.ID)),
        false);
  }
  const volumeInfo& full_run = latest.Hits.front().Source;

  es::ESSearchRequest stat_search =
      SearchRequest(kFileInfoIndex, kFileStatFilter,
                    FileStatQuery(update.ID, full_run.RunID, aggregator.client.dialect()));
  es::ExecResult stat_answer = aggregator.client.Exec(stat_search);
  if (!stat_answer.ok()) {
    return RecountFailed(ctserr::New(ctserr::ErrESAccessFailed, "Error getting stat from fileinfo",
                                     *stat_answer.error),
                         *stat_answer.error);
  }
  Result<StatReponse> stat = DecodeStatReponse(stat_answer.body);
  if (!stat) {
    return RecountFailed(ctserr::New(ctserr::ErrUnmarshallingFailed,
                                     "Error unmarshalling stat from fileinfo", stat.error()),
                         false);
  }

  update.ServerName = full_run.ServerName;
  update.Name = full_run.Name;
  update.PoolName = full_run.PoolName;
  update.Files = ToCount(stat->Hits.Total);
  update.Size = ToCount(stat->Aggregations.UsedSize.Value);
  std::string doc = Encode(update);

  const clog::LogFields log{kModule, kOpVolumeSummary};
  log.Infof("Updating Volume Summary for Volume with ID: %s", update.ID);
  log.Debug("Sending volume summary to elastic search");
  const std::optional<RequestFailure> failed =
      UpsertSummary(aggregator, SummaryIndex::kVolumeSummary,
                    VolumeRunDocID(update.ID, update.ScannerRunID), std::move(doc));
  if (failed) {
    return RecountFailed(ctserr::New(ctserr::ErrESUpdateFailed,
                                     "Error upserting volume summary JSON", failed->error),
                         *failed);
  }
  return {};
}

}  // namespace agg::aggregation::internal
