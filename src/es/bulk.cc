#include "es/bulk.h"

#include "clog/clog.h"
#include "common/format.h"
#include "common/mutex.h"

namespace agg::es {
namespace {

clog::LogFields bulkLog() { return clog::LogFields{"REPORT-AGGREGATOR", "ESHANDLER"}; }

}  // namespace

std::size_t ESBulkRequest::Add(const BulkRequest& request) {
  BulkRequest::TypedLines lines = request.BulkLines();
  MutexLock lock(reqMu);
  bytes_ += lines.text.size();
  Requests.push_back(std::move(lines));
  return Requests.size();
}

std::size_t ESBulkRequest::Size() const {
  MutexLock lock(reqMu);
  return Requests.size();
}

std::string ESBulkRequest::Body() {
  std::vector<BulkRequest::TypedLines> taken;
  std::size_t bytes = 0;
  {
    MutexLock lock(reqMu);
    taken.swap(Requests);
    bytes = bytes_;
    bytes_ = 0;
  }
  std::string body;
  body.reserve(bytes);
  if (Dialect == APIDialect::kTyped) {
    for (const BulkRequest::TypedLines& lines : taken) body += lines.text;
    return body;
  }
  for (const BulkRequest::TypedLines& lines : taken) {
    const std::string_view text = lines.text;
    body += text.substr(0, lines.type_at);
    body += text.substr(lines.type_at + lines.type_size);
  }
  return body;
}

void ESBulkRequest::SetURIPath(URL& uri) const { uri.Path = "_bulk"; }

Result<void> ESBulkRequest::FlushToES() { return FlushToES(ESClient()); }

Result<void> ESBulkRequest::FlushToES(ElasticSearch& client) {
  const clog::LogFields log = bulkLog();
  ExecResult answer = client.Exec(*this);
  if (!answer.ok()) {
    log.Errorf("***Reporting-Aggregator***: Error reading response from elastic search : %s ",
               *answer.error);
    return *answer.error;
  }
  log.Debugf("***Reporting-Aggregator-Upsert-Response***: %s", answer.body);

  Result<ESBulkResponse> decoded = DecodeBulkResponse(answer.body);
  if (!decoded) {
    log.Errorf("***Reporting-Aggregator***: Error unmarshalling response from elastic search : %s ",
               decoded.error());
    return decoded.error();
  }
  if (decoded->Error) {
    log.Errorf("***Reporting-Aggregator***: ES Bulk Send Failed  : %+v ", *decoded->Error);
    return Err::Plain(
        strfmt::Sprintf("***Reporting-Aggregator***: ES Send Failed  : %+v ", *decoded->Error));
  }
  if (!ResponseProcessor) {
    return Err::Plain("***Reporting-Aggregator***: bulk batch has no response processor");
  }
  if (Result<void> processed = ResponseProcessor(*decoded);
      !processed && !processed.error().String().empty()) {
    log.Errorf("***Reporting-Aggregator***: Error processing bulk response : %s ",
               processed.error());
    return processed.error();
  }
  log.Debugf("***Reporting-Aggregator***: Bulk Upserted %d items succsfully",
             decoded->Items.size());
  return Ok();
}

void ESBulkRequest::Loop(std::stop_token stop) { Loop(std::move(stop), ESClient()); }

void ESBulkRequest::Loop(std::stop_token stop, ElasticSearch& client) {
  if (FlushInterval <= std::chrono::milliseconds::zero()) {
    // A ticker without a period would spin a core for good.
    bulkLog().Errorf(
        "***Reporting-Aggregator***: bulk flush loop needs a positive interval, got %v ",
        FlushInterval);
    return;
  }
  Mutex mu;
  CondVar cv;
  auto next = std::chrono::steady_clock::now() + FlushInterval;
  while (true) {
    {
      MutexLock lock(mu);
      cv.WaitUntil(mu, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (Size() > 0) {
      if (Result<void> flushed = FlushToES(client); !flushed) {
        bulkLog().Errorf(
            "***Reporting-Aggregator***: Error sending bulk request to elastic search : %s ",
            flushed.error());
      }
    }
    // A ticker keeping at most one pending tick: ticks missed during a long flush are dropped.
    next += FlushInterval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

}  // namespace agg::es
