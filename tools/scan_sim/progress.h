#pragma once

// A one-line progress bar on standard error, redrawn in place at most ten times a second, and
// the closing rate line. Without a terminal (a log file, CI) only the closing line is written.
// Not thread-safe.

#include <chrono>
#include <cstdint>
#include <string>

namespace agg::scansim {

class Progress {
 public:
  // `total` is the number of events expected (0 when unknown); `bar` false shows no bar.
  Progress(uint64_t total, bool bar);

  // Redraws the bar for `done` acknowledged events, unless it was drawn less than 100 ms ago.
  void Update(uint64_t done);

  // Ends the bar and writes "<verb> N events (R file records, B bytes) in T s: ... /s".
  void Finish(const std::string& verb, uint64_t events, uint64_t file_records, uint64_t bytes);

 private:
  void Draw(uint64_t done);

  uint64_t total_;
  bool bar_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace agg::scansim
