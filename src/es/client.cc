#include "es/client.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "es/internal/http_client.h"
#include "es/response.h"
#include "metrics/metrics.h"

namespace agg::es {
namespace {

constexpr std::string_view kContentJSON = "application/json";
constexpr std::string_view kContentNDJSON = "application/x-ndjson";

clog::LogFields initLog() { return clog::LogFields{"ELASTICSEARCH", "INIT"}; }
clog::LogFields handlerLog() { return clog::LogFields{"REPORT-AGGREGATOR", "ESHANDLER"}; }

using TLSReader = std::function<Result<czk::TLSConfig>(czk::TLSFailure*)>;

// Reads the TLS material through `reader` (czk::initTLS when empty), logging a failure with the
// step that failed. Used at set-up and for every new connection.
Result<czk::TLSConfig> readTLS(const TLSReader& reader) {
  czk::TLSFailure failed = czk::TLSFailure::kNone;
  Result<czk::TLSConfig> tls = reader ? reader(&failed) : czk::initTLS(&failed);
  if (!tls) {
    if (failed == czk::TLSFailure::kReadCA) {
      initLog().Errorf("Error while reading CA cert file, %v\n", tls.error());
    } else {
      initLog().Errorf("Error while loading certificate and key pair, %v\n", tls.error());
    }
  }
  return tls;
}

// Splits the host list at every ",", trimming only the space character; empty entries stay.
std::vector<std::string_view> splitHosts(std::string_view uris) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = uris.find(',', start);
    std::string_view entry = uris.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::size_t first = entry.find_first_not_of(' ');
    entry = first == std::string_view::npos ? std::string_view() : entry.substr(first);
    entry = entry.substr(0, entry.find_last_not_of(' ') + 1);
    out.push_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// An entry must be host[:port] (a bracketed IPv6 address included): anything that could add a
// path, credentials or a query to the URL makes the probe request unformable.
Result<void> checkHostEntry(std::string_view entry) {
  if (entry.empty()) return Err::Plain("empty Elasticsearch host entry");
  for (const char ch : entry) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return Err::Plain(strfmt::Sprintf("invalid Elasticsearch host entry %q", entry));
  }
  return Ok();
}

// Answers of a proxy or a node that cannot serve now: another node may.
bool unavailable(int status) { return status == 502 || status == 503 || status == 504; }

// Why an exchange sets its host aside, or empty when it does not: no answer at all (connection,
// TLS, time-out, cut short) or an answer that says the node cannot serve.
std::string setAsideReason(const internal::Exchange& ex) {
  switch (ex.outcome) {
    case internal::Exchange::Outcome::kSendFailed:
    case internal::Exchange::Outcome::kReadFailed:
      return ex.error ? ex.error->String() : std::string("no answer");
    case internal::Exchange::Outcome::kAnswered:
      if (unavailable(ex.status)) return strfmt::Sprintf("status %d", ex.status);
      return "";
    case internal::Exchange::Outcome::kBuildFailed:
      return "";
  }
  return "";
}

// Refusals that an operator mends by giving the service other credentials or rights.
bool refusesCredentials(int status) { return status == 401 || status == 403; }

// The store's own account of a refusal: error.reason of its JSON answer (or error, when that is
// a text), on one line and cut short; empty when the answer has none (a proxy's page).
std::string refusalReason(std::string_view body) {
  constexpr std::size_t kMaxReason = 300;
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError() || !doc.IsObject()) return "";
  // HasMember and [] rather than iterators: their comparison is ambiguous to clang in C++20.
  if (!doc.HasMember("error")) return "";
  const rapidjson::Value* reason = &doc["error"];
  if (reason->IsObject()) {
    if (!reason->HasMember("reason")) return "";
    reason = &(*reason)["reason"];
  }
  if (!reason->IsString()) return "";
  std::string out(reason->GetString(), reason->GetStringLength());
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (out.size() > kMaxReason) out = out.substr(0, kMaxReason) + "...";
  return out;
}

// What a 401 or 403 from `host` means, with the status and the store's reason; never the
// credentials.
std::string refusalText(std::string_view host, int status, std::string_view reason) {
  std::string out = strfmt::Sprintf(
      "the search store at %s %s: %d %s", host,
      status == 401 ? "refused the credentials" : "denied the credentials the rights they need",
      status, StatusText(status));
  if (!reason.empty()) out += strfmt::Sprintf(" (%s)", reason);
  return out;
}

}  // namespace

