#pragma once

// How a failed event or request of the aggregation goes on: the failure classes, the outcome
// a handler reports for one event, and the classing of a request's failure by the search
// store's answer. Plain values and pure functions, safe from any thread.

#include <optional>
#include <utility>

#include "ctserr/result.h"
#include "metrics/metrics.h"

namespace agg::aggregation::internal {

// How a failure goes on.
enum class Failure {
  // Would fail the same way on every attempt: the payload cannot be decoded, or the store
  // answered that the request is invalid or cannot be taken (400, 405, 413, 414, 415, 422,
  // 431), or answered in a form that cannot be read (a body that does not decode, a 2xx answer
  // that carries an error, a bulk item without a status). The event goes to the dead letters.
  kPermanent,
  // The store is away or overloaded (no answer, a time-out, 429, 5xx): retried for as long as
  // that lasts, however long.
  kStoreDown,
  // A refusal an operator mends (401 or 403: credentials, rights, an index blocked by a full
  // disk; 404: an index or path missing): retried for as long as it lasts.
  kOperator,
  // Anything else (409 on an update, another status, an exception): retried, and sent to the
  // dead letters once it has lasted RetryPolicy::dead_letter_after.
  kMayPass,
};

// What became of one event (or one recount).
struct Outcome {
  // None: processed.
  std::optional<Err> error;
  // With an error: whether the failure may pass, so that the event must be tried again rather
  // than sent to the dead letters.
  bool retry = false;
  // Without retry: the search store refused the event (rather than its payload being
  // undecodable).
  bool refused = false;
  // With retry: what failed, for the metrics.
  metrics::RetryReason reason = metrics::RetryReason::kOther;
  // With an error: how it goes on (kPermanent exactly when !retry).
  Failure failure = Failure::kPermanent;
  // With an error: the search store's HTTP status, 0 when none.
  int status = 0;
};

// The outcome of a failure that will repeat whatever happens.
inline Outcome Permanent(Err error) { return {std::move(error), false}; }

// How a failed request to the search store goes on, by its HTTP status (0: no answer was read,
// a transport failure or time-out). A status-less failure of a request that was answered (an
// answer that cannot be decoded) is kPermanent: callers tell it apart themselves.
Failure ClassifyStatus(int status);

// A request to the search store that failed: the error, how it goes on, and the store's HTTP
// status (0 when none).
struct RequestFailure {
  Err error;
  Failure failure = Failure::kPermanent;
  int status = 0;
};

// The failure of a request whose answer was not a success (`request_error` as the client
// returns it), classed by its HTTP status.
RequestFailure FailureOf(const Err& request_error);

// The outcome of an event whose request failed: `error` is what the handler reports; it is
// retried unless the failure is kPermanent, and then counts as refused by the store.
Outcome Failed(Err error, const RequestFailure& failed);
Outcome Failed(Err error, const Err& request_error);

}  // namespace agg::aggregation::internal
