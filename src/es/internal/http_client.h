#pragma once

// The HTTP transport of the Elasticsearch client, on libcurl.
//
// One HttpClient per process (inside ElasticSearch). It keeps a pool of curl easy handles; a
// request borrows one for the length of its exchange, so a handle is only ever used by one
// thread at a time, and gives it back with its open keep-alive connection for the next request.
// All methods are safe to call from any thread. REQUIRES: curl_global_init has run.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "ctserr/result.h"
#include "czk/tls_material.h"
#include "es/credentials.h"

namespace agg::es::internal {

// Bytes reserved behind an answer's body when its length is announced: the answer check's parser
// reads up to this far past the text's end (es/response.cc holds it to that).
inline constexpr std::size_t kAnswerPadding = 64;

struct CurlEasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlPtr = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlSlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

struct Exchange;

struct TransportSettings {
  // Overall limit of one exchange, from sending the request until the answer is read.
  std::chrono::milliseconds timeout{300'000};
  // Present for HTTPS: reads the only trusted roots, the client certificate chain and key, and
  // the protocol range, once for every new connection, so that certificate files replaced on
  // disk are used from the next connection on; a kept-alive connection goes on with the material
  // it was opened with. When it fails, that connection is not opened (the exchange is
  // kSendFailed with its error) and the next connection calls it again. Called from any thread
  // that sends a request, possibly several at once. Absent for plain HTTP.
  std::function<Result<czk::TLSConfig>()> tls;
  // Present when the store wants credentials: their Authorization header goes with every
  // request, read from the source before each one (so a rotated file is used from the next
  // request on). When it fails, nothing is sent (the exchange is kBuildFailed with its error).
  // An error text, and the body of an answer outside 2xx, never show the secret: any
  // occurrence is masked.
  std::shared_ptr<CredentialSource> credentials;
  // For tests: when set, Do returns its answer and curl is never used.
  std::function<Exchange(std::string_view method, const std::string& url,
                         std::string_view content_type, std::string_view body)>
      transport;
};

// What came of one exchange.
struct Exchange {
  enum class Outcome {
    kAnswered,     // a whole answer was read: `status` and `body` hold it
    kBuildFailed,  // the request could not be formed (bad URL, out of memory)
    kSendFailed,   // no answer: connection, TLS or time-out failure before a status arrived
    kReadFailed,   // a status arrived but the body could not be read whole; `body` holds the part
  };
  Outcome outcome = Outcome::kBuildFailed;
  int status = 0;
  std::string body;
  std::optional<Err> error;
};

// The TLS set-up of one exchange; defined in http_client.cc.
struct ExchangeTLS;

class HttpClient {
 public:
  explicit HttpClient(TransportSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one HTTP/1.1 request and reads the whole answer, blocking for up to the time-out.
  // `content_type` empty sends no Content-Type header; an empty `body` sends no body. A "HEAD"
  // answer has an empty body. Both texts must stay valid until the call returns.
  Exchange Do(std::string_view method, const std::string& url, std::string_view content_type,
              std::string_view body);

  // Closes the idle keep-alive connections; the next requests open new ones (with the TLS
  // material as it is then). Exchanges under way keep their connections.
  void CloseIdleConnections();

  // Connections opened so far: a healthy keep-alive connection is reused, not reopened.
  std::uint64_t connections_opened() const {
    return connections_opened_.load(std::memory_order_relaxed);
  }

 private:
  CurlPtr Acquire();
  void Release(CurlPtr handle);
  // Do's exchange with `headers` as the request's header list.
  Exchange Perform(std::string_view method, const std::string& url, curl_slist* headers,
                   std::string_view body);
  // The shared header list for `content_type`, or null for an unknown one.
  curl_slist* HeadersFor(std::string_view content_type) const;
  bool Configure(CURL* h, std::string_view method, const std::string& url, curl_slist* headers,
                 std::string_view body, void* answer, char* error_buffer, ExchangeTLS* tls);

  const TransportSettings settings_;
  // Header lists are built once and only read by transfers, which libcurl allows to share.
  CurlSlistPtr headers_none_;
  CurlSlistPtr headers_json_;
  CurlSlistPtr headers_ndjson_;

  Mutex idle_mu_;
  std::vector<CurlPtr> idle_ GUARDED_BY(idle_mu_);  // most recently used last
  std::atomic<std::uint64_t> connections_opened_{0};
};

}  // namespace agg::es::internal