ElasticSearch::ElasticSearch() : ElasticSearch(Options{}) {}

ElasticSearch::ElasticSearch(Options options) : options_(std::move(options)) {}

ElasticSearch::~ElasticSearch() = default;

SteadyTime ElasticSearch::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void ElasticSearch::RecordSuccess() {
  const SteadyTime now = Now();
  MutexLock lock(timeMu);
  LastSuccessfulReq = now;
  // The store has just answered: an error kept from an earlier probe no longer describes it,
  // and returning it through the window would refuse every request for a minute.
  IsHealthy.reset();
}

Result<void> ElasticSearch::initClient() {
  if (Client.load(std::memory_order_acquire) != nullptr) return Ok();
  MutexLock lock(clientMu);
  if (Client.load(std::memory_order_acquire) != nullptr) return Ok();

  internal::TransportSettings settings;
  settings.timeout = options_.request_timeout;
  settings.transport = options_.transport;
  if (Config.IsSecure) {
    // Read here only to refuse a set-up whose material is unusable; every new connection reads
    // the files again, so that replaced certificates are used without a restart.
    if (Result<czk::TLSConfig> tls = readTLS(options_.init_tls); !tls) return tls.error();
    settings.tls = [reader = options_.init_tls] { return readTLS(reader); };
  }
  if (Auth.kind != Credentials::Kind::kNone) {
    auto source = std::make_shared<CredentialSource>(Auth);
    // Read here only to refuse a set-up whose file is unusable; every request looks again.
    if (auto secret = source->Current(); !secret) {
      initLog().Errorf("Error while reading the search store credentials, %v\n", secret.error());
      return secret.error();
    }
    settings.credentials = std::move(source);
  }
  owned_client_ = std::make_unique<internal::HttpClient>(std::move(settings));
  {
    MutexLock path_lock(pathMu);
    URI.Scheme = Config.IsSecure ? "https" : "http";
  }
  // Published last: a request that sees the client also sees the scheme.
  Client.store(owned_client_.get(), std::memory_order_release);
  return Ok();
}

Result<void> ElasticSearch::SetESURIHost() {
  const bool several = SyncHosts();
  bool host_selected = false;
  {
    MutexLock lock(pathMu);
    host_selected = !URI.Host.empty();
  }
  // With every host set aside there is nobody to send to: probe the list as with one host.
  if (host_selected && !(several && AllSetAside())) {
    const SteadyTime now = Now();
    std::optional<Result<void>> within;
    {
      MutexLock lock(timeMu);
      if (LastSuccessfulReq && now - *LastSuccessfulReq < options_.health_window) {
        within = IsHealthy ? Result<void>(*IsHealthy) : Result<void>(Ok());
      }
    }
    if (within) {
      if (several && *within) {
        if (internal::HttpClient* client = Client.load(std::memory_order_acquire)) {
          std::string scheme;
          {
            MutexLock lock(pathMu);
            scheme = URI.Scheme;
          }
          ProbeSetAside(*client, scheme);
        }
      }
      return *within;
    }
  }

  if (auto built = initClient(); !built) return built;
  internal::HttpClient* client = Client.load(std::memory_order_acquire);

  std::string scheme;
  {
    MutexLock lock(pathMu);
    scheme = URI.Scheme;
  }

  std::optional<Err> last_error;
  // A refusal of the credentials is what the operator must see, whatever the later entries did.
  std::optional<Err> refusal;
  for (const std::string_view entry : splitHosts(Config.URIs)) {
    if (auto valid = checkHostEntry(entry); !valid) {
      last_error = valid.error();
      continue;
    }
    const std::string url = scheme + "://" + std::string(entry);
    const auto sent_at = std::chrono::steady_clock::now();
    internal::Exchange ex = client->Do("HEAD", url, "", "");
    metrics::SearchStoreRequest(
        "probe",
        ex.outcome == internal::Exchange::Outcome::kAnswered ? static_cast<int>(ex.status) : 0,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count());
    if (several) {
      if (const std::string why = setAsideReason(ex); !why.empty()) SetAside(entry, why);
    }
    if (ex.outcome != internal::Exchange::Outcome::kAnswered) {
      last_error = ex.error;
      continue;
    }
    if (ex.status == 200) {
      if (several) Rejoin(entry);
      bool known = false;
      {
        MutexLock lock(pathMu);
        URI.Host = std::string(entry);
        known = version_host_ == entry;
        refusal_logged_.clear();
      }
      if (!known) SelectDialect(*client, url, std::string(entry));
      const SteadyTime now = Now();
      MutexLock lock(timeMu);
      LastSuccessfulReq = now;
      IsHealthy.reset();
      return Ok();
    }
    last_error.reset();
    if (refusesCredentials(ex.status) && !refusal) {
      // HEAD has no body: the store's reason comes with GET /, sent with the same credentials.
      const auto asked_at = std::chrono::steady_clock::now();
      internal::Exchange why = client->Do("GET", url + "/", "", "");
      metrics::SearchStoreRequest(
          "probe",
          why.outcome == internal::Exchange::Outcome::kAnswered ? static_cast<int>(why.status) : 0,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_at).count());
      const std::string reason =
          why.outcome == internal::Exchange::Outcome::kAnswered && why.status == ex.status
              ? refusalReason(why.body)
              : std::string();
      std::string text = refusalText(entry, ex.status, reason);
      bool log_it = false;
      {
        MutexLock lock(pathMu);
        log_it = refusal_logged_ != text;
        if (log_it) refusal_logged_ = text;
      }
      if (log_it) {
        initLog().Errorf("%s; requests wait until the store accepts them", text);
      }
      refusal = Err::WithStatus(std::move(text), ex.status);
    }
  }

  Err err = ctserr::New(ctserr::ErrESInitFailed, "Elasticsearch validate request failed.",
                        refusal ? std::move(refusal) : std::move(last_error));
  MutexLock lock(timeMu);
  IsHealthy = err;
  return err;
}

