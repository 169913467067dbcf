#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/lifecycle.h"
#include "service/process.h"
#include "service/signals.h"

int main() {
  // Before any thread exists, so that every thread inherits the block and SIGINT and SIGTERM
  // reach only the service's signal reader. With valid arguments this cannot fail.
  (void)agg::service::BlockTerminationSignals();
  // Still before any thread: libcurl's global set-up is not thread-safe. Nothing may be logged
  // yet (the start-up entry is the process's first), so a failure goes to standard error.
  if (auto prepared = agg::service::PrepareProcess(); !prepared) {
    std::fprintf(stderr, "aggregator: %s\n", prepared.error().String().c_str());
    return 1;
  }
  agg::service::ServiceOptions options;
  if (auto period = agg::service::TestWatchdogPeriod(
          std::getenv(std::string(agg::service::kEnvTestWatchdogPeriod).c_str()))) {
    options.watchdog_period = *period;
  }
  if (const char* address = std::getenv(std::string(agg::service::kEnvProfilingAddress).c_str())) {
    options.profiling_address = address;
  }
  return agg::service::RunService(options);
}
