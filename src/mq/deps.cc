/*
 * Builds the service's default dependencies: each function member forwards to the configuration
 * store, the TLS loader, the process environment or a real sleep, while the time limits keep their
 * declared defaults.
 */
#include "mq/deps.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "czk/params.h"
#include "czk/tls_material.h"

namespace agg::mq {

Deps DefaultDeps() {
  Deps d;
  d.get_config_param = [](std::string_view name) { return czk::GetConfigParam(name); };
  d.init_tls = [](TlsStep& failed_step) -> Result<TlsPem> {
    czk::TLSFailure failure = czk::TLSFailure::kNone;
    Result<czk::TLSConfig> tls = czk::initTLS(&failure);
    if (!tls) {
      // Any failure other than loading the key pair counts as the CA step, including when initTLS
      // leaves `failure` at kNone.
      failed_step =
          failure == czk::TLSFailure::kLoadKeyPair ? TlsStep::kLoadKeyPair : TlsStep::kReadCA;
      return tls.error();
    }
    return TlsPem{std::move(tls->ca_pem), std::move(tls->cert_pem), std::move(tls->key_pem)};
  };
  d.getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
  d.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return d;
}

}  // namespace agg::mq
