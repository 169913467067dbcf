#include "aggregation/cal.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clog/clog.h"

namespace agg::aggregation {

std::int64_t AggregatorThreads(const char* env_value) {
  std::int64_t count = kDefaultAggregatorThreads;
  if (env_value != nullptr) {
    std::string_view text(env_value);
    // A leading "+" is a valid sign in the integer syntax; from_chars accepts only "-".
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    std::int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) count = parsed;
  }
  return count < 1 ? 1 : count;
}

std::unique_ptr<CAL> NewCAL() {
  const std::int64_t workers =
      AggregatorThreads(std::getenv(std::string(kEnvAggregatorThreads).c_str()));
  auto cal = std::make_unique<CAL>();
  cal->AggregatorBrokers = pool::NewWorkerPool(workers);
  cal->AggregatorBrokers->Do(std::string(kAggregatorPoolName));
  clog::LogFields{"AGGCAL", "INIT"}.Debugf("Aggregator Pool Inited with workers=%v\n", workers);
  return cal;
}

void CAL::Stop() {
  AggregatorBrokers->Stop();
  clog::LogFields{"AGGCAL", "STOP"}.Debugf("Aggregator Brokers Pool stopped");
}

}  // namespace agg::aggregation
