#include "mq/internal/config.h"

#include <openssl/x509_vfy.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "clog/clog.h"
#include "common/format.h"
#include "ctserr/error.h"
#include "net/dial.h"

namespace agg::mq::internal {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The client's own log lines join the service's log instead of going to standard error.
void LogToClog(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  const char* name = rk != nullptr ? rd_kafka_name(rk) : "";
  if (level <= LOG_ERR) {
    log.Errorf("Kafka client %v %v: %v\n", name, fac, buf);
  } else if (level == LOG_WARNING) {
    log.Warnf("Kafka client %v %v: %v\n", name, fac, buf);
  } else {
    log.Debugf("Kafka client %v %v: %v\n", name, fac, buf);
  }
}

// With no trusted root at all the client would fall back to the system's roots; every broker
// certificate is refused instead.
int RefuseEveryCertificate(rd_kafka_t*, const char*, int32_t, int* x509_error, int, const char*,
                           size_t, char* errstr, size_t errstr_size, void*) {
  *x509_error = X509_V_ERR_CERT_UNTRUSTED;
  std::snprintf(errstr, errstr_size, "no trusted root certificate is configured");
  return 0;
}

// OpenSSL's verdict on each broker certificate stands; a refusal gets its reason in words,
// which the client logs with the broker's name. Its own handshake error says only that the
// verification failed, whatever the cause (host name, expiry, issuer).
int ExplainRefusal(rd_kafka_t*, const char*, int32_t, int* x509_error, int, const char*, size_t,
                   char* errstr, size_t errstr_size, void*) {
  if (*x509_error == X509_V_OK) return 1;
  std::snprintf(errstr, errstr_size, "%s", X509_verify_cert_error_string(*x509_error));
  return 0;
}

// The first entry of the broker list that is not "host:port", named by its place.
std::optional<std::string> MalformedBroker(const std::string& brokers) {
  std::size_t start = 0;
  for (int n = 1;; ++n) {
    const std::size_t comma = brokers.find(',', start);
    const std::string entry =
        brokers.substr(start, comma == std::string::npos ? comma : comma - start);
    if (entry.empty()) return strfmt::Sprintf("broker list entry %d is empty", n);
    if (auto hp = net::SplitHostPort(entry); !hp) {
      return strfmt::Sprintf("broker list entry %d: %s", n, hp.error());
    }
    if (comma == std::string::npos) return std::nullopt;
    start = comma + 1;
  }
}

}  // namespace

Result<KafkaDetails> getConfig(const Deps& deps) {
  clog::LogFields log{"MESSAGE QUEUE", "INIT"};
  std::string brokers;
  std::string secure_mode;
  std::optional<Err> remembered;

  Result<std::string> uri = deps.get_config_param(kParamKafkaURI);
  if (uri && !uri->empty()) {
    brokers = *uri;
    Result<std::string> mode = deps.get_config_param(kParamKafkaSecureMode);
    if (mode) {
      secure_mode = *mode;
    } else {
      remembered = mode.error();
    }
  } else {
    brokers = deps.getenv(kEnvKafkaURI);
    secure_mode = deps.getenv(kEnvKafkaSecureMode);
    if (!uri) remembered = uri.error();
  }
  log.Debugf("Configured Kafka URI: %v, Secure mode: %v\n", brokers, secure_mode);

  if (!brokers.empty() && !secure_mode.empty()) {
    // A malformed list would only show as brokers that never answer, after the client's
    // retries: name the wrong entry instead.
    if (std::optional<std::string> wrong = MalformedBroker(brokers)) {
      log.Errorf("Invalid Kafka details: %v\n", *wrong);
      return ctserr::New(ctserr::ErrInvalidInput, "Invalid Kafka details",
                         ctserr::New(ctserr::ErrInvalidInput, *wrong));
    }
    // A store failure that the environment covered is not reported.
    return KafkaDetails{std::move(brokers), Lower(secure_mode) != "no"};
  }
  log.Errorf("Invalid Kafka details: %v\n", remembered);
  return ctserr::New(ctserr::ErrInvalidInput, "Invalid Kafka details", remembered);
}

Result<void> SetConf(rd_kafka_conf_t& conf, const char* name, const std::string& value) {
  char errstr[512];
  if (rd_kafka_conf_set(&conf, name, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    return Err::Plain(errstr);
  }
  return Ok();
}

Result<ConfPtr> ConnectionConf(const std::string& client_id, const KafkaDetails& details,
                               const TlsPem* pem) {
  ConfPtr conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), &LogToClog);

  struct Setting {
    const char* name;
    std::string value;
  };
  std::vector<Setting> settings = {
      {"client.id", client_id},
      {"bootstrap.servers", details.brokers},
  };
  if (pem != nullptr) {
    settings.push_back({"security.protocol", "ssl"});
    if (!pem->ca.empty()) {
      settings.push_back({"ssl.ca.pem", pem->ca});
      rd_kafka_conf_set_ssl_cert_verify_cb(conf.get(), &ExplainRefusal);
    } else {
      rd_kafka_conf_set_ssl_cert_verify_cb(conf.get(), &RefuseEveryCertificate);
    }
    settings.push_back({"ssl.certificate.pem", pem->cert});
    settings.push_back({"ssl.key.pem", pem->key});
    // The broker's certificate must name the host (or address) dialled.
    settings.push_back({"ssl.endpoint.identification.algorithm", "https"});
    // TLS 1.2 at least, as on the other two links. The client has no setting for the lowest
    // protocol version, so the floor is set through the cipher list: without the suites that
    // TLS 1.0 and 1.1 can use, no handshake below 1.2 is possible. TLS 1.3 suites are listed
    // apart and stay the library's defaults.
    settings.push_back({"ssl.cipher.suites", std::string(kTLS12CipherList)});
  }
  for (const Setting& s : settings) {
    Result<void> r = SetConf(*conf, s.name, s.value);
    if (!r) return r.error();
  }
  return conf;
}

Result<ConfPtr> ClientConf(std::string_view topic, const KafkaDetails& details, const TlsPem* pem) {
  Result<ConfPtr> conf = ConnectionConf("QUELTA" + std::string(topic) + "Consumer", details, pem);
  if (!conf) return conf.error();

  struct Setting {
    const char* name;
    const char* value;
  };
  const Setting settings[] = {
      // The application decides which offsets are committed, and when.
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      // Should the next fetch position leave the partition's range while consuming (records
      // deleted under a slow consumer, a truncated topic), go on from the oldest message still
      // held rather than jump to the newest: a jump would skip messages Kafka still has.
      {"auto.offset.reset", "earliest"},
      // The client's own read-ahead: it stops fetching once this much is queued and not yet
      // taken by the message loop. Together with the loop's flow gate this bounds the memory a
      // backlog can take (the client's default would queue 64 MiB more).
      {"queued.max.messages.kbytes", "16384"},
      {"queued.min.messages", "10000"},
      // Up to 8 MiB per fetch, not the client's 1 MiB: a chunk event is about half a megabyte,
      // so 1 MiB fetches cost the broker a TLS round of its own for every two events.
      {"fetch.message.max.bytes", "8388608"},
  };
  for (const Setting& s : settings) {
    Result<void> r = SetConf(**conf, s.name, s.value);
    if (!r) return r.error();
  }
  return conf;
}

}  // namespace agg::mq::internal
