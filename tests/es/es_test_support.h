#pragma once

// Helpers shared by the Elasticsearch client's test binaries: captured log lines, a clock the
// test moves by hand, and unique names for indices on the shared node.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ctserr/error.h"
#include "es/client.h"
#include "support/log_capture.h"

namespace agg::ctserr {
// Lets test assertions stream errors into their failure messages.
inline std::ostream& operator<<(std::ostream& os, const ErrorT& e) { return os << e.String(); }
}  // namespace agg::ctserr

namespace agg::es::testing {

// The shared capture, under the name these tests use; its CountAt(level, text) counts the lines
// at a level.
using agg::testing::LogCapture;

// A steady clock that only moves when told to.
class FakeClock {
 public:
  SteadyTime Now() const { return SteadyTime(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

// Client options whose window clock is `clock` (which must outlive the client).
inline ElasticSearch::Options OptionsWithClock(const FakeClock& clock) {
  ElasticSearch::Options options;
  options.now = [&clock] { return clock.Now(); };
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
