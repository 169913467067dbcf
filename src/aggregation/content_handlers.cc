// The event handlers: volume summaries, file records and scan status, and the volume recount.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregation/documents.h"
#include "aggregation/internal/handlers.h"
#include "aggregation/recounter.h"
#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "es/bulk.h"
#include "es/query/query.h"
#include "es/requests.h"
#include "es/response.h"
#include "es/script/script.h"

namespace agg::aggregation::internal {
namespace {

constexpr std::string_view kModule = "AGGREST";
constexpr std::string_view kOpVolumeSummary = "PROCESSVOLSUM";
constexpr std::string_view kOpFileInfo = "PROCESSFILEINFO";

constexpr std::string_view kActionCreate = "Create";
constexpr std::string_view kActionDelete = "Delete";
constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusRunning = "running";
constexpr std::string_view kStatusQueued = "queued";

constexpr std::string_view kCloseStatusScript =
    "ctx._source.endTime = params.endTime;ctx._source.status = params.status;"
    "ctx._source.description = params.description;";

constexpr std::string_view kLatestFullRunFilter =
    "aggregations.latest.hits.total,aggregations.latest.hits.hits._source";
constexpr std::string_view kFileStatFilter = "hits.total,aggregations";

// A request that failed, with how it goes on.
struct RequestFailure {
  Err error;
  Failure failure = Failure::kPermanent;
  int status = 0;
};

RequestFailure FailureOf(const Err& request_error) {
  const int status = es::UnsuccessfulStatusCode(request_error).value_or(0);
  return {request_error, ClassifyStatus(status), status};
}

// The outcome of an event whose request failed: `error` is what the handler reports.
Outcome Failed(Err error, const RequestFailure& failed) {
  const bool retry = failed.failure != Failure::kPermanent;
  return {std::move(error), retry,        !retry, metrics::RetryReasonOf(failed.status),
          failed.failure,   failed.status};
}
Outcome Failed(Err error, const Err& request_error) {
  return Failed(std::move(error), FailureOf(request_error));
}

// Sends a request answered by a single-document result (an upsert, an update by query). Unlike
// a transport failure, an answer that was read but cannot be decoded, or that carries an error,
// would come back the same way every time.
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

// Forces a refresh of `Indices`, so that a following search sees every document written to
// them so far.
struct RefreshRequest final : es::ESRequest {
  std::vector<std::string_view> Indices;

