#pragma once

// A bulk batch: collects the bulk lines of many small writes and sends them to Elasticsearch as
// one newline-delimited request, handing the decoded answer to a processor chosen by its
// creator.
//
// Add, Body and the size check of Loop may run on several threads at once while a flush is in
// flight: each flush sends exactly the lines present when its body was taken; lines added later
// wait for the next flush. Setting ResponseProcessor and FlushInterval is not synchronised: do
// it before sharing the batch.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "es/client.h"
#include "es/request.h"
#include "es/response.h"

namespace agg::es {

class ESBulkRequest final : public ESRequest {
 public:
  ESBulkRequest() = default;
  ESBulkRequest(const ESBulkRequest&) = delete;
  ESBulkRequest& operator=(const ESBulkRequest&) = delete;

  // Judges a decoded bulk answer, typically item by item. An error with a non-empty text fails
  // the flush. REQUIRES: set before the first flush.
  std::function<Result<void>(const ESBulkResponse&)> ResponseProcessor;
  // Period of Loop. REQUIRES: greater than zero when Loop runs.
  std::chrono::milliseconds FlushInterval{0};
  // The number of requests the creator means to add. Advisory: nothing limits or flushes by it.
  std::size_t MaxSize = 0;

  // Appends the request's bulk lines; returns the number of requests now in the batch. The
  // lines are kept in the typed form and written in the batch's Dialect when it is sent, so
  // that they always match the store the batch goes to.
  std::size_t Add(const BulkRequest& request);
  // The number of requests waiting in the batch.
  std::size_t Size() const;

  // es::ESRequest. Body takes every line out of the batch (which is empty afterwards) and
  // returns them run together, in the batch's Dialect; an empty batch gives "".
  std::string Body() override;
  std::string_view Method() const override { return "POST"; }
  void SetURIPath(URL& uri) const override;

  // Sends the batch as one bulk request through `client` (ESClient() by default), decodes the
  // answer and hands it to ResponseProcessor. Fails with the request's error (the lines stay
  // in the batch when no host was healthy, as nothing was sent; otherwise they are gone), a
  // decoding error, the answer's top-level "error" (the processor is not called then), or the
  // processor's error. Sends even when the batch is empty. Blocks for up to the request
  // time-out.
  Result<void> FlushToES();
  Result<void> FlushToES(ElasticSearch& client);

  // Every FlushInterval, flushes the batch when it holds at least one request; ticks that fall
  // due during a flush are dropped. Runs until `stop` is requested; returns at once, with an
  // error entry, when FlushInterval is not positive.
  void Loop(std::stop_token stop);
  void Loop(std::stop_token stop, ElasticSearch& client);

 private:
  // Where an action line's "_type" member sits in text_ (its leading comma included).
  struct TypeMember {
    std::size_t at = 0;
    std::size_t size = 0;
  };

  mutable Mutex reqMu;
  // The lines of every request added, run together in the typed form: the body as it goes to a
  // typed store, built as they are added so that sending it copies nothing.
  std::string text_ GUARDED_BY(reqMu);
  std::vector<TypeMember> types_ GUARDED_BY(reqMu);  // one per request, in order
};

}  // namespace agg::es
