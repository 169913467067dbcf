#pragma once

// The two request interfaces every Elasticsearch request kind implements, and the error an
// answer outside 200..299 turns into.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ctserr/result.h"
#include "es/dialect.h"
#include "es/url.h"

namespace agg::es {

// One request to Elasticsearch: its method, its path and query, its body. Kinds are plain
// values owned by the caller; they keep no reference to the client. Not thread-safe unless the
// kind says so (ESBulkRequest is).
class ESRequest {
 public:
  virtual ~ESRequest() = default;

  // The wire dialect the path, body and bulk lines are written in. The client sets it to the
  // store's dialect before it asks for any of them; the typed default is what Elasticsearch 6
  // expects.
  APIDialect Dialect = APIDialect::kTyped;

  // The request body, empty for kinds without one. Asked once per send: a bulk batch hands
  // its lines out and is empty afterwards.
  virtual std::string Body() = 0;
  // "GET", "HEAD", "POST", "PUT" or "DELETE".
  virtual std::string_view Method() const = 0;
  // Writes the request's escaped relative path into uri.Path and its form-encoded query
  // parameters, if any, into uri.RawQuery (which is empty on entry). Never blocks.
  virtual void SetURIPath(URL& uri) const = 0;

 protected:
  // Kinds are copyable values; copying through the interface would slice them.
  ESRequest() = default;
  ESRequest(const ESRequest&) = default;
  ESRequest& operator=(const ESRequest&) = default;
};

// A request that can also be written as lines of a bulk body.
class BulkRequest : public ESRequest {
 public:
  // The request's lines in the typed form, and where the action line's "_type" member sits
  // (its leading comma included), so that a batch can drop it when it is sent to a typeless
  // store.
  struct TypedLines {
    std::string text;
    std::size_t type_at = 0;
    std::size_t type_size = 0;
  };

  // The request's lines for a bulk body in its Dialect, each ending in a line feed: an action
  // line and, for "create" and "update", one source line. The typeless action line is the typed
  // one without its "_type" member.
  std::string Bulk() const;
  // The typed lines on their own.
  TypedLines BulkLines() const;
  // Appends the typed lines to `lines.text`, whatever it holds already, and sets where their
  // "_type" member sits in it: a batch writes each request straight into its body.
  virtual void AppendBulkLines(TypedLines& lines) const = 0;

 protected:
  BulkRequest() = default;
  BulkRequest(const BulkRequest&) = default;
  BulkRequest& operator=(const BulkRequest&) = default;
};

// The standard reason phrase of an HTTP status code ("Not Found"), or "" when it has none.
std::string_view StatusText(int code);

// The error for an answer with a status outside 200..299. Its text is
// "Request to elastic search failed with status: <reason phrase> and code: <code> " (ending in a
// space); Err::Status() holds the code.
Err UnsuccessfulStatusCodeError(int code);

// The status code when `err` was made by UnsuccessfulStatusCodeError (or by WithStatus), or when
// it is an ErrESInitFailed error caused by a refusal of the credentials (401 or 403: a failed host
// probe, see ElasticSearch::SetESURIHost), else nullopt.
std::optional<int> UnsuccessfulStatusCode(const Err& err);

}  // namespace agg::es
