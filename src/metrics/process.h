#pragma once

// The process metrics every Prometheus client library exports under the same names and help
// texts (process_cpu_seconds_total, process_resident_memory_bytes, ...), which dashboards and
// alerts written for any service expect. prometheus-cpp has no collector for them, so they are
// read here, at scrape time. Only /proc/self is read: the unit shows the process its own
// entries of /proc and nothing else.

#include <prometheus/metric_family.h>

#include <optional>
#include <string_view>
#include <vector>

namespace agg::metrics::internal {

// What /proc/self/stat tells.
struct ProcStat {
  double cpu_seconds = 0;                 // user + system time
  double virtual_bytes = 0;               // vsize
  double resident_bytes = 0;              // rss, in bytes
  double started_after_boot_seconds = 0;  // starttime
};

// Parses the text of /proc/self/stat, whose second field (the command name, in parentheses)
// may itself hold spaces and parentheses. nullopt when a field is missing or not a number.
std::optional<ProcStat> ParseProcStat(std::string_view text, long ticks_per_second, long page_size);

// The process_* families as read now. A value that cannot be read is left out rather than
// shown as 0.
std::vector<prometheus::MetricFamily> ProcessFamilies();

}  // namespace agg::metrics::internal
