/*
 * Redirects the logger's output into memory for the lifetime of one object. The constructor resets
 * the logger, installs a sink that appends each line under a mutex, and supplies a level watch
 * fixed at "debug" before initialising. The destructor closes the level channel and then restores
 * the logger. Tests read the lines by substring through With and Count, and Clear empties them.
 * Copying is deleted because the sink lambda captures `this`.
 */
#pragma once

// Captures the logger's lines at debug level for the duration of a test.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clog/clog.h"

namespace agg::mq::testing {

class LogCapture {
 public:
  LogCapture() {
    clog::testing::Reset();
    clog::testing::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    clog::testing::SetLevelSource([ch = changes_]() -> Result<clog::LevelWatch> {
      return clog::LevelWatch{"debug", ch};
    });
    (void)clog::ClogInit();
  }
  ~LogCapture() {
    changes_->Close();
    clog::testing::ResetSink();
    clog::testing::Reset();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines that contain `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.find(part) != std::string::npos; });
    return out;
  }
  std::size_t Count(std::string_view part) const { return With(part).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  // Shared with the level-source lambda, which holds its own reference; closed first in the
  // destructor, before the sink is reset.
  std::shared_ptr<Channel<std::string>> changes_ = std::make_shared<Channel<std::string>>();
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace agg::mq::testing
