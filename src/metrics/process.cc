/*
 * Builds the standard process_* metric families from the process's own /proc entries and resource
 * limit at each scrape. ReadStat takes the raw /proc/self/stat line, ParseProcStat picks fields
 * out by position after the command name and turns clock ticks into seconds and pages into bytes,
 * and ProcessFamilies wraps each value as a one-sample family. Each source is read on its own, so
 * a failure drops only the families it feeds. The start time is worked out at the first successful
 * parse and reused after that.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace agg::metrics::internal {
namespace {

// The fields of /proc/self/stat read here, numbered as proc(5) numbers them.
constexpr int kUtime = 14;
constexpr int kStime = 15;
constexpr int kStarttime = 22;
constexpr int kVsize = 23;
constexpr int kRss = 24;

// The whole field must parse as an integer: "123" gives 123, while "12a" or an empty field gives
// nullopt, which makes the parse fail.
std::optional<double> Number(std::string_view field) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return static_cast<double>(value);
}

// /proc/self/stat is one short line; this reads it whole.
std::optional<std::string> ReadStat() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  std::size_t size = 0;
  // Reads until the 4096-byte buffer is full, end of file (0) or an error (-1); an empty result
  // has no ")" and is refused by ParseProcStat.
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(size);
  return text;
}

// Entries of /proc/self/fd, less the one the listing itself holds open.
std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory stream's own descriptor appears in the listing, so it is subtracted; "." and
  // ".." are skipped by their leading dot.
  return count - 1;
}

double SecondsOf(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  // For example, 5 s and 250000000 ns give 5.25.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric metric;
  // Only the slot matching `type` is filled; the other stays at its default.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {std::move(metric)}};
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text, long ticks_per_second,
                                      long page_size) {
  // The command name may hold anything, ")" included; it is the last ")" that closes it.
  const std::size_t close = text.rfind(')');
  // A non-positive tick rate (sysconf returns -1 on failure) is refused here rather than divided
  // by.
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::optional<double> utime, stime, starttime, vsize, rss;
  // Field 3 (the state) is the first after the name.
  for (int field = 3; field <= kRss; ++field) {
    const std::size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    // The last token may have no separator after it, so the end is capped at the remaining size.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    switch (field) {
      case kUtime:
        utime = Number(value);
        break;
      case kStime:
        stime = Number(value);
        break;
      case kStarttime:
        starttime = Number(value);
        break;
      case kVsize:
        vsize = Number(value);
        break;
      case kRss:
        rss = Number(value);
        break;
      default:
        break;
    }
  }
  if (!utime || !stime || !starttime || !vsize || !rss) return std::nullopt;
  const double ticks = static_cast<double>(ticks_per_second);
  // For example, utime 150 and stime 50 at 100 ticks per second give 2.0 CPU seconds; rss 1000
  // pages of 4096 bytes gives 4096000 bytes.
  return ProcStat{(*utime + *stime) / ticks, *vsize, *rss * static_cast<double>(page_size),
                  *starttime / ticks};
}

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // The four stat-based families appear only when both the read and the parse succeed.
  if (std::optional<std::string> text = ReadStat()) {
    if (std::optional<ProcStat> stat =
            ParseProcStat(*text, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE))) {
      out.push_back(Family("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::Counter,
                           stat->cpu_seconds));
      out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, stat->virtual_bytes));
      out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, stat->resident_bytes));
      // The start is counted in the boot clock, which needs no other file of /proc: the time
      // since then, taken from the wall clock. Computed once, so that it never jitters.
      static const double start =
          SecondsOf(CLOCK_REALTIME) - SecondsOf(CLOCK_BOOTTIME) + stat->started_after_boot_seconds;
      // For example, a wall clock of 1000 s and a boot clock of 200 s put boot at 800; a starttime
      // of 50 s gives 850.
      out.push_back(Family("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, start));
    }
  }
  if (std::optional<double> fds = OpenFds()) {
    out.push_back(
        Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  // rlim_cur is the soft limit; when getrlimit fails, the family is left out.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace agg::metrics::internal
