#include "es/bulk.h"

#include <algorithm>
#include <cstring>

#include "clog/clog.h"
#include "common/format.h"
#include "common/mutex.h"

namespace agg::es {
namespace {

// The most requests, and bytes, a batch makes room for before they are added. The room is
// guessed from the first request's size, so an unusually long first record must not make every
// worker hold tens of megabytes: past 4 MiB (a chunk of a thousand records of 4 KiB) the body
// grows as it fills.
constexpr std::size_t kMaxExpected = 100000;
constexpr std::size_t kMaxReserve = 4u << 20;

clog::LogFields bulkLog() { return clog::LogFields{"REPORT-AGGREGATOR", "ESHANDLER"}; }

}  // namespace

std::size_t ESBulkRequest::Add(const BulkRequest& request) {
  MutexLock lock(reqMu);
  // The request writes its lines straight into the body, which it borrows for the purpose.
  BulkRequest::TypedLines lines;
  lines.text.swap(text_);
  const std::size_t start = lines.text.size();
  request.AppendBulkLines(lines);
  text_.swap(lines.text);
  if (types_.empty() && MaxSize > 1) {
    // The body grows by the lines of each request: room for about MaxSize of them from the
    // start spares the copies of growing it step by step (within reason: MaxSize is advisory).
    const std::size_t expected = std::min(MaxSize, kMaxExpected);
    text_.reserve(std::min((text_.size() - start) * expected * 9 / 8, kMaxReserve));
    types_.reserve(expected);
  }
  types_.push_back({lines.type_at, lines.type_size});
  return types_.size();
}

std::size_t ESBulkRequest::Size() const {
  MutexLock lock(reqMu);
  return types_.size();
}

std::string ESBulkRequest::Body() {
  std::string body;
  std::vector<TypeMember> types;
  {
    MutexLock lock(reqMu);
    body.swap(text_);
    types.swap(types_);
  }
  if (Dialect == APIDialect::kTyped) return body;
  // Drops each action line's "_type" member where the text lies, front to back: every byte
  // moves at most once and the body needs no second buffer.
  char* const data = body.data();
  std::size_t to = 0;
  std::size_t from = 0;
  for (const TypeMember& type : types) {
    const std::size_t kept = type.at - from;
    if (to != from) std::memmove(data + to, data + from, kept);
    to += kept;
    from = type.at + type.size;
  }
  if (to != from) std::memmove(data + to, data + from, body.size() - from);
  body.resize(to + (body.size() - from));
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

  Result<ESBulkResponse> decoded = DecodeBulkResponseInPlace(answer.body);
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