bool ElasticSearch::SyncHosts() {
  MutexLock lock(hostsMu);
  if (hosts_source_ != Config.URIs) {
    hosts_source_ = Config.URIs;
    hosts_.clear();
    next_host_ = 0;
    // Entries that cannot be formed into a URL never join the rotation; the list-order probe
    // still meets them, as before.
    for (const std::string_view entry : splitHosts(Config.URIs)) {
      if (checkHostEntry(entry)) hosts_.push_back(HostState{std::string(entry)});
    }
  }
  return hosts_.size() > 1;
}

bool ElasticSearch::AllSetAside() const {
  MutexLock lock(hostsMu);
  if (hosts_.size() < 2) return false;
  for (const HostState& h : hosts_) {
    if (!h.set_aside) return false;
  }
  return true;
}

std::optional<std::string> ElasticSearch::NextHost() {
  MutexLock lock(hostsMu);
  if (hosts_.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    HostState& h = hosts_[(next_host_ + i) % hosts_.size()];
    if (h.set_aside) continue;
    next_host_ = (next_host_ + i + 1) % hosts_.size();
    return h.host;
  }
  return std::nullopt;
}

void ElasticSearch::SetAside(std::string_view host, const std::string& why) {
  const SteadyTime now = Now();
  std::chrono::milliseconds wait{0};
  {
    MutexLock lock(hostsMu);
    HostState* found = nullptr;
    for (HostState& h : hosts_) {
      if (h.host == host) found = &h;
    }
    if (found == nullptr || found->set_aside) return;
    found->set_aside = true;
    found->backoff = options_.set_aside_first;
    found->retry_at = now + found->backoff;
    wait = found->backoff;
  }
  // Logged outside the lock: the first log entry of the process may reach the settings store.
  initLog().Warnf(
      "Search store host %s set aside after a failed request (%s); probing it again in %v", host,
      why, wait);
}

void ElasticSearch::Rejoin(std::string_view host) {
  {
    MutexLock lock(hostsMu);
    HostState* found = nullptr;
    for (HostState& h : hosts_) {
      if (h.host == host) found = &h;
    }
    if (found == nullptr || !found->set_aside) return;
    found->set_aside = false;
    found->probing = false;
    found->backoff = std::chrono::milliseconds{0};
  }
  initLog().Infof("Search store host %s answers again and is back in rotation", host);
}

