#include "es/init.h"

#include <cstdlib>

#include "clog/clog.h"
#include "ctserr/error.h"
#include "czk/params.h"

namespace agg::es {
namespace {

bool isNo(std::string_view text) {
  return text.size() == 2 && (text[0] == 'n' || text[0] == 'N') &&
         (text[1] == 'o' || text[1] == 'O');
}

std::string getEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

ParamRead getConfigParamWithRetry(std::string_view name) {
  const clog::LogFields log{"ELASTICSEARCH", "INIT"};
  Result<std::string> value = czk::GetConfigParamWithRetry(
      name, [&log](const Err& err, std::chrono::milliseconds pause, int attempt) {
        log.Errorf("%s, retrying in %v for the %d time", err, pause, attempt);
      });
  if (!value) return {{}, value.error()};
  return {std::move(value).value(), std::nullopt};
}

}  // namespace

InitSources DefaultInitSources() { return {&getConfigParamWithRetry, &getEnv}; }

Result<void> Init() { return Init(ESClient(), DefaultInitSources()); }

Result<void> Init(ElasticSearch& es, const InitSources& sources) {
  const clog::LogFields log{"ELASTICSEARCH", "INIT"};
  es.Config.IsSecure = true;

  ParamRead uris = sources.get_config_param(kParamESURI);
  es.Config.URIs = uris.value;
  std::string secure_mode;
  if (!uris.error && !uris.value.empty()) {
    // An error here leaves the text empty, which keeps secure mode on.
    secure_mode = sources.get_config_param(kParamESSecureMode).value;
  } else {
    es.Config.URIs = sources.getenv(kEnvESURI);
    secure_mode = sources.getenv(kEnvESSecureMode);
  }

  if (es.Config.URIs.empty()) {
    log.Errorf("Invalid ES details\n");
    return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details", std::move(uris.error));
  }
  if (isNo(secure_mode)) es.Config.IsSecure = false;

  Result<std::optional<APIDialect>> dialect = ParseDialectSetting(sources.getenv(kEnvESAPIDialect));
  if (!dialect) {
    log.Errorf("Invalid ES details: %s: %v\n", kEnvESAPIDialect, dialect.error());
    return ctserr::New(ctserr::ErrESInitFailed, "Invalid ES details", dialect.error());
  }
  es.Config.ForcedDialect = *dialect;

  if (Result<void> built = es.initClient(); !built) {
    log.Errorf("Error while initializing http client\n");
    return built;
  }
  log.Debugf("Successfully configured elastic search params\n");
  return Ok();
}

}  // namespace agg::es
