// Costs of the consumer's hot paths:
//   - marking a message done (CommitOffset's bookkeeping, under its lock), in order and when
//     workers finish out of order;
//   - the message loop handing 1 KiB messages from the local stack's broker to a trivial
//     handler, over plaintext and TLS (needs `stack/stack up`; AGG_STACK_ENV or AGG_SOURCE_DIR
//     locate stack.env).
//
//   build/mq/bench/mq/mq_benchmark --benchmark_filter=MarkDone
//   AGG_SOURCE_DIR=$PWD build/mq/bench/mq/mq_benchmark --benchmark_filter=MessageLoop

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "clog/clog.h"
#include "kit/kafka_admin.h"
#include "kit/stack_env.h"
#include "mq/consumer.h"
#include "mq/internal/offsets.h"

namespace agg::mq {
namespace {

// Handing over one message and marking one done, each under the mutex as the loop and
// CommitOffset take it; messages finish shuffled within windows of `state.range(0)` (1: in
// order).
void BM_MarkDone(benchmark::State& state) {
  const std::int64_t window = state.range(0);
  std::vector<std::int64_t> order;
  std::mt19937 rng(1);
  for (std::int64_t base = 0; base < 1 << 16; base += window) {
    std::vector<std::int64_t> w;
    for (std::int64_t o = base; o < base + window; ++o) w.push_back(o);
    std::shuffle(w.begin(), w.end(), rng);
    order.insert(order.end(), w.begin(), w.end());
  }
  std::mutex mu;
  internal::PartitionOffsetManager pom(-1, "");
  // `window` messages in flight ahead of the one being marked done.
  for (std::int64_t o = 0; o < window; ++o) pom.Handed(o);
  const auto cycle = static_cast<std::int64_t>(order.size());
  std::int64_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      pom.Handed(i + window);
    }
    {
      std::lock_guard lock(mu);
      pom.MarkDone(order[i % cycle] + (i / cycle) * cycle);
    }
    ++i;
    benchmark::DoNotOptimize(pom.Recorded());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarkDone)->Arg(1)->Arg(8)->Arg(1024);

constexpr int kLoopMessages = 200000;
constexpr std::size_t kMessageSize = 1024;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One topic of kLoopMessages 1 KiB messages, produced once and shared by every run.
struct LoopTopic {
  std::map<std::string, testing::KafkaTarget> targets;
  std::unique_ptr<testing::KafkaAdmin> admin;
  std::string topic;
  std::string error;

  // Made on first use by a loop benchmark; nullptr until then.
  static LoopTopic*& Instance() {
    static LoopTopic* t = nullptr;
    return t;
  }

  static LoopTopic& Get() {
    static LoopTopic* t = [] {
      auto* lt = new LoopTopic();
      const auto env = agg::testing::StackEnv::Load();
      if (!env.ok()) {
        lt->error = env.error();
        return lt;
      }
      const std::string certs = env.Get("STACK_CERTS_WORKDIR") + "/certs/";
      lt->targets["plaintext"] = {"plaintext", env.Get("STACK_KAFKA_PLAIN"), std::nullopt};
      lt->targets["tls"] = {
          "tls", env.Get("STACK_KAFKA_SSL"),
          TlsPem{ReadFile(certs + "rootCAs/SSCert.pem"), ReadFile(certs + "servercert.pem"),
                 ReadFile(certs + "serverkey.pem")}};
      auto admin = testing::KafkaAdmin::Connect(lt->targets["plaintext"]);
      if (!admin) {
        lt->error = admin.error().String();
        return lt;
      }
      lt->admin = std::move(admin).value();
      lt->topic = testing::UniqueName("mq-bench");
      if (auto r = lt->admin->CreateTopic(lt->topic); !r) {
        lt->error = r.error().String();
        return lt;
      }
      if (auto r = lt->admin->ProduceN(lt->topic, kLoopMessages, kMessageSize); !r) {
        lt->error = r.error().String();
      }
      return lt;
    }();
    Instance() = t;
    return *t;
  }
};

Deps LoopDeps(const testing::KafkaTarget& t) {
  Deps d = DefaultDeps();
  d.get_config_param = [t](std::string_view name) -> Result<std::string> {
    if (name == "kafkauri") return t.brokers;
    return std::string(t.tls ? "yes" : "no");
  };
  d.init_tls = [t](TlsStep&) -> Result<TlsPem> { return *t.tls; };
  return d;
}

// From Handle until the handler has seen every message of the topic. With `commit`, the
// consumer keeps a group's offsets and the handler marks each message done.
void MessageLoop(benchmark::State& state, const std::string& target, bool commit) {
  clog::testing::SetSink([](std::string_view) {});
  LoopTopic& lt = LoopTopic::Get();
  if (!lt.error.empty()) {
    state.SkipWithError(lt.error.c_str());
    return;
  }
  const testing::KafkaTarget& t = lt.targets[target];
  for (auto _ : state) {
    std::vector<consopt> options = {Oldest};
    if (commit) {
      options.push_back(ManageOffset(testing::UniqueName("mq-bench-group")));
      options.push_back(Manual);
    }
    auto c = NewConsumerWith(LoopDeps(t), lt.topic, options);
    if (!c) {
      state.SkipWithError(c.error().String().c_str());
      return;
    }
    std::shared_ptr<Consumer> consumer = *c;
    std::atomic<int> seen{0};
    std::promise<void> all;
    const auto start = std::chrono::steady_clock::now();
    auto r = consumer->Handle([&](Message m) -> Result<void> {
      benchmark::DoNotOptimize(m.Value.data());
      if (commit) consumer->CommitOffset(m.Offset);
      if (seen.fetch_add(1) + 1 == kLoopMessages) all.set_value();
      return Ok();
    });
    if (!r) {
      state.SkipWithError(r.error().String().c_str());
      return;
    }
    if (all.get_future().wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      state.SkipWithError("not every message arrived");
      (void)consumer->Close();
      return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    (void)consumer->Close();
  }
  state.SetItemsProcessed(state.iterations() * kLoopMessages);
  state.SetBytesProcessed(state.iterations() * kLoopMessages * kMessageSize);
  clog::testing::ResetSink();
}

void BM_MessageLoopPlaintext(benchmark::State& s) { MessageLoop(s, "plaintext", false); }
void BM_MessageLoopTls(benchmark::State& s) { MessageLoop(s, "tls", false); }
void BM_MessageLoopPlaintextWithCommits(benchmark::State& s) { MessageLoop(s, "plaintext", true); }
BENCHMARK(BM_MessageLoopPlaintext)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageLoopTls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageLoopPlaintextWithCommits)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agg::mq

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The loop topic holds some 200 MB on the shared broker.
  if (agg::mq::LoopTopic* t = agg::mq::LoopTopic::Instance(); t != nullptr && t->admin) {
    (void)t->admin->DeleteTopic(t->topic);
  }
  return 0;
}
