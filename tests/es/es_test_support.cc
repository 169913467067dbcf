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
// The logger runs at debug level without a configuration store, writing nowhere unless a
// LogCapture is alive.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    clog::testing::Reset();
    clog::testing::SetSink(&dropLine);
    changes_ = std::make_shared<Channel<std::string>>();
    clog::testing::SetLevelSource([ch = changes_]() -> Result<clog::LevelWatch> {
      return clog::LevelWatch{"debug", ch};
    });
    ASSERT_TRUE(clog::ClogInit());
  }
  void TearDown() override {
    changes_->Close();
    curl_global_cleanup();
  }

 private:
  std::shared_ptr<Channel<std::string>> changes_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

LogCapture::LogCapture() {
  clog::testing::SetSink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { clog::testing::SetSink(&dropLine); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

int LogCapture::Count(std::string_view level, std::string_view text) const {
  const std::string prefix = "level=\"" + std::string(level) + "\" msg=\"";
  std::lock_guard lock(mu_);
  int n = 0;
  for (const std::string& line : lines_) {
    if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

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
