/*
 * Swaps the logger's sink and level source for the life of one object and keeps every emitted line
 * under a mutex, so service threads and the test can share it. The constructor resets the logger,
 * installs both hooks, runs ClogInit and then clears the lines; the destructor closes the level
 * channel before removing the hooks.
 */
#pragma once

// Captures the logger's lines for a test, with the log level the store would have given.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clog/clog.h"
#include "common/channel.h"

namespace agg::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string level) : changes_(std::make_shared<Channel<std::string>>()) {
    clog::testing::Reset();
    clog::testing::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    // The level is fixed for the capture's life, because no method here sends on the channel.
    clog::testing::SetLevelSource([level, ch = changes_]() -> Result<clog::LevelWatch> {
      return clog::LevelWatch{level, ch};
    });
    (void)clog::ClogInit();
    // Drops whatever ClogInit logged, so Find indices count from the test's own entries.
    Clear();
  }
  ~LogCapture() {
    changes_->Close();
    clog::testing::ResetSink();
    clog::testing::Reset();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Index of the first line containing `text`, or -1.
  int Find(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  std::shared_ptr<Channel<std::string>> changes_;
  // Mutable so the const lookups can still take the lock.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace agg::testing
