// The scrape's own gauges: the process metrics, the freshness of the written events, the age of
// the consumer's position, and the request-duration buckets. CTest runs each test in a process
// of its own, so each starts from a fresh registry.

#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/process.h"

namespace agg::metrics {
namespace {

using namespace std::chrono_literals;

// The value of the unlabelled sample `name` in a scrape, if there is one.
std::optional<double> Sample(const std::string& scrape, std::string_view name) {
  const std::string line = "\n" + std::string(name) + " ";
  const std::size_t at = scrape.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(scrape.c_str() + at + line.size(), nullptr);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ProcStat, ReadsTheFieldsWhateverTheCommandName) {
  // Fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime vsize rss ...
  const std::string tail =
      " S 1 2 3 0 -1 4194560 10 0 0 0 250 50 7 7 20 0 4 0 1000 123456789 300 18446744073709551615";
  struct Case {
    std::string_view what;
    std::string text;
  };
  const Case cases[] = {
      {"a plain name", "4242 (aggregator)" + tail + "\n"},
      {"spaces and parentheses in the name", "4242 (a) (b c) S)" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<internal::ProcStat> stat = internal::ParseProcStat(c.text, 100, 4096);
    ASSERT_TRUE(stat);
    EXPECT_DOUBLE_EQ(stat->cpu_seconds, 3.0);  // (250 + 50) ticks, children not counted
    EXPECT_DOUBLE_EQ(stat->started_after_boot_seconds, 10.0);
    EXPECT_DOUBLE_EQ(stat->virtual_bytes, 123456789);
    EXPECT_DOUBLE_EQ(stat->resident_bytes, 300.0 * 4096);
  }
  EXPECT_FALSE(internal::ParseProcStat("4242 (aggregator) S 1 2 3", 100, 4096)) << "cut short";
  EXPECT_FALSE(internal::ParseProcStat("4242 aggregator" + tail, 100, 4096)) << "no name";
  EXPECT_FALSE(internal::ParseProcStat(
      "4242 (x) S 1 2 3 0 -1 4194560 10 0 0 0 2x0" + tail.substr(tail.find(" 50 ")), 100, 4096))
      << "not a number";
}

TEST(Scrape, CarriesTheStandardProcessMetricsWithSaneValues) {
  const std::string scrape = Scrape();
  for (std::string_view type :
       {"# TYPE process_cpu_seconds_total counter", "# TYPE process_resident_memory_bytes gauge",
        "# TYPE process_virtual_memory_bytes gauge", "# TYPE process_open_fds gauge",
        "# TYPE process_max_fds gauge", "# TYPE process_start_time_seconds gauge",
        "# HELP process_cpu_seconds_total Total user and system CPU time "
        "spent in seconds."}) {
    EXPECT_NE(scrape.find(type), std::string::npos) << type << "\n" << scrape;
  }
  const double resident = Sample(scrape, "process_resident_memory_bytes").value_or(-1);
  EXPECT_GT(resident, 1 << 20);
  EXPECT_GE(Sample(scrape, "process_virtual_memory_bytes").value_or(-1), resident);
  EXPECT_GE(Sample(scrape, "process_cpu_seconds_total").value_or(-1), 0);
  // Standard input, output and error at least; the listing's own descriptor is not counted.
  const double open = Sample(scrape, "process_open_fds").value_or(-1);
  EXPECT_GE(open, 3);
  EXPECT_LE(open, Sample(scrape, "process_max_fds").value_or(-1));
  // This process started a moment ago: within the last hour, not in the future.
  const double start = Sample(scrape, "process_start_time_seconds").value_or(-1);
  EXPECT_GT(start, Now() - 3600);
  EXPECT_LE(start, Now() + 1);
  // One more descriptor shows in the next scrape.
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Sample(Scrape(), "process_open_fds"), open + 1);
  ::close(fd);
}

TEST(Scrape, FreshnessShowsTheNewestWrittenEventOnceThereIsOne) {
  EXPECT_EQ(Scrape().find("aggregator_newest_written_event_timestamp_seconds "), std::string::npos)
      << "nothing written yet: no time to show";

  const auto ms = [](double seconds) { return static_cast<std::int64_t>(seconds * 1000); };
  const double newest = Now() - 120;
  EventWritten(ms(newest - 60));
  EventWritten(ms(newest));
  EventWritten(ms(newest - 30));  // an older event finishing later (another lane) changes nothing
  EventWritten(-1);               // a message without a timestamp
  const std::string scrape = Scrape();
  EXPECT_NEAR(Sample(scrape, "aggregator_newest_written_event_timestamp_seconds").value_or(0),
              newest, 0.002);
  const double age = Sample(scrape, "aggregator_newest_written_event_age_seconds").value_or(-1);
  EXPECT_GE(age, 120);
  EXPECT_LT(age, 120 + 600) << "the age is taken at the scrape";

  // A producer whose clock runs ahead: the event is as fresh as can be, never negative.
  EventWritten(ms(Now() + 3600));
  EXPECT_EQ(Sample(Scrape(), "aggregator_newest_written_event_age_seconds"), 0);
}

TEST(Scrape, ThePositionAgeCountsFromWhenTheLagWasRead) {
  SetConsumerPosition(10, 4, std::chrono::system_clock::now() - 90s);
  const std::string scrape = Scrape();
  EXPECT_EQ(Sample(scrape, "aggregator_consumer_lag"), 6);
  EXPECT_EQ(Sample(scrape, "aggregator_committed_offset"), 4);
  const double age = Sample(scrape, "aggregator_consumer_position_age_seconds").value_or(-1);
  EXPECT_GE(age, 90);
  EXPECT_LT(age, 90 + 600);

  SetConsumerPosition(10, 12, std::chrono::system_clock::now() + 5s);
  EXPECT_EQ(Sample(Scrape(), "aggregator_consumer_lag"), 0) << "committed past the watermark";
  EXPECT_EQ(Sample(Scrape(), "aggregator_consumer_position_age_seconds"), 0);
}

TEST(Scrape, PartitionGaugesFollowTheHeldPartitions) {
  SetPartitions({{0, 100, 40}, {3, 50, 50}, {5, -1, -1}});
  std::string scrape = Scrape();
  EXPECT_EQ(Sample(scrape, "aggregator_partitions_assigned"), 3);
  EXPECT_EQ(Sample(scrape, "aggregator_partition_lag{partition=\"0\"}"), 60);
  EXPECT_EQ(Sample(scrape, "aggregator_partition_committed_offset{partition=\"0\"}"), 40);
  EXPECT_EQ(Sample(scrape, "aggregator_partition_lag{partition=\"3\"}"), 0);
  EXPECT_EQ(Sample(scrape, "aggregator_partition_lag{partition=\"5\"}"), 0)
      << "no watermark seen yet: no lag to show";
  EXPECT_EQ(Sample(scrape, "aggregator_partition_committed_offset{partition=\"5\"}"), -1);

  // A partition moved to another instance is no longer exported by this one.
  SetPartitions({{3, 70, 55}});
  scrape = Scrape();
  EXPECT_EQ(Sample(scrape, "aggregator_partitions_assigned"), 1);
  EXPECT_EQ(Sample(scrape, "aggregator_partition_lag{partition=\"3\"}"), 15);
  EXPECT_EQ(scrape.find("partition=\"0\""), std::string::npos);
  EXPECT_EQ(scrape.find("partition=\"5\""), std::string::npos);
}

TEST(Scrape, RequestDurationBucketsReachTheClientTimeOut) {
  SearchStoreRequest("bulk", 200, 250);
  const std::string scrape = Scrape();
  const std::string prefix = "aggregator_search_store_request_duration_seconds_bucket{";
  EXPECT_NE(scrape.find(prefix + "operation=\"bulk\",le=\"120\"} 0\n"), std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find(prefix + "operation=\"bulk\",le=\"300\"} 1\n"), std::string::npos)
      << scrape;
}

}  // namespace
}  // namespace agg::metrics
