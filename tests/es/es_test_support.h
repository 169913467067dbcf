#pragma once

// Helpers shared by the Elasticsearch client's test binaries: captured log lines, a clock the
// test moves by hand, and unique names for indices on the shared node.

#include <functional>
#include <string>
#include <string_view>

#include "es/client.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/print_error.h"

namespace agg::es::testing {

// The shared capture, under the name these tests use; its CountAt(level, text) counts the lines
// at a level.
using agg::testing::LogCapture;

// The shared clock the test moves by hand.
using agg::testing::FakeClock;

// Client options whose window clock is `clock` (which must outlive the client).
inline ElasticSearch::Options OptionsWithClock(const FakeClock& clock) {
  ElasticSearch::Options options;
  options.now = clock.Function();
  return options;
}

// Client options whose TLS material comes from `init_tls`.
inline ElasticSearch::Options OptionsWithTLS(
    std::function<Result<czk::TLSConfig>(czk::TLSFailure*)> init_tls) {
  ElasticSearch::Options options;
  options.init_tls = std::move(init_tls);
  return options;
}

// "<prefix>_<16 random hex digits>".
std::string UniqueName(std::string_view prefix);

}  // namespace agg::es::testing
