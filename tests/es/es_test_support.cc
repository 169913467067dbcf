#include "es_test_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "clog/clog.h"
#include "common/format.h"

namespace agg::es::testing {
namespace {

void dropLine(std::string_view) {}

// libcurl is initialised once per process, before any test thread, as the service's main does.
// The logger has no level source, so it runs at debug; its lines are dropped until a
// LogCapture takes them.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    clog::testing::Reset();
    clog::testing::SetSink(&dropLine);
  }
  void TearDown() override { curl_global_cleanup(); }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

std::string UniqueName(std::string_view prefix) {
  std::random_device rd;
  std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::string out(prefix);
  out += '_';
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i, r >>= 4) out += kHex[r & 0xf];
  return out;
}

}  // namespace agg::es::testing
