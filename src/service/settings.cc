/*
 * Describes every setting the service reads as one table row: its environment variable, its store
 * node, its default, whether it is secret, and an optional check of its value. Resolve walks the
 * table in order and picks a value and source for each row from a SettingSources, so a row that
 * follows another must come after it. Problems runs the row checks plus rules that span several
 * settings. ResolveAtStartup feeds Resolve without waiting for the store. CheckConfig connects to
 * the store, resolves, prints each setting, checks the TLS files and turns every problem into exit
 * status 1.
 */
#include "service/settings.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include "aggregation/cal.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "czk/params.h"
#include "czk/store.h"
#include "czk/tls_material.h"
#include "es/credentials.h"
#include "es/init.h"
#include "mq/consumer.h"
#include "mq/dead_letters.h"
#include "mq/internal/config.h"
#include "net/dial.h"
#include "service/build_info.h"
#include "service/process.h"
#include "service/profiling.h"

namespace agg::service {
namespace {

// Lower-cases ASCII letters only. The cast to unsigned char keeps bytes above 127 from reaching
// std::tolower as negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only the space character; tabs and newlines stay in the entry and fail later in
// SplitHostPort.
std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Accepts only a whole decimal string with an optional '-' sign. Leading spaces, a '+', trailing
// characters and values beyond int64 all give nullopt. For example, "12a" stops at 'a', so end is
// not the string's end.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A list of "host[:port]" entries separated by ",", as the store, Elasticsearch and Kafka
// set-ups read them: the first entry that is not one, by its place.
std::optional<std::string> malformedList(std::string_view list, bool port_required,
                                         bool trim_spaces, bool paths_refused) {
  // Entries are counted from 1 so messages name them as an operator reads the list.
  std::size_t n = 1;
  for (std::size_t start = 0;; ++n) {
    // With no comma left, the entry runs to the end of the list, so the last entry is handled by
    // the same loop body.
    const std::size_t comma = list.find(',', start);
    std::string_view entry = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (trim_spaces) entry = trimSpaces(entry);
    // "a,,b" fails here as entry 2, and a trailing comma in "a," fails as entry 2 too.
    if (entry.empty()) return strfmt::Sprintf("entry %d is empty", n);
    if (paths_refused && entry.find('/') != std::string_view::npos) {
      return strfmt::Sprintf("entry %d %q: give host[:port], without scheme or path", n, entry);
    }
    std::string address(entry);
    // When the port is optional, ":1" is appended so SplitHostPort accepts a bare host. "es1"
    // becomes "es1:1" and "[::1]" becomes "[::1]:1". A value like "h:9200" already has a colon and
    // is left as is.
    if (!port_required && (address.find(':') == std::string::npos || address.back() == ']')) {
      address += ":1";
    }
    if (auto hp = net::SplitHostPort(address); !hp) {
      return strfmt::Sprintf("entry %d %q: %s", n, entry, hp.error());
    }
    // Reaching the last entry without an error means the whole list is well formed.
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

// The store and Elasticsearch lists allow spaces around entries and bare hosts, and refuse paths.
std::optional<std::string> checkZKList(std::string_view v) {
  return malformedList(v, false, true, true);
}
std::optional<std::string> checkESList(std::string_view v) {
  return malformedList(v, false, true, true);
}
// Kafka brokers must carry a port. Spaces are not trimmed, so " k1:9092" fails in SplitHostPort.
std::optional<std::string> checkKafkaList(std::string_view v) {
  return malformedList(v, true, false, false);
}

std::optional<std::string> checkAtLeastOne(std::string_view v) {
  // Zero and negative numbers fail as well as non-numbers.
  if (auto n = wholeNumber(v); n && *n >= 1) return std::nullopt;
  return "not a whole number of at least 1 (the service warns and uses the default)";
}

std::optional<std::string> checkThreads(std::string_view v) {
  // Drops one leading '+' because from_chars refuses it: "+4" is checked as "4". "+-4" and a lone
  // "+" are left as they are and fail. Zero and negatives pass this check.
  if (v.size() > 1 && v.front() == '+' && v[1] != '-') v.remove_prefix(1);
  if (!wholeNumber(v)) return "not a whole number (the service uses the default)";
  return std::nullopt;
}

std::optional<std::string> checkSupersede(std::string_view v) {
  if (v == aggregation::kRecountSupersedeLast || v == aggregation::kRecountSupersedeVolume) {
    return std::nullopt;
  }
  return "neither \"last\" nor \"volume\" (the service warns and uses \"last\")";
}

std::optional<std::string> checkDialect(std::string_view v) {
  // The numbers must match exactly, while "auto" is matched in any case, so "AUTO" passes.
  if (v == "6" || v == "7" || lower(v) == "auto") return std::nullopt;
  return "not 6, 7 or auto (the service does not start)";
}

std::optional<std::string> checkLogLevel(std::string_view v) {
  // Both "warn" and "warning" are listed, and the comparison is case-insensitive.
  static constexpr std::array<std::string_view, 8> kLevels = {"panic", "fatal", "error", "warning",
                                                              "warn",  "info",  "debug", "trace"};
  for (std::string_view level : kLevels) {
    if (lower(v) == level) return std::nullopt;
  }
  return "not a log level (the service uses error)";
}

std::optional<std::string> checkProfilingAddress(std::string_view v) {
  // Reuses the profiling server's own parser, so the listing reports the same error text the
  // server would.
  if (auto parsed = ParseProfilingAddress(v); !parsed) return parsed.error().String();
  return std::nullopt;
}

std::optional<std::string> checkHealthAddress(std::string_view v) {
  // Passes the variable name so the parser's error message names AGGREGATOR_HEALTH_ADDR and the
  // value.
  if (auto parsed = ParseListenAddress(kEnvHealthAddress, v); !parsed) {
    return parsed.error().String();
  }
  return std::nullopt;
}

std::optional<std::string> checkWatchdogPeriod(std::string_view v) {
  // TestWatchdogPeriod takes a C string, hence the copy into a std::string.
  if (TestWatchdogPeriod(std::string(v).c_str())) return std::nullopt;
  return "not a whole number of milliseconds from 1 to 30000 (the service ignores it)";
}

// Kafka's own rule for topic names.
std::optional<std::string> checkTopic(std::string_view v) {
  // The length limit is checked first, so an overlong name is reported for its length even if it
  // also has bad characters.
  if (v.size() > 249) return "longer than 249 characters, which Kafka refuses";
  if (v == "." || v == "..") return "not a topic name Kafka accepts";
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return "a topic name takes only letters, digits, '.', '_' and '-'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkConsumerMode(std::string_view v) {
  // The copy gives ParseConsumerMode the NUL-terminated string it needs.
  if (mq::ParseConsumerMode(std::string(v).c_str())) return std::nullopt;
  return "neither \"partition0\" nor \"group\" (the service does not start)";
}

std::optional<std::string> checkRevokeWait(std::string_view v) {
  if (mq::ParseRevokeWait(std::string(v).c_str())) return std::nullopt;
  return "not a whole number of at least 0 (the service warns and uses the default)";
}

std::optional<std::string> checkReadableFile(std::string_view v) {
  // Only opens the file. Its content is not read, so an empty password file passes.
  std::ifstream in{std::string(v)};
  if (!in) return "cannot be read";
  return std::nullopt;
}

std::optional<std::string> checkWritableDirectory(std::string_view v) {
  // access() checks write and search permission for the process's real user ID.
  if (::access(std::string(v).c_str(), W_OK | X_OK) != 0) return "not a directory it can write to";
  return std::nullopt;
}

// The table. Defaults are the values the service then uses, where it has one.
constexpr std::string_view kAllInterfaces6060 = "0.0.0.0:6060";
constexpr std::string_view kAllInterfaces8087 = "0.0.0.0:8087";

// Rows are resolved in this order. Each secure mode names its host list in `follows` and is placed
// after it, because find() only looks at rows already resolved. Changing the order would make a
// secure mode fall back to the environment alone. The loglevel row has no variable, so its name is
// the node.
const Setting kSettings[] = {
    {"", "loglevel", "error", false, "log level", "", &checkLogLevel},
    {czk::kZKURIEnv, "", "", false, "host[:port] list", "", &checkZKList},
    {czk::kDigestUserEnv, "", "", false, "name", "", nullptr},
    {czk::kDigestPasswordFileEnv, "", "", false, "path", "", &checkReadableFile},
    {czk::kDigestPasswordEnv, "", "", true, "text", "", nullptr},
    {es::kEnvESURI, es::kParamESURI, "", false, "host[:port] list", "", &checkESList},
    {es::kEnvESSecureMode, es::kParamESSecureMode, "yes", false, "no or anything else",
     es::kEnvESURI, nullptr},
    {es::kEnvESAPIDialect, "", "auto", false, "6, 7, auto", "", &checkDialect},
    {es::kEnvESUsername, "", "", false, "name", "", nullptr},
    {es::kEnvESPasswordFile, "", "", false, "path", "", &checkReadableFile},
    {es::kEnvESAPIKeyFile, "", "", false, "path", "", &checkReadableFile},
    {mq::internal::kEnvKafkaURI, mq::internal::kParamKafkaURI, "", false, "host:port list", "",
     &checkKafkaList},
    {mq::internal::kEnvKafkaSecureMode, mq::internal::kParamKafkaSecureMode, "", false,
     "no or anything else", mq::internal::kEnvKafkaURI, nullptr},
    {mq::kEnvConsumerMode, "", "partition0", false, "partition0, group", "", &checkConsumerMode},
    {mq::kEnvRevokeWait, "", "30", false, "seconds", "", &checkRevokeWait},
    {mq::kEnvDeadLetterTopic, "", "InsightsEvents.deadletter", false, "topic name", "",
     &checkTopic},
    {aggregation::kEnvDeadLetterAfter, "", "600", false, "seconds", "", &checkAtLeastOne},
    {aggregation::kEnvAggregatorThreads, "", "5", false, "threads", "", &checkThreads},
    {aggregation::kEnvMaxHeldEvents, "", "10000", false, "events", "", &checkAtLeastOne},
    {aggregation::kEnvMaxHeldBytes, "", "67108864", false, "bytes", "", &checkAtLeastOne},
    {aggregation::kEnvRecountSupersede, "", "last", false, "last, volume", "", &checkSupersede},
    {kEnvHealthAddress, "", kAllInterfaces8087, false, "host:port", "", &checkHealthAddress},
    {kEnvProfilingAddress, "", kAllInterfaces6060, false, "host:port, off", "",
     &checkProfilingAddress},
    {kHeapSampleEnv, "", "", false, "bytes", "", &checkAtLeastOne},
    {"TMPDIR", "", "/tmp", false, "path", "", &checkWritableDirectory},
    {kEnvTestWatchdogPeriod, "", "", false, "milliseconds", "", &checkWatchdogPeriod},
};

// The array converts to a span of all its rows.
std::span<const Setting> table() { return kSettings; }

// Linear search by Name(); nullptr when no row of that name is in `settings`.
const Effective* find(const std::vector<Effective>& settings, std::string_view name) {
  for (const Effective& e : settings) {
    if (e.setting->Name() == name) return &e;
  }
  return nullptr;
}

// Copies the variable's value. A variable set to "" comes back as an empty string, not nullopt;
// Resolve treats that as unset.
std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view variable, std::string_view value) {
  std::string address(value);
  // ":8087" means all interfaces.
  if (address.starts_with(':')) address = "0.0.0.0" + address;
  auto hp = net::SplitHostPort(address);
  if (!hp) {
    return Err::Plain(strfmt::Sprintf("%s %q: want host:port (%s)", variable, value, hp.error()));
  }
  ListenAddress out;
  out.host = hp->host;
  out.port = std::stoi(hp->port);
  return out;
}

std::span<const Setting> Settings() { return table(); }

// The final return covers a Source value outside the three named cases.
std::string_view SourceName(Source source) {
  switch (source) {
    case Source::kStore:
      return "store";
    case Source::kEnvironment:
      return "environment";
    case Source::kDefault:
      return "default";
  }
  return "default";
}

// Gives one Effective per table row, in table order, each holding a pointer into kSettings.
std::vector<Effective> Resolve(const SettingSources& sources) {
  std::vector<Effective> out;
  const auto fromStore = [&](std::string_view node) -> std::optional<std::string> {
    // Without a configured store, or with no store callback, the store is never asked.
    if (!sources.store_configured || !sources.store) return std::nullopt;
    return sources.store(node);
  };
  const auto fromEnv = [&](std::string_view name) -> std::optional<std::string> {
    if (name.empty() || !sources.env) return std::nullopt;
    std::optional<std::string> v = sources.env(name);
    // An empty variable is read as unset by every reader.
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  for (const Setting& s : table()) {
    // Each row starts at its default with source kDefault; the branches below only override it.
    Effective e{&s, std::string(s.default_value), Source::kDefault, ""};
    // Looks the leader up in `out`, the rows resolved so far.
    const Effective* leader = s.follows.empty() ? nullptr : find(out, s.follows);
    // A store-only row, which is the log level. With no store it is forced to "debug", not the
    // table's "error". With a store that cannot be read, the default stays and a note says why.
    if (s.env.empty()) {
      // The log level lives in the store only; without a store the service logs at debug.
      if (!sources.store_configured) {
        e.value = "debug";
        e.note = "no store";
      } else if (auto v = fromStore(s.node)) {
        e.value = *v;
        e.source = Source::kStore;
      } else {
        e.note = "store not read";
      }
    } else if (leader != nullptr) {
      // A follower takes the same source as its leader. With the Elasticsearch host list from the
      // store, its secure mode comes from the store even when the environment sets it, and a store
      // read that fails leaves the default. A leader from the environment or the default makes the
      // follower read the environment.
      if (leader->source == Source::kStore) {
        // Read together with the host list; what the store holds stands, even empty.
        if (auto v = fromStore(s.node)) {
          e.value = *v;
          e.source = Source::kStore;
        }
      } else if (auto v = fromEnv(s.env)) {
        e.value = *v;
        e.source = Source::kEnvironment;
      }
    } else {
      // An empty store node does not win: it falls back to the environment, then the default. This
      // differs from the follower rule above.
      std::optional<std::string> stored = s.node.empty() ? std::nullopt : fromStore(s.node);
      if (stored && !stored->empty()) {
        e.value = *stored;
        e.source = Source::kStore;
      } else if (auto v = fromEnv(s.env)) {
        e.value = *v;
        e.source = Source::kEnvironment;
      }
      // The note appears only when the read itself failed, not when the node was present but
      // empty.
      if (!s.node.empty() && sources.store_configured && !stored) e.note = "store not read";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The empty check comes before the secret check, so an unset password shows "<unset>" and only a
// set one is redacted. For example, with no store the log level row reads "loglevel=debug
// [default; no store]".
std::string Describe(const Effective& e) {
  std::string out(e.setting->Name());
  out += '=';
  if (e.value.empty()) {
    out += "<unset>";
  } else if (e.setting->secret) {
    out += "<redacted>";
  } else {
    out += e.value;
  }
  out += " [";
  out += SourceName(e.source);
  if (e.source == Source::kStore) {
    out += ": ";
    out += e.setting->node;
  }
  if (!e.note.empty()) {
    out += "; ";
    out += e.note;
  }
  out += ']';
  return out;
}

// Joins the rows with ", " on one line for the start-up log entry.
std::string DescribeAll(const std::vector<Effective>& settings) {
  std::string out;
  for (const Effective& e : settings) {
    if (!out.empty()) out += ", ";
    out += Describe(e);
  }
  return out;
}

std::vector<std::string> Problems(const std::vector<Effective>& settings) {
  std::vector<std::string> out;
  for (const Effective& e : settings) {
    // Unset values are not checked. The only secret row has no check, so its value never reaches a
    // message.
    if (e.value.empty() || e.setting->check == nullptr) continue;
    // A secret's value is never repeated, not even in a complaint about it.
    if (std::optional<std::string> wrong = e.setting->check(e.value)) {
      out.push_back(
          strfmt::Sprintf("%s (%s): %s", e.setting->Name(), SourceName(e.source), *wrong));
    }
  }
  // Returns an empty value for a name that is not in `settings`, which the rules below read as
  // unset.
  const auto value = [&](std::string_view name) {
    const Effective* e = find(settings, name);
    return e == nullptr ? std::string() : e->value;
  };
  // A store list needs digest credentials: a user, plus a password given either as a file or
  // directly.
  if (!value(czk::kZKURIEnv).empty()) {
    if (value(czk::kDigestUserEnv).empty()) {
      out.push_back(
          strfmt::Sprintf("%s is set but %s is not", czk::kZKURIEnv, czk::kDigestUserEnv));
    }
    if (value(czk::kDigestPasswordFileEnv).empty() && value(czk::kDigestPasswordEnv).empty()) {
      out.push_back(strfmt::Sprintf("%s is set but neither %s nor %s is", czk::kZKURIEnv,
                                    czk::kDigestPasswordFileEnv, czk::kDigestPasswordEnv));
    }
  }
  // The resolved value already covers both the store and the environment, so empty here means
  // neither gave one.
  if (value(es::kEnvESURI).empty()) {
    out.push_back(strfmt::Sprintf(
        "no Elasticsearch host list: the store's %s and %s are empty (the service exits with "
        "status 1)",
        es::kParamESURI, es::kEnvESURI));
  }
  // The Kafka secure mode has no default in the table, so with brokers set it must come from the
  // store or the environment.
  if (value(mq::internal::kEnvKafkaURI).empty()) {
    out.push_back(strfmt::Sprintf(
        "no Kafka brokers: the store's %s and %s are empty (the service exits with status 1)",
        mq::internal::kParamKafkaURI, mq::internal::kEnvKafkaURI));
  } else if (value(mq::internal::kEnvKafkaSecureMode).empty()) {
    out.push_back(strfmt::Sprintf("%s is empty: it is required with the Kafka brokers",
                                  mq::internal::kEnvKafkaSecureMode));
  }
  return out;
}

std::vector<Effective> ResolveAtStartup() {
  SettingSources sources;
  sources.env = &processEnv;
  // A store counts as configured when ZK_URI is set and not empty, matching fromEnv's rule that
  // empty means unset.
  sources.store_configured = !processEnv(czk::kZKURIEnv).value_or("").empty();
  sources.store = [](std::string_view node) -> std::optional<std::string> {
    // Never waits for a connection: the start-up goes on whatever the store does.
    if (!czk::Connected()) return std::nullopt;
    Result<std::string> v = czk::GetConfigParam(node);
    if (!v) return std::nullopt;
    return std::move(v).value();
  };
  return Resolve(sources);
}

namespace {

// Renders a certificate time for messages. The "YYYY-MM-DD HH:MM UTC" form is 20 characters, which
// fits the 32-byte buffer.
std::string dateOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

// Whether `cert` is within its validity dates now; `what` names it in the problem.
std::optional<std::string> validityProblem(X509* cert, const std::string& what) {
  // X509_cmp_current_time is positive for a time later than now, so a notBefore in the future
  // means the certificate is not yet valid. A negative result for notAfter means it has expired.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
    return what + " is not valid before " + dateOf(X509_get0_notBefore(cert));
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
    return what + " expired on " + dateOf(X509_get0_notAfter(cert));
  }
  return std::nullopt;
}

// A null `from` makes ASN1_TIME_diff measure from now; the leftover seconds are dropped and only
// whole days are shown.
std::string validUntil(X509* cert) {
  int days = 0;
  int seconds = 0;
  std::string out = "valid until " + dateOf(X509_get0_notAfter(cert));
  if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert)) == 1) {
    out += strfmt::Sprintf(" (%d days)", days);
  }
  return out;
}

// Checks the TLS client material: the three files load, the key matches the client
// certificate, every certificate is within its validity dates. Prints one line per file;
// returns the problems.
std::vector<std::string> checkCertificates(std::FILE* out) {
  std::vector<std::string> problems;
  std::fprintf(out,
               "certificates (checks: the three PEM files load, the private key matches the "
               "client certificate, every certificate is within its validity dates):\n");
  // initTLS records the stage that failed in `step`. Any failure other than reading the CA is
  // reported as the certificate and key pair.
  czk::TLSFailure step = czk::TLSFailure::kNone;
  Result<czk::TLSConfig> tls = czk::initTLS(&step);
  if (!tls) {
    const std::string what = step == czk::TLSFailure::kReadCA
                                 ? "the root CA file cannot be read"
                                 : "the client certificate and key cannot be loaded as a pair";
    std::fprintf(out, "  FAILED: %s: %s\n", what.c_str(), tls.error().String().c_str());
    problems.push_back("certificates: " + what + ": " + tls.error().String());
    // After a load failure nothing else can be inspected, so no per-file lines are printed.
    return problems;
  }
  std::string roots_line;
  if (tls->roots.empty()) {
    roots_line = "no certificate in it";
    problems.push_back("certificates: " + tls->ca_path +
                       " holds no certificate: every server would be refused");
  } else {
    roots_line = strfmt::Sprintf("%d certificate(s)", tls->roots.size());
    // Every root is checked, but only the first one's expiry goes on the printed line, and only
    // when it is valid. Problems with later roots reach the problem list only.
    for (std::size_t i = 0; i < tls->roots.size(); ++i) {
      const std::string what = strfmt::Sprintf("root CA certificate %d of %s", i + 1, tls->ca_path);
      if (auto wrong = validityProblem(tls->roots[i].get(), what)) {
        problems.push_back("certificates: " + *wrong);
      } else if (i == 0) {
        roots_line += ", the first " + validUntil(tls->roots[i].get());
      }
    }
  }
  std::fprintf(out, "  root CA            %s: %s\n", tls->ca_path.c_str(), roots_line.c_str());
  std::string chain_line = strfmt::Sprintf("chain of %d", tls->chain.size());
  // Index 0 of the chain is the client's own certificate. Unlike the roots, each validity problem
  // is also added to the printed line.
  for (std::size_t i = 0; i < tls->chain.size(); ++i) {
    const std::string what =
        i == 0 ? "the client certificate " + tls->cert_path
               : strfmt::Sprintf("certificate %d of the chain in %s", i + 1, tls->cert_path);
    if (auto wrong = validityProblem(tls->chain[i].get(), what)) {
      problems.push_back("certificates: " + *wrong);
      chain_line += ", " + *wrong;
    } else if (i == 0) {
      chain_line += ", " + validUntil(tls->chain[i].get());
    }
  }
  std::fprintf(out, "  client certificate %s: %s\n", tls->cert_path.c_str(), chain_line.c_str());
  // initTLS refuses a key that does not belong to the leaf certificate.
  std::fprintf(out, "  private key        %s: matches the client certificate\n",
               tls->key_path.c_str());
  return problems;
}

}  // namespace

// The steps run in order: check the store, resolve and print the settings, collect problems, check
// the certificates, then print the verdict. Every problem found goes into `problems`, and its size
// decides the exit status.
int CheckConfig(std::FILE* out) {
  std::vector<std::string> problems;
  std::fprintf(out, "aggregator %s, commit %s: checking the configuration\n",
               std::string(BuildVersion()).c_str(), std::string(BuildCommit()).c_str());

  SettingSources sources;
  sources.env = &processEnv;
  // Uses the same rule as ResolveAtStartup, so both report the same "no store" cases.
  sources.store_configured = !processEnv(czk::kZKURIEnv).value_or("").empty();
  bool store_up = false;
  // With no store configured, store_up stays false and every store read returns nullopt. A
  // malformed ZK_URI is not added as a problem here because checkZKList reports it among the
  // settings.
  if (!sources.store_configured) {
    std::fprintf(out, "store: none (%s unset): the settings come from the environment\n",
                 std::string(czk::kZKURIEnv).c_str());
  } else if (auto uri = czk::CheckZKURI(); !uri) {
    // The listing's check of ZK_URI names the entry.
    std::fprintf(out, "store: not contacted: %s is malformed\n",
                 std::string(czk::kZKURIEnv).c_str());
  } else if (auto up = czk::InitCZK(); !up) {
    std::fprintf(out, "store: cannot connect: %s\n", up.error().String().c_str());
    problems.push_back("store: cannot connect: " + up.error().String());
  } else {
    store_up = true;
    std::fprintf(out, "store: connected to %s\n", processEnv(czk::kZKURIEnv)->c_str());
  }
  // Store read errors are gathered while Resolve calls the lambda and are added to the problems
  // once it returns.
  std::vector<std::string> store_errors;
  // Captures store_up and store_errors by reference; this works because Resolve runs within this
  // function.
  sources.store = [&](std::string_view node) -> std::optional<std::string> {
    if (!store_up) return std::nullopt;
    // As the service reads it: a missing node is created with its default.
    Result<std::string> v = czk::GetConfigParam(node);
    if (!v) {
      store_errors.push_back(strfmt::Sprintf("store node %s: %s", node, v.error()));
      return std::nullopt;
    }
    return std::move(v).value();
  };

  const std::vector<Effective> settings = Resolve(sources);
  problems.insert(problems.end(), store_errors.begin(), store_errors.end());
  std::fprintf(out, "settings:\n");
  for (const Effective& e : settings) std::fprintf(out, "  %s\n", Describe(e).c_str());
  for (std::string& p : Problems(settings)) problems.push_back(std::move(p));

  // The certificates are always checked and printed, even when no link uses them.
  std::vector<std::string> tls_problems = checkCertificates(out);
  // find() is not checked for null here; every name passed to it below is a row of the table.
  const auto value = [&](std::string_view name) { return find(settings, name)->value; };
  // The material matters only when some link uses TLS: the store always does, the others
  // unless their secure mode is "no".
  const bool tls_used =
      sources.store_configured ||
      (!value(es::kEnvESURI).empty() && lower(value(es::kEnvESSecureMode)) != "no") ||
      (!value(mq::internal::kEnvKafkaURI).empty() &&
       lower(value(mq::internal::kEnvKafkaSecureMode)) != "no");
  if (tls_used) {
    problems.insert(problems.end(), tls_problems.begin(), tls_problems.end());
  } else if (!tls_problems.empty()) {
    std::fprintf(out, "  (no link uses TLS: not counted as a problem)\n");
  }

  // Returns 0 only when no problem was counted; otherwise each problem is printed, then the count,
  // and 1 is returned.
  if (problems.empty()) {
    std::fprintf(out, "configuration OK\n");
    return 0;
  }
  for (const std::string& p : problems) std::fprintf(out, "problem: %s\n", p.c_str());
  std::fprintf(out, "%zu problem(s) found\n", problems.size());
  return 1;
}

}  // namespace agg::service