void ElasticSearch::ProbeSetAside(internal::HttpClient& client, const std::string& scheme) {
  std::vector<std::string> due;
  {
    const SteadyTime now = Now();
    MutexLock lock(hostsMu);
    for (HostState& h : hosts_) {
      if (h.set_aside && !h.probing && now >= h.retry_at) {
        h.probing = true;
        due.push_back(h.host);
      }
    }
  }
  for (const std::string& host : due) {
    const auto sent_at = std::chrono::steady_clock::now();
    internal::Exchange ex = client.Do("HEAD", scheme + "://" + host, "", "");
    metrics::SearchStoreRequest(
        "probe",
        ex.outcome == internal::Exchange::Outcome::kAnswered ? static_cast<int>(ex.status) : 0,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count());
    if (ex.outcome == internal::Exchange::Outcome::kAnswered && ex.status == 200) {
      Rejoin(host);
      continue;
    }
    const SteadyTime now = Now();
    MutexLock lock(hostsMu);
    for (HostState& h : hosts_) {
      if (h.host != host || !h.set_aside) continue;
      h.probing = false;
      h.backoff = std::min(h.backoff * 2, options_.set_aside_max);
      h.retry_at = now + h.backoff;
    }
  }
}

void ElasticSearch::SelectDialect(internal::HttpClient& client, const std::string& url,
                                  const std::string& host) {
  const clog::LogFields log = initLog();
  if (Config.ForcedDialect) {
    dialect_.store(*Config.ForcedDialect, std::memory_order_release);
    MutexLock lock(pathMu);
    version_host_ = host;
    if (!forced_logged_) {
      forced_logged_ = true;
      log.Infof(
          "Search store wire dialect %s set by ES_API_DIALECT; the store's version is not read",
          DialectName(*Config.ForcedDialect));
    }
    return;
  }

  const auto sent_at = std::chrono::steady_clock::now();
  internal::Exchange ex = client.Do("GET", url + "/", "", "");
  metrics::SearchStoreRequest(
      "probe",
      ex.outcome == internal::Exchange::Outcome::kAnswered ? static_cast<int>(ex.status) : 0,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count());
  Result<ServerVersion> version = [&ex]() -> Result<ServerVersion> {
    if (ex.outcome != internal::Exchange::Outcome::kAnswered) return *ex.error;
    if (ex.status < 200 || ex.status > 299) return UnsuccessfulStatusCodeError(ex.status);
    return DecodeServerVersion(ex.body);
  }();
  Result<APIDialect> dialect = version ? DialectOf(*version) : Result<APIDialect>(version.error());
  if (!dialect) {
    // Without the version the dialect in use is kept: a 6.x store behind a proxy that hides
    // GET / goes on working as before, and the setting is there for the other stores.
    log.Warnf(
        "Could not read the search store's version at %s: %v; keeping wire dialect %s (set "
        "ES_API_DIALECT to choose it)",
        host, dialect.error(), DialectName(dialect_.load(std::memory_order_acquire)));
    MutexLock lock(pathMu);
    version_.reset();
    return;
  }
  dialect_.store(*dialect, std::memory_order_release);
  MutexLock lock(pathMu);
  const bool changed = !version_ || version_->Number != version->Number ||
                       version_->Distribution != version->Distribution;
  version_host_ = host;
  version_ = *version;
  if (changed) {
    log.Infof("Search store at %s is %s: using wire dialect %s (%s)", host, version->Describe(),
              DialectName(*dialect), *dialect == APIDialect::kTyped ? "typed" : "typeless");
  }
}

