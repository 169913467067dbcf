#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/build_info.h"
#include "service/lifecycle.h"
#include "service/process.h"
#include "service/settings.h"
#include "service/signals.h"

namespace {

constexpr const char* kUsage =
    "usage: aggregator [--check-config | --version | --help]\n"
    "\n"
    "Without arguments, runs the service (settings from the ZooKeeper store and the\n"
    "environment: see the README, Configuration).\n"
    "\n"
    "  --check-config  reads every setting as the service would (the store, then the\n"
    "                  environment, then the default), checks the values and the TLS client\n"
    "                  certificates, prints what the service would use and exits: 0 when all\n"
    "                  is well, 1 naming each problem\n"
    "  --version       prints the version and the git commit, exits 0\n"
    "  --help          prints this text, exits 0\n"
    "\n"
    "Any other argument is an error (exit status 2).\n";

// Exit status of a wrong command line, as most tools have it.
constexpr int kUsageError = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "aggregator: one argument at most\n%s", kUsage);
    return kUsageError;
  }
  const std::string_view command = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  if (command == "--version") {
    std::printf("aggregator %s, commit %s\n", std::string(agg::service::BuildVersion()).c_str(),
                std::string(agg::service::BuildCommit()).c_str());
    return 0;
  }
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!command.empty() && command != "--check-config") {
    std::fprintf(stderr, "aggregator: unknown argument \"%s\"\n%s", argv[1], kUsage);
    return kUsageError;
  }
  // A check runs with default signal handling: Ctrl-C ends it at once.
  if (command.empty()) {
    // Before any thread exists, so that every thread inherits the block and SIGINT, SIGTERM and
    // SIGHUP reach only the service's signal reader. With valid arguments this cannot fail.
    (void)agg::service::BlockTerminationSignals();
  }
  // Still before any thread: libcurl's global set-up is not thread-safe. Nothing may be logged
  // yet (the start-up entry is the process's first), so a failure goes to standard error.
  if (auto prepared = agg::service::PrepareProcess(); !prepared) {
    std::fprintf(stderr, "aggregator: %s\n", prepared.error().String().c_str());
    return 1;
  }
  if (command == "--check-config") return agg::service::CheckConfig(stdout);

  agg::service::ServiceOptions options;
  if (auto period = agg::service::TestWatchdogPeriod(
          std::getenv(std::string(agg::service::kEnvTestWatchdogPeriod).c_str()))) {
    options.watchdog_period = *period;
  }
  if (const char* address = std::getenv(std::string(agg::service::kEnvProfilingAddress).c_str())) {
    options.profiling_address = address;
  }
  if (const char* address = std::getenv(std::string(agg::service::kEnvHealthAddress).c_str())) {
    options.health_address = address;
  }
  return agg::service::RunService(options);
}
