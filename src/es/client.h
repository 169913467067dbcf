#pragma once

// The Elasticsearch client: its configuration, its HTTP(S) transport, the choice of a live host
// (which doubles as the service's health probe of Elasticsearch), and the execution of requests.
//
// One process-wide instance, ESClient(), configured once by Init (init.h) on the main thread
// before any other thread uses it. After that every method is safe to call from any thread at
// once: requests run in parallel over a pool of reused keep-alive connections. Two internal
// locks guard the selected host and the health record; they are never held together, never
// held during network traffic, and callers may hold their own locks while calling in.

#include <atomic>
#include <chrono>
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
#include "es/dialect.h"
#include "es/request.h"
#include "es/url.h"

namespace agg::es {

namespace internal {
class HttpClient;
struct Exchange;
}  // namespace internal

struct ESReindexRequest;
class ReindexProgress;

using SteadyTime = std::chrono::steady_clock::time_point;

// The client's settings, written by Init.
struct Config {
  // The Elasticsearch hosts as one text, entries separated by ","; each entry host[:port], with
  // no scheme and no path (es1:9200,es2:9200).
  std::string URIs;
  // HTTPS with a client certificate when true, plain HTTP otherwise.
  bool IsSecure = false;
  // The wire dialect to use whatever the store says; nullopt reads the store's version (GET /)
  // whenever a host is selected and picks the dialect from it.
  std::optional<APIDialect> ForcedDialect;
};

// The answer of Exec: the body (empty when there was no answer) and the error, if any. Both
// can be set: an unsuccessful status comes with its body.
struct ExecResult {
  std::string body;
  std::optional<Err> error;

  bool ok() const { return !error.has_value(); }
};

class ElasticSearch {
 public:
  struct Options {
    // The clock of the 60-second window after the last success; steady_clock by default.
    std::function<SteadyTime()> now;
    // Reads the TLS client material in secure mode, at set-up and for every new connection
    // (possibly from several threads at once); czk::initTLS by default.
    std::function<Result<czk::TLSConfig>(czk::TLSFailure*)> init_tls;
    // Overall limit of one request, from sending it until its answer has been read.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};
    // How long after the last success SetESURIHost answers without probing.
    std::chrono::milliseconds health_window{std::chrono::seconds(60)};
    // With several hosts: how long a host set aside waits before it is probed again, doubled
    // after every failed probe up to set_aside_max.
    std::chrono::milliseconds set_aside_first{std::chrono::seconds(5)};
    std::chrono::milliseconds set_aside_max{std::chrono::seconds(60)};
    // For tests: when set, every exchange is answered by this function instead of the network
    // (no curl, no TLS); arguments as internal::HttpClient::Do's.
    std::function<internal::Exchange(std::string_view method, const std::string& url,
                                     std::string_view content_type, std::string_view body)>
        transport;
  };

  ElasticSearch();
  explicit ElasticSearch(Options options);
  ~ElasticSearch();
  ElasticSearch(const ElasticSearch&) = delete;
  ElasticSearch& operator=(const ElasticSearch&) = delete;

  // Written by Init before any other thread uses the client; only read afterwards.
  es::Config Config;
  // The credentials sent with every request besides the client certificate (none by default).
  // Written by Init with Config; read by initClient.
  es::Credentials Auth;

  // Builds the HTTP client unless one is already installed (then returns at once, changing
  // nothing). Plain mode: HTTP. Secure mode: HTTPS with the TLS material of init_tls, read here
  // and again for every new connection, so that certificate files replaced on disk are used from
  // the next connection on (a kept-alive connection goes on with what it was opened with). Fails,
  // with an error entry, when the material cannot be read here; no client is installed then, so
  // the next call tries again. Once installed, a connection whose material cannot be read is not
  // opened: its request fails as a transport failure, with the same error entry, and the next
  // connection reads the files again. With credentials (Auth), their file is read here too,
  // with the same failure, and again before every request whose file changed on disk (a request
  // whose file cannot be read is not sent: a build failure, with an error entry). Never touches
  // the network.
  Result<void> initClient();

