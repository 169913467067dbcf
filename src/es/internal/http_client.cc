#include "es/internal/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <new>
#include <optional>

#include "common/format.h"

namespace agg::es::internal {

// Where the material of a connection opened during one exchange comes from, and why it could
// not be read, if it could not.
struct ExchangeTLS {
  const std::function<Result<czk::TLSConfig>()>* source = nullptr;
  std::optional<Err> error;
};

namespace {

// Idle handles beyond this are closed: each holds at most one idle connection, and more
// requests than this never run at once in the service.
constexpr std::size_t kMaxIdleHandles = 32;

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kNDJSON = "application/x-ndjson";

// Where an answer's body goes, and the transfer it comes by.
struct AnswerSink {
  std::string* out;
  CURL* handle;
};

// The most an answer's announced length reserves at once. A longer answer (or a peer that
// announces more than it sends) grows the buffer as it arrives.
constexpr curl_off_t kMaxAnswerReserve = curl_off_t{16} << 20;

size_t appendBody(char* data, size_t size, size_t count, void* userp) {
  auto& sink = *static_cast<AnswerSink*>(userp);
  try {
    if (sink.out->empty()) {
      // The whole answer in one allocation, with room behind it for the answer check's parser
      // (es/response.cc), instead of a string grown by doubling: a bulk answer is some hundreds
      // of KiB, and each doubling copies what came before.
      curl_off_t length = -1;
      if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0 && length <= kMaxAnswerReserve) {
        sink.out->reserve(static_cast<std::size_t>(length) + kAnswerPadding);
      }
    }
    sink.out->append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;  // aborts the transfer; reported as a read failure
  }
  return size * count;
}

// Installs the TLS material on a new connection's context: exactly the configured roots as the
// trust store (not the system's), the client chain and key, and the protocol range. The
// context takes its own references, so the material may go once this returns.
CURLcode useTLS(const czk::TLSConfig& tls, SSL_CTX* ctx) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  for (const auto& root : tls.roots) {
    if (X509_STORE_add_cert(store, root.get()) != 1) {
      X509_STORE_free(store);
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns the store from here
  if (tls.chain.empty() || !tls.key) return CURLE_SSL_CERTPROBLEM;
  if (SSL_CTX_use_certificate(ctx, tls.chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
  for (std::size_t i = 1; i < tls.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, tls.chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (SSL_CTX_use_PrivateKey(ctx, tls.key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  if (SSL_CTX_check_private_key(ctx) != 1) return CURLE_SSL_CERTPROBLEM;
  if (SSL_CTX_set_min_proto_version(ctx, tls.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, tls.max_version) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  return CURLE_OK;
}

// libcurl calls this for every new connection only, before its handshake: the certificate
// files are read here, so a connection opened after they were replaced uses the new ones.
CURLcode installTLS(CURL*, void* ssl_ctx, void* userp) {
  auto& tls = *static_cast<ExchangeTLS*>(userp);
  try {
    Result<czk::TLSConfig> material = (*tls.source)();
    if (!material) {
      tls.error = material.error();
      return CURLE_SSL_CERTPROBLEM;
    }
    return useTLS(*material, static_cast<SSL_CTX*>(ssl_ctx));
  } catch (const std::bad_alloc&) {
    return CURLE_OUT_OF_MEMORY;  // never let an exception cross libcurl
  }
}

CurlSlistPtr headerList(std::string_view content_type) {
  // libcurl adds "Accept: */*" and, for larger bodies, "Expect: 100-continue" (an extra round
  // trip); empty values remove them so that only the content type is set.
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  if (list == nullptr) return nullptr;
  CurlSlistPtr owned(list);
  if (curl_slist_append(list, "Expect:") == nullptr) return nullptr;
  if (!content_type.empty()) {
    const std::string line = "Content-Type: " + std::string(content_type);
    if (curl_slist_append(list, line.c_str()) == nullptr) return nullptr;
  }
  return owned;
}

std::string describe(std::string_view method, const std::string& url, CURLcode code,
                     const char* error_buffer) {
  const std::string_view detail =
      error_buffer[0] != '\0' ? std::string_view(error_buffer) : curl_easy_strerror(code);
  return strfmt::Sprintf("%s %q: %s", method, url, detail);
}

}  // namespace

HttpClient::HttpClient(TransportSettings settings)
    : settings_(std::move(settings)),
      headers_none_(headerList("")),
      headers_json_(headerList(kJSON)),
      headers_ndjson_(headerList(kNDJSON)) {}

HttpClient::~HttpClient() = default;

CurlPtr HttpClient::Acquire() {
  {
    MutexLock lock(idle_mu_);
    if (!idle_.empty()) {
      CurlPtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return CurlPtr(curl_easy_init());
}

void HttpClient::CloseIdleConnections() {
  std::vector<CurlPtr> idle;
  {
    MutexLock lock(idle_mu_);
    idle.swap(idle_);
  }
  // The handles, and with them their connections, are closed here, outside the lock.
}

void HttpClient::Release(CurlPtr handle) {
  // Clears every option of the finished request, so that nothing points at its buffers any
  // more, but keeps the handle's open connections.
  curl_easy_reset(handle.get());
  MutexLock lock(idle_mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
  // Otherwise the handle (and its connection) is closed as it goes out of scope, under the
  // lock; closing an idle connection does not wait on the network.
}

curl_slist* HttpClient::HeadersFor(std::string_view content_type) const {
  if (content_type.empty()) return headers_none_.get();
  if (content_type == kJSON) return headers_json_.get();
  if (content_type == kNDJSON) return headers_ndjson_.get();
  return nullptr;
}

bool HttpClient::Configure(CURL* h, std::string_view method, const std::string& url,
                           curl_slist* headers, std::string_view body, void* answer,
                           char* error_buffer, ExchangeTLS* tls) {
  if (headers == nullptr) return false;

  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // The path is escaped segment by segment already; dot segments must not be squashed.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_WRITEFUNCTION, &appendBody);
  set(CURLOPT_WRITEDATA, answer);  // an AnswerSink

  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "DELETE" && body.empty()) {
    set(CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // With a body, or a POST/PUT without one (sent with Content-Length: 0).
    set(CURLOPT_POSTFIELDS, body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  if (settings_.tls) {
    set(CURLOPT_PROXY, "");  // never through a proxy: the peer must be the server itself
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                                static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // No CA file or directory: the trust store is installed from memory by installTLS.
    set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &installTLS);
    set(CURLOPT_SSL_CTX_DATA, tls);
    // No session resumption: a resumed session carries the identity of the certificate it was
    // first made with, so a new connection after a rotation would not present the new one.
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  return ok;
}

Exchange HttpClient::Do(std::string_view method, const std::string& url,
                        std::string_view content_type, std::string_view body) {
  if (settings_.transport) return settings_.transport(method, url, content_type, body);
  Exchange ex;
  curl_slist* headers = HeadersFor(content_type);
  // The credentials' header list belongs to this request alone: the secret may change between
  // requests.
  CurlSlistPtr own_headers;
  std::shared_ptr<const Secret> secret;
  if (settings_.credentials) {
    Result<std::shared_ptr<const Secret>> current = settings_.credentials->Current();
    if (!current) {
      ex.error = Err::Plain(strfmt::Sprintf("%s %q: cannot read the search store credentials: %s",
                                            method, url, current.error().String()));
      return ex;
    }
    secret = std::move(current).value();
    own_headers = headerList(content_type);
    if (!own_headers || curl_slist_append(own_headers.get(), secret->header.c_str()) == nullptr) {
      ex.error = Err::Plain(strfmt::Sprintf("%s %q: cannot set up the request", method, url));
      return ex;
    }
    headers = own_headers.get();
  }
  ex = Perform(method, url, headers, body);
  if (secret) {
    // Nothing sent carries the secret in a text, but an answer or a server's message might echo
    // it (a misconfigured proxy): an error's text is masked, and so is a refusal's body.
    if (ex.error) {
      std::string text = ex.error->String();
      secret->Mask(text);
      ex.error = Err::Plain(std::move(text));
    }
    if (ex.status < 200 || ex.status > 299) secret->Mask(ex.body);
  }
  return ex;
}

Exchange HttpClient::Perform(std::string_view method, const std::string& url, curl_slist* headers,
                             std::string_view body) {
  Exchange ex;
  CurlPtr handle = Acquire();
  if (!handle) {
    ex.error = Err::Plain(strfmt::Sprintf("%s %q: cannot create a transfer handle", method, url));
    return ex;
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  ExchangeTLS tls{&settings_.tls, std::nullopt};
  AnswerSink sink{&ex.body, handle.get()};
  if (!Configure(handle.get(), method, url, headers, body, &sink, error_buffer, &tls)) {
    ex.error = Err::Plain(strfmt::Sprintf("%s %q: cannot set up the request", method, url));
    Release(std::move(handle));
    return ex;
  }
  const CURLcode code = curl_easy_perform(handle.get());

  long connects = 0;
  if (curl_easy_getinfo(handle.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
      connects > 0) {
    connections_opened_.fetch_add(static_cast<std::uint64_t>(connects), std::memory_order_relaxed);
  }
  long status = 0;
  if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  Release(std::move(handle));
  ex.status = static_cast<int>(status);

  if (code == CURLE_OK) {
    ex.outcome = Exchange::Outcome::kAnswered;
    return ex;
  }
  if (tls.error) {
    // The connection was never opened: a transport failure like a refused handshake.
    ex.error = Err::Plain(strfmt::Sprintf("%s %q: cannot read the TLS material: %s", method, url,
                                          tls.error->String()));
    ex.outcome = Exchange::Outcome::kSendFailed;
    ex.body.clear();
    return ex;
  }
  ex.error = Err::Plain(describe(method, url, code, error_buffer));
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    ex.outcome = Exchange::Outcome::kBuildFailed;
    ex.body.clear();
  } else if (status > 0) {
    ex.outcome = Exchange::Outcome::kReadFailed;
  } else {
    ex.outcome = Exchange::Outcome::kSendFailed;
    ex.body.clear();
  }
  return ex;
}

}  // namespace agg::es::internal
