// Hot paths of the Elasticsearch client:
//   - forming a bulk body from 1,000 ready upsert requests (bytes of body per second);
//   - judging the store's answer to a bulk of 1,000 file records that all succeeded, decoded item
//     by item and told at a glance (time per item);
//   - a keep-alive request round trip to the local stack's node through the client, next to
//     the same request in a bare libcurl loop, so that the difference is the client's own cost.
// The round trips need the local stack (stack/stack up); without it they report an error.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "clog/clog.h"
#include "es/bulk.h"
#include "es/client.h"
#include "es/requests.h"
#include "es/response.h"
#include "kit/stack_env.h"

namespace agg::es {
namespace {

// A file document of the size the service writes (about 450 bytes).
std::string FileDoc(int i) {
  return R"({"efl_id":[1,2,3],"fileid":"f)" + std::to_string(i) +
         R"(","parentid":"p0000000000000000000000000000001","volid":"vol_abcdef0123456789",)"
         R"("runid":7,"fileName":"/exports/projects/alpha/build/output/object_)" +
         std::to_string(i) + R"(.o","lastfullrunid":6,"scannerrunid":7,"dev":2049,"inode":)" +
         std::to_string(100000 + i) +
         R"(,"num_link":1,"filemode":33188,"uid":"1000","user_name":"builder","gid":1000,)"
         R"("rdev":0,"size":482113,"blksize":4096,"blocks":944,"accessTime":1700000000,)"
         R"("modifyTime":1700000000,"changeTime":1700000000,"group_name":"staff"})";
}

void BM_BulkBodyOf1000Upserts(benchmark::State& state) {
  std::vector<ESUpsertRequest> requests(1000);
  for (int i = 0; i < 1000; ++i) {
    requests[i].Index = "insights_file_info";
    requests[i].DocType = "_doc";
    requests[i].ID = "vol_abcdef0123456789_f" + std::to_string(i);
    requests[i].Doc = FileDoc(i);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    ESBulkRequest batch;
    for (const ESUpsertRequest& r : requests) batch.Add(r);
    std::string body = batch.Body();
    bytes += body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["body_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BulkBodyOf1000Upserts)->Unit(benchmark::kMicrosecond);

// The store's answer to a bulk of 1,000 file records, creates and updates in turn, all written,
// shaped as the store writes it (about 220 bytes an item).
std::string CleanAnswerOf1000() {
  std::string answer = R"({"took":412,"errors":false,"items":[)";
  for (int i = 0; i < 1000; ++i) {
    const bool create = i % 2 == 0;
    if (i > 0) answer += ',';
    answer += create ? R"({"create":)" : R"({"update":)";
    answer += R"({"_index":"insights_file_info","_type":"_doc","_id":"vol_abcdef0123456789_f)" +
              std::to_string(i) + R"(","_version":)" + (create ? "1" : "4") + R"(,"result":")" +
              (create ? "created" : "updated") +
              R"(","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":)" +
              std::to_string(40000 + i) + R"(,"_primary_term":1,"status":)" +
              (create ? "201" : "200") + "}}";
  }
  answer += "]}";
  return answer;
}

// Each case below refills a buffer kept from one round to the next with the answer, standing in
// for its arrival (the full decoder reads it in place, leaving it changed). This one is that
// refill alone, to be taken from the other two.
void BM_CleanBulkAnswerRefillOnly(benchmark::State& state) {
  const std::string answer = CleanAnswerOf1000();
  std::string received;
  received.reserve(answer.size() + 4096);
  for (auto _ : state) {
    received.assign(answer);
    benchmark::DoNotOptimize(received.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CleanBulkAnswerRefillOnly)->Unit(benchmark::kMicrosecond);

// Decoded in full as file-record flushing did for every answer, then every item looked at for
// an error.
void BM_CleanBulkAnswerDecodedInFull(benchmark::State& state) {
  const std::string answer = CleanAnswerOf1000();
  std::string received;
  received.reserve(answer.size() + 4096);
  for (auto _ : state) {
    received.assign(answer);
    Result<ESBulkResponse> decoded =
        DecodeBulkResponseInPlace(received, BulkItems::kNamesOfFailures);
    int failed = 0;
    if (decoded) {
      for (const ESResponse& item : decoded->Items) {
        failed += (item.Create && item.Create->Error) || (item.Update && item.Update->Error);
      }
    }
    if (!decoded || decoded->Items.size() != 1000 || failed != 0) {
      state.SkipWithError("the answer is not a plain success");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CleanBulkAnswerDecodedInFull)->Unit(benchmark::kMicrosecond);

// Told at a glance, as file-record flushing does now.
void BM_CleanBulkAnswerAtAGlance(benchmark::State& state) {
  const std::string answer = CleanAnswerOf1000();
  std::string received;
  received.reserve(answer.size() + 4096);
  for (auto _ : state) {
    received.assign(answer);
    if (!IsCleanBulkAnswer(received, 1000)) {
      state.SkipWithError("the answer is not told clean");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CleanBulkAnswerAtAGlance)->Unit(benchmark::kMicrosecond);

std::string StackESURL() {
  const auto env = agg::testing::StackEnv::Load();
  return env.ok() ? env.Get("STACK_ES_HTTP") : std::string();
}

// GET / with the client's headers, one easy handle kept across iterations: the server's time
// plus libcurl's, nothing of ours.
void BM_RoundTripRawCurl(benchmark::State& state) {
  const std::string url = StackESURL();
  if (url.empty()) return state.SkipWithError("local stack not up");
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, (url + "/").c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) {
      state.SkipWithError("request failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_RoundTripRawCurl)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

struct RootRequest final : ESRequest {
  std::string Body() override { return {}; }
  std::string_view Method() const override { return "GET"; }
  void SetURIPath(URL& uri) const override { uri.Path.clear(); }
};

void BM_RoundTripClientExec(benchmark::State& state) {
  const std::string url = StackESURL();
  if (url.empty()) return state.SkipWithError("local stack not up");
  ElasticSearch es;
  es.Config = {url.substr(url.find("://") + 3), false, std::nullopt};
  RootRequest root;
  for (auto _ : state) {
    ExecResult r = es.Exec(root);
    if (!r.ok()) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["connections"] = static_cast<double>(es.connections_opened());
}
BENCHMARK(BM_RoundTripClientExec)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace agg::es

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The service's default level: debug entries cost one atomic load.
  auto changes = std::make_shared<agg::Channel<std::string>>();
  agg::clog::testing::SetLevelSource([changes]() -> agg::Result<agg::clog::LevelWatch> {
    return agg::clog::LevelWatch{"error", changes};
  });
  (void)agg::clog::ClogInit();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  changes->Close();
  curl_global_cleanup();
  return 0;
}