  // Selects the host that receives requests and reports whether Elasticsearch answers.
  //
  // With several valid hosts in Config.URIs, requests are spread over every host in turn (round
  // robin, one request each). A host whose request or probe fails at the transport level or is
  // answered 502, 503 or 504 is set aside (a warning names it) and receives nothing until a HEAD /
  // after its back-off (set_aside_first, doubled after each failed probe up to set_aside_max) is
  // answered 200 (then it rejoins, logged at info level). Those probes are made here, by whichever
  // caller comes first after the back-off. While every host is set aside, the probe below runs as
  // with one host and its first 200 brings that host back. The failed request itself is not sent
  // again; the caller's retry goes to another host. The wire dialect stays the one read from the
  // host selected below.
  //
  // With one host: within
  // the health window after the last success (a probe or a 2xx answer) it returns the last
  // outcome at once; a 2xx answer also clears the error of an earlier failed probe. Otherwise it
  // sends HEAD to each configured entry in list order and selects the first that answers 200; then
  // returns none. An entry that answers 401 or 403 refused the credentials (or their rights): the
  // failure then says so, with the status and the store's reason (read with GET /), and carries
  // the status; the refusal is logged once at error level until a probe succeeds or the refusal
  // changes. When that is another host than before (or its version is not known yet), it
  // reads the host's version with GET / and switches to the host's wire dialect, logging the
  // version and the dialect once at info level; unless Config.ForcedDialect is set, which is
  // taken instead (and logged once). A version that cannot be read keeps the dialect in use (the
  // typed one at first) with a warning, and is asked for again at the next host selection. Fails
  // with ErrESInitFailed / "Elasticsearch validate request failed." (wrapping the last entry's
  // transport error, if it had one) when no entry does, or with the error of initClient. Blocks for
  // up to one request time-out per entry while probing.
  Result<void> SetESURIHost();

  // Sends `request` to the selected host (selecting one first with SetESURIHost), written in the
  // store's wire dialect (request.Dialect is set to it), and reads the whole answer. A status
  // outside 200..299 returns the body with an UnsuccessfulStatusCodeError. Without a healthy host
  // nothing is sent and the request's body is never asked for. Never retries. Blocks for up to the
  // request time-out.
  ExecResult Exec(ESRequest& request);

  // Exec for requests answered by a single-document result or any object that may carry an
  // "error" member (upserts, deletes, updates by query). Fails with Exec's error, with the
  // decoding error when the answer is not such an object, or with
  // "ES Send Failed on <n> shard(s)\nES Send Failed  : {RootCause:[...] Type:... Reason:...} "
  // when the answer has an "error" member.
  Result<void> Send(ESRequest& request);

  // Creates `index` with `mapping` (the JSON body of index creation) unless it exists; an
  // existing index is left as it is. A typeless store gets `typeless_mapping` instead when it
  // is not empty. Fails with ErrESInitFailed / "Failed to check if index
  // exists" or "Failed to create mapping for index", wrapping the request's error.
  Result<void> CheckAndCreateIndex(std::string_view index, std::string_view mapping,
                                   std::string_view typeless_mapping = {});

  // Deletes `index` if it exists. Fails with ErrESInitFailed / "Failed to check if index
  // exists" or "Failed to delete index", wrapping the request's error.
  Result<void> CheckAndDeleteIndex(std::string_view index);

  // Starts copying request.Source into request.Dest as a background task of Elasticsearch
  // (existing documents are skipped, conflicts do not stop it) and returns at once. Progress
  // arrives once per `interval` on the run's progress queue; see index.h.
  // REQUIRES: this client outlives the returned run.
  ReindexProgress ReindexandSendProgress(const ESReindexRequest& request,
                                         std::chrono::milliseconds interval);

