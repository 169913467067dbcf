#include "mq/deps.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "ctserr/error.h"

namespace agg::mq {

Deps DefaultDeps() {
  Deps d;
  // TODO(mq): read the parameter with czk::GetConfigParam once the configuration store lands.
  // Until then the store reads as unavailable and the consumer takes KAFKA_URI and
  // KAFKA_SECURE_MODE from the environment.
  d.get_config_param = [](std::string_view) -> Result<std::string> {
    return ctserr::New(ctserr::ErrConfigReadFailed, "configuration store not available");
  };
  // TODO(mq): load the material with czk::initTLS (its ca_pem, cert_pem and key_pem, and its
  // failed step mapped to TlsStep) once the configuration store lands.
  d.init_tls = [](TlsStep& failed_step) -> Result<TlsPem> {
    failed_step = TlsStep::kReadCA;
    return Err::Plain("TLS client material not available");
  };
  d.getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
  d.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return d;
}

}  // namespace agg::mq
