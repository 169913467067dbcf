#pragma once

// Captures the logger's lines while it lives, at the level a level source would have given the
// logger, and puts the logger back to its start state (standard output, no level source)
// afterwards. Lines are kept as written: a line feed in a message reads \n.

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "common/channel.h"

namespace agg::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string level = "debug")
      : changes_(std::make_shared<Channel<std::string>>()) {
    clog::testing::Reset();
    clog::testing::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    clog::testing::SetLevelSource([level, ch = changes_]() -> Result<clog::LevelWatch> {
      return clog::LevelWatch{level, ch};
    });
    (void)clog::ClogInit();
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
  // The lines that contain `part`.
  std::vector<std::string> With(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.find(part) != std::string::npos; });
    return out;
  }
  // Index of the first line containing `text`, or -1.
  int Find(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  // Lines holding every one of `parts`.
  int Count(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view p) { return l.find(p) != std::string::npos; });
    }));
  }
  int Count(std::string_view text) const { return Count({text}); }
  // Lines at `level` ("debug", "error", ...) whose message contains `text`.
  int CountAt(std::string_view level, std::string_view text) const {
    const std::string prefix = "level=\"" + std::string(level) + "\" msg=\"";
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0 && l.find(text) != std::string::npos;
    }));
  }
  // Waits, up to `limit`, until Count(parts) reaches `want`; returns the last count.
  int WaitFor(std::initializer_list<std::string_view> parts, int want,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    int n = Count(parts);
    while (n < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      n = Count(parts);
    }
    return n;
  }
  // Every line, for a failure message.
  std::string Dump() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::shared_ptr<Channel<std::string>> changes_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace agg::testing