ExecResult ElasticSearch::Exec(ESRequest& request) {
  const clog::LogFields log = handlerLog();
  if (auto host = SetESURIHost(); !host) {
    log.Errorf("Unable to get elasticsearch host URI: %s", host.error());
    return {{}, host.error()};
  }

  // The request fills a private copy of the address, so that concurrent requests never see
  // each other's path or query.
  URL uri;
  {
    MutexLock lock(pathMu);
    uri.Scheme = URI.Scheme;
    uri.Host = URI.Host;
  }
  // With several hosts each request goes to the next one in the rotation.
  const std::optional<std::string> rotated = NextHost();
  if (rotated) uri.Host = *rotated;
  request.Dialect = dialect_.load(std::memory_order_acquire);
  request.SetURIPath(uri);
  const std::string url = uri.String();
  const std::string_view content_type = uri.Path == "_bulk" ? kContentNDJSON : kContentJSON;
  const std::string_view method = request.Method();

  log.Debugf("Elastic search request to handle : %s", url);
  log.Debugf("Request method type : %s", method);
  const std::string body = request.Body();
  log.Debugf("Request body : %s", body);

  internal::HttpClient* client = Client.load(std::memory_order_acquire);
  const auto sent_at = std::chrono::steady_clock::now();
  internal::Exchange ex = client->Do(method, url, content_type, body);
  metrics::SearchStoreRequest(
      metrics::OperationOf(method, uri.Path),
      ex.outcome == internal::Exchange::Outcome::kAnswered ? static_cast<int>(ex.status) : 0,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent_at).count());
  if (rotated) {
    if (const std::string why = setAsideReason(ex); !why.empty()) SetAside(uri.Host, why);
  }
  switch (ex.outcome) {
    case internal::Exchange::Outcome::kBuildFailed:
      log.Errorf("Error while creating request to elasticsearch...  %s ", *ex.error);
      return {{}, std::move(ex.error)};
    case internal::Exchange::Outcome::kSendFailed:
      log.Errorf("Request to elastic search failed...  %s ", *ex.error);
      return {{}, std::move(ex.error)};
    case internal::Exchange::Outcome::kReadFailed:
      log.Errorf("Error occurred while reading elastic search response...%s ", *ex.error);
      return {std::move(ex.body), std::move(ex.error)};
    case internal::Exchange::Outcome::kAnswered:
      break;
  }

  if (ex.status < 200 || ex.status > 299) {
    Err err = UnsuccessfulStatusCodeError(ex.status);
    if (ex.status == 404) {
      log.Debugf("%s, response: %s", err, ex.body);
    } else if (refusesCredentials(ex.status)) {
      // One line that names the cause; the body is the store's page about it, told in short.
      log.Errorf("%s", refusalText(uri.Host, ex.status, refusalReason(ex.body)));
    } else {
      log.Errorf("%s, response: %s", err, ex.body);
    }
    return {std::move(ex.body), std::move(err)};
  }
  RecordSuccess();
  log.Debugf("Response From Elastic Search : %s", ex.body);
  return {std::move(ex.body), std::nullopt};
}

Result<void> ElasticSearch::Send(ESRequest& request) {
  ExecResult answer = Exec(request);
  if (!answer.ok()) return *answer.error;
  Result<MaybeInternalResponse> decoded = DecodeMaybeInternalResponse(answer.body);
  if (!decoded) return decoded.error();
  if (!decoded->Error) return Ok();
  const std::int64_t failed =
      decoded->InternalResponse ? decoded->InternalResponse->Shards.Failed : 0;
  return Err::Plain(strfmt::Sprintf("ES Send Failed on %d shard(s)\nES Send Failed  : %+v ", failed,
                                    *decoded->Error));
}

URL ElasticSearch::uri() const {
  MutexLock lock(pathMu);
  return URI;
}

std::optional<SteadyTime> ElasticSearch::last_successful_req() const {
  MutexLock lock(timeMu);
  return LastSuccessfulReq;
}

std::optional<Err> ElasticSearch::is_healthy() const {
  MutexLock lock(timeMu);
  return IsHealthy;
}

APIDialect ElasticSearch::dialect() const { return dialect_.load(std::memory_order_acquire); }

std::optional<ServerVersion> ElasticSearch::server_version() const {
  MutexLock lock(pathMu);
  return version_;
}

bool ElasticSearch::has_client() const { return Client.load(std::memory_order_acquire) != nullptr; }

void ElasticSearch::CloseIdleConnections() {
  if (internal::HttpClient* client = Client.load(std::memory_order_acquire)) {
    client->CloseIdleConnections();
  }
}

std::uint64_t ElasticSearch::connections_opened() const {
  const internal::HttpClient* client = Client.load(std::memory_order_acquire);
  return client == nullptr ? 0 : client->connections_opened();
}

ElasticSearch& ESClient() {
  static ElasticSearch* const client = new ElasticSearch();
  return *client;
}

}  // namespace agg::es
