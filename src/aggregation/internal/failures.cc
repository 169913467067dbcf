#include "aggregation/internal/failures.h"

#include "es/request.h"

namespace agg::aggregation::internal {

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

RequestFailure FailureOf(const Err& request_error) {
  const int status = es::UnsuccessfulStatusCode(request_error).value_or(0);
  return {request_error, ClassifyStatus(status), status};
}

Outcome Failed(Err error, const RequestFailure& failed) {
  const bool retry = failed.failure != Failure::kPermanent;
  return {std::move(error), retry,        !retry, metrics::RetryReasonOf(failed.status),
          failed.failure,   failed.status};
}

Outcome Failed(Err error, const Err& request_error) {
  return Failed(std::move(error), FailureOf(request_error));
}

}  // namespace agg::aggregation::internal
