// The partition a producer must choose for each event, and the scanner simulator choosing it.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "producer.h"
#include "replay.h"
#include "scan_model.h"

namespace agg::scansim {
namespace {

// The worked examples of the README's "Partitioning events": a producer in another language
// checks its own rule against these, so they must stay what the simulator computes. The hashes
// with the top bit set show the mask at work: without it the first of them would land on 5,
// the second on 1.
TEST(ScanSimPartitions, TheReadmeExamples) {
  const struct {
    std::string volume_id;
    std::int32_t partitions;
    std::int32_t want;
  } cases[] = {
      {"vol-0001", 6, 5},
      {"9c0e4f5a-3b1d-4e7a-8f2c-1a2b3c4d5e6f", 6, 3},
      {"fs01:/export/home", 6, 5},
      {"engineering-share", 6, 0},
      {"", 6, 3},
      {"vol-0001", 1, 0},
      {"fs01:/export/home", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume_id + " of " + std::to_string(c.partitions));
    EXPECT_EQ(VolumePartition(c.volume_id, c.partitions), c.want);
  }
}

// With a partition count, each event goes to its volume's partition and an event without a
// volume to 0; without one, every event goes to the fixed partition, as before.
TEST(ScanSimPartitions, TheProducerChoosesByVolumeOnlyWithAPartitionCount) {
  ProducerOptions spread;
  spread.brokers = "127.0.0.1:1";
  spread.topic = "InsightsEvents";
  spread.partitions = 6;
  spread.partition = 4;  // unused with a partition count
  auto by_volume = Producer::Create(spread);
  ASSERT_TRUE(by_volume) << by_volume.error().String();
  EXPECT_EQ((*by_volume)->PartitionFor("vol-0001"), 5);
  EXPECT_EQ((*by_volume)->PartitionFor(""), 3) << "an empty volume ID is still a volume";
  EXPECT_EQ((*by_volume)->PartitionFor(std::nullopt), 0);

  for (const std::int32_t fixed : {0, 2}) {
    ProducerOptions one = spread;
    one.partitions = 0;
    one.partition = fixed;
    auto producer = Producer::Create(one);
    ASSERT_TRUE(producer) << producer.error().String();
    EXPECT_EQ((*producer)->PartitionFor("vol-0001"), fixed);
    EXPECT_EQ((*producer)->PartitionFor(std::nullopt), fixed);
  }
  ProducerOptions by_key = spread;
  by_key.partitions = 0;
  by_key.partition = -1;
  auto keyed = Producer::Create(by_key);
  ASSERT_TRUE(keyed) << keyed.error().String();
  EXPECT_EQ((*keyed)->PartitionFor("vol-0001"), RD_KAFKA_PARTITION_UA);
}

// What chooses the partition is the payload's own volumeID, for generated events and for
// recorded ones alike; the status update names no volume.
TEST(ScanSimPartitions, EventsCarryThePayloadsVolumeID) {
  ScanOptions options;
  options.volumes = 2;
  options.files_per_volume = 5;
  options.chunk_size = 2;
  std::vector<Event> events;
  ASSERT_TRUE(GenerateScan(options, [&](Event&& e) {
    events.push_back(std::move(e));
    return true;
  }));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().key, kKeyStatusUpdate);
  EXPECT_FALSE(events.back().volume_id);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const Event& e = events[i];
    SCOPED_TRACE(std::string(e.key) + " " + std::to_string(i));
    ASSERT_TRUE(e.volume_id);
    EXPECT_NE(e.value.find("\"volumeID\":\"" + *e.volume_id + "\""), std::string::npos) << e.value;
  }
  EXPECT_NE(events.front().volume_id, events[events.size() - 2].volume_id) << "two volumes";

  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("scan_sim_partitions_" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
    out << R"({"key":"status","value":{"volumeID":"a","status":"running"}})"
        << "\n"
        << R"({"key":"fileInfo","value":"{\"volumeID\":\"b\",\"files\":[]}"})"
        << "\n"
        << R"({"key":"fileInfo","value":"{\"volumeID\":"})"
        << "\n"
        << R"({"key":"statusUpdate","value":{"scannerrunid":7}})"
        << "\n";
  }
  std::vector<std::optional<std::string>> ids;
  const Result<void> read = ReadRecordedEvents(file.string(), [&](RecordedEvent&& e) {
    ids.push_back(e.volume_id);
    return true;
  });
  std::filesystem::remove(file);
  ASSERT_TRUE(read) << read.error().String();
  EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"a", "b", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace agg::scansim