  // Observers, each a consistent snapshot.
  URL uri() const;                                        // scheme and selected host
  APIDialect dialect() const;                             // the wire dialect requests use
  std::optional<ServerVersion> server_version() const;    // the selected host's, once read
  std::optional<SteadyTime> last_successful_req() const;  // nullopt: never
  std::optional<Err> is_healthy() const;                  // the last probe's error, if any
  bool has_client() const;
  // Closes the transport's idle keep-alive connections, so that the next requests open new ones
  // (and read the TLS material again); requests under way are not disturbed.
  void CloseIdleConnections();
  // Connections the transport has opened so far (0 before the client is built).
  std::uint64_t connections_opened() const;

 private:
  SteadyTime Now() const;
  void RecordSuccess() EXCLUDES(timeMu);
  // Reads the version of the host just selected and switches to its dialect (or to the forced
  // one).
  void SelectDialect(internal::HttpClient& client, const std::string& url, const std::string& host)
      EXCLUDES(clientMu, pathMu, timeMu);

  // One host of a list of several, as the rotation sees it.
  struct HostState {
    std::string host;
    bool set_aside = false;
    bool probing = false;  // a caller is probing it now; others leave it alone
    SteadyTime retry_at{};
    std::chrono::milliseconds backoff{0};
  };
  // Rebuilds the rotation when Config.URIs changed; true when it holds several hosts.
  bool SyncHosts() EXCLUDES(hostsMu);
  // True when the rotation holds several hosts and every one of them is set aside.
  bool AllSetAside() const EXCLUDES(hostsMu);
  // The next host in the rotation that is not set aside; nullopt with one host or none left.
  std::optional<std::string> NextHost() EXCLUDES(hostsMu);
  // Takes `host` out of the rotation after `why`; logs it the first time only.
  void SetAside(std::string_view host, const std::string& why) EXCLUDES(hostsMu);
  // Puts `host` back into the rotation after a probe answered 200; logs it when it was out.
  void Rejoin(std::string_view host) EXCLUDES(hostsMu);
  // Probes the set-aside hosts whose back-off has run out, outside any lock.
  void ProbeSetAside(internal::HttpClient& client, const std::string& scheme)
      EXCLUDES(hostsMu, pathMu, timeMu);

  const Options options_;

  // Serialises client set-ups. Lock order: clientMu before pathMu.
  Mutex clientMu;
  std::unique_ptr<internal::HttpClient> owned_client_ GUARDED_BY(clientMu);
  // Set once, at the end of a successful set-up; read without locks by requests.
  std::atomic<internal::HttpClient*> Client{nullptr};

  // Guards URI and the version record. Never held together with timeMu, nor during network
  // traffic.
  mutable Mutex pathMu;
  URL URI GUARDED_BY(pathMu);
  // The host whose version was read (or for which the forced dialect was logged); empty when
  // the version of the selected host is not known.
  std::string version_host_ GUARDED_BY(pathMu);
  std::optional<ServerVersion> version_ GUARDED_BY(pathMu);
  bool forced_logged_ GUARDED_BY(pathMu) = false;
  // The refusal of the credentials last logged, so that a lasting one is logged once; cleared by
  // a successful probe.
  std::string refusal_logged_ GUARDED_BY(pathMu);
  // Read without locks by every request.
  std::atomic<APIDialect> dialect_{APIDialect::kTyped};

  // Guards the rotation of several hosts. Never held together with another lock of the client,
  // nor during network traffic.
  mutable Mutex hostsMu;
  std::string hosts_source_ GUARDED_BY(hostsMu);  // the Config.URIs hosts_ was built from
  std::vector<HostState> hosts_ GUARDED_BY(hostsMu);
  std::size_t next_host_ GUARDED_BY(hostsMu) = 0;

  // Guards LastSuccessfulReq and IsHealthy. Never held together with pathMu, nor during
  // network traffic.
  mutable Mutex timeMu;
  std::optional<SteadyTime> LastSuccessfulReq GUARDED_BY(timeMu);
  std::optional<Err> IsHealthy GUARDED_BY(timeMu);
};

// The process-wide client. Never destroyed, so no thread meets a dead client at exit.
ElasticSearch& ESClient();

}  // namespace agg::es
