/*
 * Writes a request's bulk lines and turns HTTP statuses into reason phrases and errors, and back.
 * BulkLines collects a kind's typed lines through its AppendBulkLines, and Bulk cuts out the
 * recorded "_type" span when the request's Dialect is typeless. UnsuccessfulStatusCodeError puts a
 * status code into an Err, and UnsuccessfulStatusCode reads it back out, also seeing through an
 * ErrESInitFailed whose one cause is a 401 or 403.
 */
#include "es/request.h"

#include <utility>

#include "common/format.h"
#include "ctserr/error.h"

namespace agg::es {

// Starts from an empty TypedLines, so type_at counts from the start of this request's own lines
// rather than from a batch body.
BulkRequest::TypedLines BulkRequest::BulkLines() const {
  TypedLines lines;
  AppendBulkLines(lines);
  return lines;
}

std::string BulkRequest::Bulk() const {
  TypedLines lines = BulkLines();
  // For {"create":{"_index":"a","_type":"t","_id":"1"}} the span starts at the comma after "a" and
  // is 12 bytes long, so erasing it leaves {"create":{"_index":"a","_id":"1"}}. A kind without an
  // action line leaves both fields 0, and nothing is erased.
  if (Dialect == APIDialect::kTypeless) lines.text.erase(lines.type_at, lines.type_size);
  return std::move(lines.text);
}

// Every branch returns a string literal, so the view never dangles. A code not listed, such as
// 306, 0 or 599, gets an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// For 404 the text is "Request to elastic search failed with status: Not Found and code: 404 ". An
// unlisted code leaves a double space where the phrase would be.
Err UnsuccessfulStatusCodeError(int code) {
  return Err::WithStatus(
      strfmt::Sprintf("Request to elastic search failed with status: %s and code: %d ",
                      StatusText(code), code),
      code);
}

std::optional<int> UnsuccessfulStatusCode(const Err& err) {
  // A request that was never sent because the host probe met a refusal of the credentials is
  // that refusal: the same status, so that it is classed and retried as one.
  if (err.IsCoded() && err.Code() == ctserr::ErrESInitFailed && err.Causes().size() == 1) {
    const Err& cause = err.Causes()[0];
    // Only a plain, uncoded cause with status 401 or 403 is passed through. Any other cause falls
    // to the next check, which returns nullopt because err itself is coded.
    if (!cause.IsCoded() && (cause.Status() == 401 || cause.Status() == 403)) return cause.Status();
  }
  // Coded errors, and plain errors whose Status() is 0, carry no status to report.
  if (err.IsCoded() || err.Status() == 0) return std::nullopt;
  return err.Status();
}

}  // namespace agg::es
