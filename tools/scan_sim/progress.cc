/*
 * Draws a throttled progress bar on standard error and prints a closing summary with rates. Update
 * checks the throttle and calls Draw; Finish forces one last Draw so the bar shows the final
 * count, ends its line, then writes the totals. start_ anchors every rate, while last_draw_ and
 * drawn_ hold the throttle state.
 */
#include "progress.h"

#include <cstdio>

namespace agg::scansim {
namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Progress::Progress(uint64_t total, bool bar)
    : total_(total), bar_(bar), start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

void Progress::Update(uint64_t done) {
  if (!bar_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call always draws because drawn_ is still false; later calls within 100 ms of the
  // previous draw are dropped.
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  Draw(done);
}

void Progress::Draw(uint64_t done) {
  constexpr int kWidth = 30;
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start_);
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  if (total_ > 0) {
    // Clamped so a done above total still shows a full bar and 100 %: done 15 of 10 gives share
    // 1.0 and filled 30.
    const double share =
        done >= total_ ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
    const int filled = static_cast<int>(share * kWidth);
    // The \r returns to the start of the line so each draw overwrites the last; the precision
    // takes `filled` characters from the 30 hashes, and the width pads the rest with spaces.
    std::fprintf(stderr, "\r[%.*s%*s] %3d%% %llu/%llu events %.0f/s ", filled,
                 "##############################", kWidth - filled, "",
                 static_cast<int>(share * 100), static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_), rate);
  } else {
    std::fprintf(stderr, "\r%llu events %.0f/s ", static_cast<unsigned long long>(done), rate);
  }
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Finish(const std::string& verb, uint64_t events, uint64_t file_records,
                      uint64_t bytes) {
  if (bar_) {
    Draw(events);
    std::fputc('\n', stderr);
  }
  const double elapsed = Seconds(std::chrono::steady_clock::now() - start_);
  const double per_second = elapsed > 0 ? 1 / elapsed : 0;
  std::fprintf(stderr,
               "scan-sim: %s %llu events (%llu file records, %llu bytes) in %.2f s: "
               "%.0f events/s, %.0f file records/s\n",
               verb.c_str(), static_cast<unsigned long long>(events),
               static_cast<unsigned long long>(file_records),
               static_cast<unsigned long long>(bytes), elapsed,
               static_cast<double>(events) * per_second,
               static_cast<double>(file_records) * per_second);
}

}  // namespace agg::scansim
