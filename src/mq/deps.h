#pragma once

// What a Kafka consumer takes from the rest of the service: the configuration store, the TLS
// client material, the process environment, and the pauses and time limits of creating a
// client and committing offsets. DefaultDeps() gives the service's own; tests replace single
// members (a fake store, a zero pause) and pass the result to NewConsumerWith.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "ctserr/result.h"

namespace agg::mq {

// PEM texts of the TLS client material for the broker connections.
// Holds a private key: never print, log or store it anywhere but in the Kafka client.
struct TlsPem {
  std::string ca;    // the trusted root certificates
  std::string cert;  // the client certificate chain, leaf first
  std::string key;   // the client certificate's private key
};

// The step of loading TLS material that failed; each has its own log line.
enum class TlsStep {
  kReadCA,       // the root CA file could not be read
  kLoadKeyPair,  // the certificate and key could not be loaded, or do not match
};

struct Deps {
  // Reads a parameter of the configuration store by name ("kafkauri", "kafkasecuremode").
  std::function<Result<std::string>(std::string_view name)> get_config_param;
  // Loads the TLS client material; on failure sets `failed_step`.
  std::function<Result<TlsPem>(TlsStep& failed_step)> init_tls;
  // Reads an environment variable; an unset variable reads as empty.
  std::function<std::string(std::string_view name)> getenv;
  // Waits between attempts to make the client.
  std::function<void(std::chrono::milliseconds)> pause;

  // Making the client: attempts, and the pause after each failed one.
  int create_attempts = 3;
  std::chrono::milliseconds create_pause{3000};
  // How long one attempt waits for a broker to answer: the client asks for metadata again every
  // `metadata_retry_backoff`, up to `metadata_retry_max` times.
  int metadata_retry_max = 5;
  std::chrono::milliseconds metadata_retry_backoff{2000};
  // How often the recorded position is committed to Kafka.
  std::chrono::milliseconds commit_interval{1000};
  // Time limit of one request to the brokers made on the caller's thread: the group's committed
  // offset, the partition's offset range, a commit.
  std::chrono::milliseconds request_timeout{10000};
};

// The service's dependencies: the configuration store, the certificate files, the real
// environment, real sleeps, and the time limits above.
Deps DefaultDeps();

}  // namespace agg::mq
