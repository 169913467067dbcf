// The service's own work per file chunk besides encoding the documents: finding the chunk's
// lane and footprint (from its text, or from its records decoded on the message loop),
// running its bulk lines together into one body, and reading the store's bulk answer; and the
// cost of one metrics scrape. Records per second are reported as items_per_second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "aggregation/cal.h"
#include "aggregation/documents.h"
#include "aggregation/lanes.h"
#include "es/bulk.h"
#include "es/requests.h"
#include "es/response.h"
#include "metrics/metrics.h"
#include "mq/consumer.h"

namespace agg {
namespace {

constexpr int kRecordsPerChunk = 1000;

std::string Uuid(std::mt19937_64& rng) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 36; ++i)
    s += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : digits[rng() % 16];
  return s;
}

aggregation::fileChunks MakeChunk() {
  std::mt19937_64 rng(42);
  aggregation::fileChunks chunk;
  chunk.VolumeID = "3f2a9c1e-77b0-4c5e-9a1d-0c8e5b6f4a21";
  chunk.ChunkNo = 17;
  const std::string parent = Uuid(rng);
  for (int i = 0; i < kRecordsPerChunk; ++i) {
    aggregation::FileJSON f;
    f.Inode = 1000000 + rng() % 90000000;
    f.FileID = Uuid(rng);
    f.ParentID = parent;
    f.VolumeID = chunk.VolumeID;
    f.ScannerRunID = 1207;
    f.RunID = 42;
    f.Name = "report" + std::to_string(rng() % 100000) + ".txt";
    f.UID = "1000";
    f.UserName = "alice";
    f.Size = static_cast<std::int64_t>(rng() % 2000000000);
    f.Type = "file";
    f.AccessTime = 1700000000;
    f.ModifiedTime = 1700000000;
    f.Action = "Create";
    chunk.Files.push_back(std::move(f));
  }
  return chunk;
}

const aggregation::fileChunks& Chunk() {
  static const auto* const chunk = new aggregation::fileChunks(MakeChunk());
  return *chunk;
}

void BM_LaneOf(benchmark::State& state) {
  const std::string payload = aggregation::Encode(Chunk());
  for (auto _ : state) {
    aggregation::Lane lane = aggregation::LaneOf(metrics::EventType::kFileInfo, payload);
    benchmark::DoNotOptimize(lane.chunk.get());
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
}
BENCHMARK(BM_LaneOf);

// A lane's turn-taking with many chunks of one volume in flight (a scan is published volume by
// volume): each new chunk is checked against those that run. Per chunk, with 100 running.
void BM_SequencerChunksInOneLane(benchmark::State& state) {
  constexpr std::size_t kRunning = 100;
  std::deque<std::shared_ptr<pool::Task>> queued;
  auto sequencer =
      std::make_shared<aggregation::Sequencer>([&queued](std::shared_ptr<pool::Task> t) {
        queued.push_back(std::move(t));
        return Ok();
      });
  struct Nothing final : pool::Task {
    void Execute() override {}
    std::string String() const override { return "{}"; }
  };
  std::mt19937_64 random(7);
  const auto chunk = [&random] {
    auto footprint = std::make_shared<aggregation::ChunkFootprint>();
    footprint->files.resize(kRecordsPerChunk);
    for (std::uint64_t& f : footprint->files) f = random();
    std::sort(footprint->files.begin(), footprint->files.end());
    return aggregation::Lane{"vol:v", false, std::move(footprint)};
  };
  std::vector<aggregation::Lane> lanes;
  for (int i = 0; i < 512; ++i) lanes.push_back(chunk());
  std::size_t next = 0;
  for (auto _ : state) {
    sequencer->Submit(std::make_shared<Nothing>(), lanes[next++ % lanes.size()], nullptr);
    if (queued.size() > kRunning) {
      std::shared_ptr<pool::Task> runner = std::move(queued.front());
      queued.pop_front();
      runner->Execute();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SequencerChunksInOneLane);

// The message loop's work per file chunk: the chunk decoded once where Kafka delivered it (with
// room after its text), its lane and footprint taken from the records, and its count on the
// gate. The worker then writes these records.
void BM_ChunkOnTheLoop(benchmark::State& state) {
  const std::string text = aggregation::Encode(Chunk());
  std::string payload;
  payload.reserve(text.size() + mq::kValuePadding);
  payload.append(text);
  for (auto _ : state) {
    Result<aggregation::fileChunks> decoded =
        aggregation::DecodeFileChunks(payload, payload.capacity());
    aggregation::Lane lane = aggregation::ChunkLane(decoded.value());
    std::size_t held = aggregation::HeldBytes("fileInfo", payload, &decoded.value());
    benchmark::DoNotOptimize(lane.chunk.get());
    benchmark::DoNotOptimize(held);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
}
BENCHMARK(BM_ChunkOnTheLoop);

void BM_BulkBody(benchmark::State& state) {
  std::vector<std::string> docs;
  for (const aggregation::FileJSON& f : Chunk().Files) docs.push_back(aggregation::Encode(f));
  for (auto _ : state) {
    es::ESBulkRequest batch;
    batch.Dialect = es::APIDialect::kTypeless;
    batch.MaxSize = kRecordsPerChunk;  // as the service's batch of a chunk says
    es::ESIndexRequest create;
    create.Index = "fileinfo";
    create.DocType = "_doc";
    for (std::size_t i = 0; i < docs.size(); ++i) {
      create.ID = Chunk().Files[i].FileID;
      create.Doc = docs[i];
      batch.Add(create);
    }
    std::string body = batch.Body();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
}
BENCHMARK(BM_BulkBody);

// The store's answer to a chunk's bulk request, every item created.
std::string BulkAnswer() {
  std::string answer = R"({"took":310,"errors":false,"items":[)";
  for (int i = 0; i < kRecordsPerChunk; ++i) {
    if (i > 0) answer += ',';
    answer +=
        R"({"create":{"_index":"insights_file_info","_type":"_doc","_id":")" +
        Chunk().Files[i].FileID +
        R"(","_version":1,"result":"created","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":)" +
        std::to_string(i) + R"(,"_primary_term":1,"status":201}})";
  }
  answer += "]}";
  return answer;
}

void BM_DecodeBulkAnswer(benchmark::State& state) {
  const std::string answer = BulkAnswer();
  for (auto _ : state) {
    Result<es::ESBulkResponse> decoded = es::DecodeBulkResponse(answer);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
}
BENCHMARK(BM_DecodeBulkAnswer);

// As the service reads it: in place, in the buffer the answer arrived in, keeping the names only
// of the items that failed. Refilling that buffer
// (a copy into a buffer kept from one round to the next) stands in for the answer's arrival.
void BM_DecodeBulkAnswerInPlace(benchmark::State& state) {
  const std::string answer = BulkAnswer();
  std::string received;
  for (auto _ : state) {
    received.assign(answer);
    Result<es::ESBulkResponse> decoded =
        es::DecodeBulkResponseInPlace(received, es::BulkItems::kNamesOfFailures);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerChunk);
}
BENCHMARK(BM_DecodeBulkAnswerInPlace);

// One scrape of the metrics as the health port serves it: a Prometheus server asks every 15 s
// or so, the e2e bench every 100 ms.
void BM_Scrape(benchmark::State& state) {
  for (int i = 0; i < 50; ++i) metrics::SearchStoreRequest("bulk", 200, 0.5);
  for (auto _ : state) {
    std::string text = metrics::Scrape();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace agg