  std::string Body() override { return {}; }
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(es::URL& uri) const override {
    std::string indices;
    for (const std::string_view index : Indices) {
      if (!indices.empty()) indices += ',';
      indices += es::EscapePathSegment(index);
    }
    uri.Path = indices + "/_refresh";
  }
};

es::ESUpsertRequest UpsertRequest(std::string_view index, std::string id, std::string doc) {
  es::ESUpsertRequest request;
  request.Index = std::string(index);
  request.DocType = std::string(kDocType);
  request.ID = std::move(id);
  request.Doc = std::move(doc);
  return request;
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

// What a bulk answer of a file chunk says about its single records.
struct BulkItemReport {
  int rejected = 0;  // refused as invalid (400), or answered without a status: never stored
  int first_rejected_status = 0;
  std::string first_rejected;
  int failed = 0;  // failed in a way that may pass: the chunk must be written again
  int first_failed_status = 0;
  std::string first_failed;
};

std::string DescribeItem(const es::MaybeInternalResponse& item) {
  std::string out;
  if (item.InternalResponse) out = item.InternalResponse->ID + ": ";
  out += item.Error->Type + ": " + item.Error->Reason;
  return out;
}

// Sorts the failed items of a bulk answer. A "Create" of a file whose document exists fails
// with 409 by design: the stored document stays as it is.
void JudgeFileItems(const es::ESBulkResponse& answer, BulkItemReport& report) {
  for (const es::ESResponse& entry : answer.Items) {
    const es::MaybeInternalResponse* item = nullptr;
    if (entry.Create) item = &*entry.Create;
    if (entry.Update) item = &*entry.Update;
    if (item == nullptr || !item->Error) continue;
    const std::int64_t status = item->InternalResponse ? item->InternalResponse->Status : 0;
    if (entry.Create && status == 409) continue;
    if (ClassifyStatus(static_cast<int>(status)) == Failure::kPermanent) {
      // Refused as invalid, or answered in a form that says nothing: the same every time.
      if (report.rejected++ == 0) {
        report.first_rejected = DescribeItem(*item);
        report.first_rejected_status = static_cast<int>(status);
      }
      continue;
    }
    // 429 (Elasticsearch too busy), 5xx (shards unavailable), 403 (index blocked, for example
    // by a full disk), 409 on an update (a concurrent change): may all pass.
    if (report.failed++ == 0) {
      report.first_failed_status = static_cast<int>(status);
      report.first_failed = DescribeItem(*item);
    }
  }
}

// The search for the latest full run of volume `id`: of its summaries from full runs, the one
// with the highest runid.
std::string LatestFullRunQuery(const std::string& id) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("size");
  w.Int(0);
  w.Key("aggs");
  w.StartObject();
  w.Key("latest");
  w.StartObject();
  w.Key("top_hits");
  w.StartObject();
  w.Key("size");
  w.Int(1);
  w.Key("sort");
  w.StartArray();
  w.StartObject();
  w.Key("runid");
  w.StartObject();
  w.Key("order");
  w.String("desc");
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.Key("query");
  w.StartObject();
  w.Key("bool");
  w.StartObject();
  w.Key("filter");
  w.StartArray();
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key("volumeID");
  w.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
  w.EndObject();
  w.EndObject();
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key("is_incremental");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// {"bool":{"should":[{"bool":{"must_not":{"exists":{"field":F}}}},{"term":{F:<value>}}]}}:
// the field is missing, or holds the value.
template <typename WriteValue>
void MissingOrEqual(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* field,
                    WriteValue write_value) {
  w.StartObject();
  w.Key("bool");
  w.StartObject();
  w.Key("should");
  w.StartArray();
  w.StartObject();
  w.Key("bool");
  w.StartObject();
  w.Key("must_not");
  w.StartObject();
  w.Key("exists");
  w.StartObject();
  w.Key("field");
  w.String(field);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key(field);
  write_value(w);
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
}

// The count of volume `id`'s files in the latest full run `full_run_id`: the file documents
// that are not directories, carry no lastfullrunid or that of the run, and are not deleted;
// with the sum of their sizes. Typeless stores count only up to 10000 hits unless asked to
// track them all; the count is the point of this search.
std::string FileStatQuery(const std::string& id, std::uint32_t full_run_id,
                          es::APIDialect dialect) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("size");
  w.Int(0);
  if (dialect == es::APIDialect::kTypeless) {
    w.Key("track_total_hits");
    w.Bool(true);
  }
  w.Key("aggs");
  w.StartObject();
  w.Key("usedsize");
  w.StartObject();
  w.Key("sum");
  w.StartObject();
  w.Key("field");
  w.String("size");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.Key("query");
  w.StartObject();
  w.Key("bool");
  w.StartObject();
  w.Key("filter");
  w.StartArray();
  MissingOrEqual(w, "isDir", [](auto& out) { out.Bool(false); });
  MissingOrEqual(w, "lastfullrunid", [full_run_id](auto& out) { out.Uint(full_run_id); });
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key("volid");
  w.String(id.data(), static_cast<rapidjson::SizeType>(id.size()));
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("must_not");
  w.StartArray();
  w.StartObject();
  w.Key("term");
  w.StartObject();
  w.Key("action");
  w.String(kActionDelete.data(), static_cast<rapidjson::SizeType>(kActionDelete.size()));
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Writes `records` in one bulk request: a "Create" record creates its document and fails for
// that file only when it exists; any other record is merged into the stored document, or
// creates it. A request the store refuses as a whole, as too large (413) or as invalid (400:
// one bad action line, such as an identifier longer than the store takes, fails them all), is
// split in halves, each sent on its own, down to single records; a single record still refused
// is counted as rejected, and the good records around it are written. Item failures land in
// `items`; the flush fails when the request failed, or when items failed in a way that may
// pass.
std::optional<RequestFailure> FlushFileRecords(Aggregator& aggregator,
                                               std::span<const FileJSON* const> records,
                                               BulkItemReport& items) {
  es::ESBulkRequest batch;
  batch.MaxSize = records.size();
  // One request of each kind, refilled for every record, so that their fixed members are not
  // copied again for each one.
  es::ESIndexRequest create;
  create.Index = std::string(kFileInfoIndex);
  create.DocType = std::string(kDocType);
  es::ESUpsertRequest upsert = UpsertRequest(kFileInfoIndex, {}, {});
  for (const FileJSON* file : records) {
    if (file->Action == kActionCreate) {
      create.ID = file->FileID;
      create.Doc.clear();
      EncodeTo(create.Doc, *file);
      batch.Add(create);
    } else {
      upsert.ID = file->FileID;
      upsert.Doc.clear();
      EncodeTo(upsert.Doc, *file);
      batch.Add(upsert);
    }
  }

  es::ExecResult answer = aggregator.client.Exec(batch);
  if (!answer.ok()) {
    RequestFailure failed = FailureOf(*answer.error);
    if (failed.status != 413 && failed.status != 400) return failed;
    if (records.size() == 1) {
      if (items.rejected++ == 0) {
        items.first_rejected_status = failed.status;
        items.first_rejected =
            records.front()->FileID.substr(0, 128) +
            (failed.status == 413
                 ? ": the record is too large for the search store (413)"
                 : ": the search store refused the record (400): " + answer.body.substr(0, 512));
      }
      return std::nullopt;
    }
    clog::LogFields{kModule, kOpVolumeSummary}.Infof(
        "A bulk request of %d file records was refused as a whole by the search store (%d): "
        "sending it in halves",
        records.size(), failed.status);
    const std::size_t half = records.size() / 2;
    if (auto r = FlushFileRecords(aggregator, records.first(half), items)) return r;
    return FlushFileRecords(aggregator, records.subspan(half), items);
  }

  Result<es::ESBulkResponse> decoded = es::DecodeBulkResponse(answer.body);
  if (!decoded) {
    return RequestFailure{ctserr::New(ctserr::ErrUnmarshallingFailed,
                                      "Error unmarshalling the bulk answer of file records",
                                      decoded.error())};
  }
  if (decoded->Error) {
    return RequestFailure{Err::Plain(
        strfmt::Sprintf("The bulk request of file records failed: %+v", *decoded->Error))};
  }
  const int failed_before = items.failed;
  const int rejected_before = items.rejected;
  JudgeFileItems(*decoded, items);
  if (items.failed != failed_before) {
    return RequestFailure{
        Err::WithStatus(
            strfmt::Sprintf("%d file records could not be written for now, first: %d %s",
                            items.failed, items.first_failed_status, items.first_failed),
            items.first_failed_status),
        Failure::kMayPass, items.first_failed_status};
  }
  metrics::BulkDocumentsWritten(records.size() -
                                static_cast<std::size_t>(items.rejected - rejected_before));
  return std::nullopt;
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

}  // namespace

Failure ClassifyStatus(int status) {
  switch (status) {
    case 0:  // no answer: a transport failure or a time-out
    case 429:
      return Failure::kStoreDown;
    case 400:  // invalid request or document
    case 405:  // method not allowed
    case 413:  // too large
    case 414:  // URI too long (a document identifier past the limits)
    case 415:  // unsupported media type
    case 422:  // unprocessable
    case 431:  // headers too large
      return Failure::kPermanent;
    case 401:
    case 403:
    case 404:
      return Failure::kOperator;
    default:
      return status >= 500 ? Failure::kStoreDown : Failure::kMayPass;
  }
}

// The preamble of every handler: decodes the payload with `decode`. A payload that cannot be
// decoded never will be, so the event is skipped: the failure is logged with `text` at `level`
// (error or debug) where the handler stands, and `skip` becomes the permanent ErrESUpdateFailed
// that marks the event done without a write.
template <typename T>
std::optional<T> decodePayload(Result<T> (*decode)(std::string_view), std::string_view payload,
                               const char* text, clog::Level level, Outcome& skip,
                               clog::Loc loc = clog::Loc::current()) {
  Result<T> decoded = decode(payload);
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
      decodePayload(DecodeVolumeInfo, payload, "Error unmarshalling volume summary JSON",
                    clog::Level::kError, skip);
  if (!decoded) return skip;
  volumeInfo volume = std::move(*decoded);
  volume.ID = PrefixVolumeID(volume.ID);
  std::string doc = Encode(volume);

  log.Infof("Processing Volume Summary for Volume: %s, from pool: %s", volume.Name,
            volume.PoolName);
  log.Debug("Sending volume summary to elastic search");
  es::ESUpsertRequest request = UpsertRequest(
      kVolumeSummaryIndex, VolumeRunDocID(volume.ID, volume.ScannerRunID), std::move(doc));
  std::optional<RequestFailure> failed;
  {
    std::lock_guard lock(aggregator.volumeSummaryMu);
    failed = SendDocument(aggregator.client, request);
  }
  if (failed) {
    clog::LogFields{kModule, kOpVolumeSummary, failed->error}.Error(
        "Error upserting volume summary JSON");
    return Failed(ctserr::New(ctserr::ErrESUpdateFailed, "Error upserting volume summary JSON",
                              failed->error),
                  *failed);
  }
  return {};
}

Outcome processFileInfo(const std::shared_ptr<Aggregator>& aggregator, std::string_view payload,
                        MarkDone& done, const SendToDeadLetters& dead_letter) {
  const clog::LogFields log{kModule, kOpVolumeSummary};
  Outcome skip;
  std::optional<fileChunks> decoded = decodePayload(
      DecodeFileChunks, payload, "Error unmarshalling file info JSON", clog::Level::kError, skip);
  if (!decoded) return skip;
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
  if (std::optional<RequestFailure> flushed = FlushFileRecords(*aggregator, records, items)) {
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
      decodePayload(DecodeScannerStatus, payload, "Error unmarshalling status summary JSON",
                    clog::Level::kDebug, skip);
  if (!decoded) return skip;
  ScannerStatus status = std::move(*decoded);
  status.VolumeID = PrefixVolumeID(status.VolumeID);
  std::string id = VolumeRunDocID(status.VolumeID, status.ScannerRunID);
  std::string doc = Encode(status);

  log.Infof("Sending status summary of %s to elastic search", id);
  es::ESUpsertRequest request = UpsertRequest(kStatusSummaryIndex, std::move(id), std::move(doc));
  std::optional<RequestFailure> failed;
  {
    std::lock_guard lock(aggregator->statusSummaryMu);
    failed = SendDocument(aggregator->client, request);
  }
  if (failed) {
    clog::LogFields{kModule, kOpVolumeSummary, failed->error}.Error(
        "Error upserting Status Summary");
    return Failed(
        ctserr::New(ctserr::ErrESUpdateFailed, "Error upserting Status Summary", failed->error),
        *failed);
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
      decodePayload(DecodeVolumeScanStatusUpdate, payload,
                    "Error unmarshalling status summary JSON", clog::Level::kDebug, skip);
  if (!decoded) return skip;
  const VolumeScanStatusUpdate& update = *decoded;
  log.Infof("Updating status summary of scannerrunid %d to elastic search", update.ScannerRunID);

  std::lock_guard lock(aggregator.statusSummaryMu);
  // The script reads endTime, status and description. They are written from the decoded
  // event, never from its raw text: members spelt in another letter case, or repaired bytes,
  // would otherwise reach the script as missing and set null on every running document.
  rapidjson::StringBuffer params;
  {
    rapidjson::Writer<rapidjson::StringBuffer> w(params);
    w.StartObject();
    w.Key("endTime");
    w.Int64(update.EndTime);
    w.Key("status");
    w.String(update.Status.data(), static_cast<rapidjson::SizeType>(update.Status.size()));
    w.Key("description");
    w.String(update.Description.data(),
             static_cast<rapidjson::SizeType>(update.Description.size()));
    w.EndObject();
  }
  Result<std::string> body = es::query::ToBytes(es::query::Query(
      es::query::Bool(es::query::Filter(es::query::Term("agentName", update.AgentName),
                                        es::query::Term("scannerrunid", update.ScannerRunID),
                                        es::query::Terms("status", kStatusRunning, kStatusQueued))),
      es::query::Script(es::script::Lang(es::script::Painless),
                        es::script::Src(std::string(kCloseStatusScript)),
                        es::script::Params(std::string(params.GetString(), params.GetSize())))));
  if (!body) {
    clog::LogFields{kModule, kOpVolumeSummary, body.error()}.Error("Error updating Status Summary");
    return Permanent(
        ctserr::New(ctserr::ErrESUpdateFailed, "Error updating Status Summary", body.error()));
  }

  // An update by query only finds documents that a refresh has made searchable. Without this,
  // a status document upserted a moment ago (a backlog being worked off, a replay) would be
  // passed over and stay "running" for good.
  RefreshRequest refresh;
  refresh.Indices = {kStatusSummaryIndex};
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

Outcome RefreshRecountIndices(Aggregator& aggregator) {
  RefreshRequest refresh;
  refresh.Indices = {kVolumeSummaryIndex, kFileInfoIndex};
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
  es::ESUpsertRequest request = UpsertRequest(
      kVolumeSummaryIndex, VolumeRunDocID(update.ID, update.ScannerRunID), std::move(doc));
  std::optional<RequestFailure> failed;
  {
    std::lock_guard lock(aggregator.volumeSummaryMu);
    failed = SendDocument(aggregator.client, request);
  }
  if (failed) {
    return RecountFailed(ctserr::New(ctserr::ErrESUpdateFailed,
                                     "Error upserting volume summary JSON", failed->error),
                         *failed);
  }
  return {};
}

}  // namespace agg::aggregation::internal
