// Hot paths of the Elasticsearch client:
//   - forming a bulk body from 1,000 ready upsert requests (bytes of body per second);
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
