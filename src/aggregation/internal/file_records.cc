#include "aggregation/internal/file_records.h"

#include <cstdint>

#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "es/bulk.h"
#include "es/requests.h"
#include "es/response.h"
#include "metrics/metrics.h"

namespace agg::aggregation::internal {
namespace {

constexpr std::string_view kModule = "AGGREST";
constexpr std::string_view kOpVolumeSummary = "PROCESSVOLSUM";

// "<id>: <type>: <reason>" of a failed bulk item, for the log and the dead letter.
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

}  // namespace

std::optional<RequestFailure> FlushFileRecords(es::ElasticSearch& client,
                                               std::span<const FileJSON* const> records,
                                               BulkItemReport& items) {
  es::ESBulkRequest batch;
  batch.MaxSize = records.size();
  // One request of each kind, refilled for every record, so that their fixed members are not
  // copied again for each one.
  es::ESIndexRequest create;
  create.Index = std::string(kFileInfoIndex);
  create.DocType = std::string(kDocType);
  es::ESUpsertRequest upsert;
  upsert.Index = std::string(kFileInfoIndex);
  upsert.DocType = std::string(kDocType);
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

  es::ExecResult answer = client.Exec(batch);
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
    if (auto r = FlushFileRecords(client, records.first(half), items)) return r;
    return FlushFileRecords(client, records.subspan(half), items);
  }

  // The usual answer, every record written, is told at a glance; any other is decoded and its
  // items judged one by one.
  if (es::IsCleanBulkAnswer(answer.body, records.size())) {
    metrics::BulkDocumentsWritten(records.size());
    return std::nullopt;
  }
  Result<es::ESBulkResponse> decoded =
      es::DecodeBulkResponseInPlace(answer.body, es::BulkItems::kNamesOfFailures);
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

}  // namespace agg::aggregation::internal
