#pragma once

// An in-memory stand-in for the search store, answering exactly the requests the service
// sends, in the typeless wire dialect (it introduces itself as 7.10.2): the probe (HEAD /) and
// version (GET /), index existence and creation, single upserts with doc_as_upsert, single
// index/create, bulk create/update/index/delete, refresh of one or more indices, the two
// searches of the recount (top_hits of the latest full run; hit count and a sum) and the
// update by query that closes status documents with a painless script of assignments.
// Anything else is answered 400, so that a new kind of request is noticed.
//
// Visibility follows the store: reads and writes by id see the live documents at once, while
// searches and updates by query see only what the last refresh of the index made searchable
// (an update by query skips, as a version conflict, a document changed since then). Limits the
// service meets are kept: an id longer than 512 bytes is refused (the whole request when it is
// in a bulk), and a value outside the signed 32-bit range in a field the file index maps as
// "integer" refuses that document (mapper_parsing_exception).
//
// Deterministic and single-threaded: no clock, no randomness of its own, no locks. The
// simulation decides faults through the hook. Not safe for concurrent use.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "es/internal/http_client.h"

namespace agg::sim {

// What a request asks for, as the store reads it.
enum class RequestKind {
  kProbe,          // HEAD /
  kVersion,        // GET /
  kIndexExists,    // HEAD /<index>
  kIndexCreate,    // PUT /<index>
  kUpsert,         // POST /<index>/_update/<id>
  kIndexDoc,       // PUT|POST /<index>/_doc/<id> (op_type=create: create only)
  kBulk,           // POST /_bulk
  kSearch,         // POST|GET /<index>/_search
  kUpdateByQuery,  // POST /<index>/_update_by_query
  kRefresh,        // POST|GET /<index>[,<index>...]/_refresh
  kUnknown,        // anything else: answered 400
};
std::string_view KindName(RequestKind kind);

// One request as the fault hook sees it.
struct Request {
  RequestKind kind = RequestKind::kUnknown;
  std::string method;
  std::string path;                          // decoded, without the leading "/"
  std::map<std::string, std::string> query;  // decoded query parameters
  std::string body;
  std::vector<std::string> indices;  // the index (or indices, for a refresh) named in the path
  std::string id;                    // the document id named in the path, if any
  std::size_t bulk_items = 0;        // actions in a bulk body
};

// What the hook decides for one request.
struct Fault {
  enum class Kind {
    kNone,        // answered normally
    kStatus,      // answered `status` with an error body as Elasticsearch writes it
    kSendFailed,  // no answer at all (connection refused, reset or timed out)
    kBulkItems,   // a bulk whose items in `items` fail with their status; the others are done
  };
  Kind kind = Kind::kNone;
  int status = 0;
  // kStatus and kSendFailed: the request is carried out first and only its answer is replaced
  // (an answer lost after the store did the work).
  bool applied = false;
  // kBulkItems: item index (from 0, in body order) -> the status it fails with.
  std::map<std::size_t, int> items;

  static Fault None() { return {}; }
  static Fault Status(int code, bool applied = false) { return {Kind::kStatus, code, applied, {}}; }
  static Fault SendFailed(bool applied = false) { return {Kind::kSendFailed, 0, applied, {}}; }
  static Fault BulkItems(std::map<std::size_t, int> items) {
    return {Kind::kBulkItems, 0, false, std::move(items)};
  }
};

class FakeStore {
 public:
  FakeStore();
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  // Answers one exchange of the client's transport (see ElasticSearch::Options::transport).
  es::internal::Exchange Handle(std::string_view method, const std::string& url,
                                std::string_view content_type, std::string_view body);

  // Decides the fault of every following request; empty: none.
  void SetFaultHook(std::function<Fault(const Request&)> hook) { fault_hook_ = std::move(hook); }

  // Makes every index's live documents searchable, as the store's periodic refresh does.
  void Refresh();

  // Observers. Documents are canonical JSON (see json_util.h), by id.
  std::map<std::string, std::string> Documents(std::string_view index) const;
  // What a search of `index` would see now.
  std::map<std::string, std::string> SearchableDocuments(std::string_view index) const;
  std::set<std::string> Indices() const;
  // Requests received, by kind (faulted ones included).
  std::uint64_t Count(RequestKind kind) const;
  // Refreshes of `index`, by request or by Refresh().
  std::uint64_t Refreshes(std::string_view index) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::function<Fault(const Request&)> fault_hook_;
};

// The store's answer when it refuses a request with `status`: an Elasticsearch error body
// (empty for 413 and 414, which come from the HTTP layer without one).
std::string ErrorBody(int status, std::string_view reason = {});

}  // namespace agg::sim
