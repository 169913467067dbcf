#pragma once

// The Kafka settings of the consumer and the client configuration built from them.

#include <chrono>
#include <string>
#include <string_view>

#include "ctserr/result.h"
#include "mq/deps.h"
#include "mq/internal/rdkafka_ptr.h"

namespace agg::mq::internal {

inline constexpr std::string_view kParamKafkaURI = "kafkauri";
inline constexpr std::string_view kParamKafkaSecureMode = "kafkasecuremode";
inline constexpr std::string_view kEnvKafkaURI = "KAFKA_URI";
inline constexpr std::string_view kEnvKafkaSecureMode = "KAFKA_SECURE_MODE";

// The TLS 1.2 floor of the broker connections, as an OpenSSL cipher list: every default suite
// except those that TLS 1.0 and 1.1 can negotiate.
inline constexpr std::string_view kTLS12CipherList = "DEFAULT:!SSLv3:!TLSv1";

// The broker list and whether to use TLS.
struct KafkaDetails {
  std::string brokers;  // "host:port" entries separated by ","
  bool secure = true;
};

// Reads the broker list and the secure mode from the configuration store, or from KAFKA_URI and
// KAFKA_SECURE_MODE when the store has no broker list (or cannot be read). Only "no", in any
// letter case, turns TLS off. Fails with ErrInvalidInput "Invalid Kafka details" (caused by the
// store's error, if there was one) when either setting ends up empty, or naming the first
// entry of the broker list that is not "host:port". Logs as it goes.
Result<KafkaDetails> getConfig(const Deps& deps);

// What every client of the service's brokers shares, consumer or producer: the client
// identifier, the brokers, the service's log, and TLS from `pem` when it is given (with the
// broker's host name or address checked against its certificate). Fails when the client
// rejects a setting.
Result<ConfPtr> ConnectionConf(const std::string& client_id, const KafkaDetails& details,
                               const TlsPem* pem);

// The client configuration of a consumer of `topic`: ConnectionConf with offsets left to the
// application. Fails when the client rejects a setting.
Result<ConfPtr> ClientConf(std::string_view topic, const KafkaDetails& details, const TlsPem* pem);

// Sets one client setting; the client's rejection becomes the error.
Result<void> SetConf(rd_kafka_conf_t& conf, const char* name, const std::string& value);

}  // namespace agg::mq::internal
