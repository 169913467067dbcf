// End-to-end throughput of the aggregator on this machine: a scan of N file records (1,000,000 by
// default) published to Kafka, consumed by the aggregator binary and written into the local
// Elasticsearch node, against a direct bulk load of the same file documents into the same node
// in the same run. Prints both rates in documents per second and their ratio.
//
//   e2e_bench --aggregator build/release/aggregator [--records 1000000] [--volumes 10]
//             [--chunk-size 1000] [--threads 5] [--outage-seconds N] [--instances N]
//
// Against a stack of several partitions and store nodes (bench/scale/run.sh brings one up and
// points AGG_STACK_ENV at it), the service runs in group mode, --instances N of it, each with a
// health port of its own; the direct load spreads its requests over the store's nodes, and the
// CPU of every node is counted.
//
// The service drains the whole scan as a backlog (published before it starts), so the run also
// reports its peak resident memory (VmHWM) while catching up. With --outage-seconds, the
// service reaches Elasticsearch through a TCP forwarder that refuses connections for N seconds
// once 30% of the documents are in; the run then reports the catch-up time from the recovery to
// the last document, and skips the direct load.
//
// Both sides use the same path to Elasticsearch (HTTPS with the client certificate, through the
// stack's TLS proxy), the same bulk requests (one per chunk, a "create" line per new file) and
// the same number of requests in flight (the service's worker count). The direct load's time runs
// from its first request to the refresh after its last; the service's from the moment it
// consumes (its readiness probe answers 200) until it has had every file document accepted
// and a refresh makes them searchable. The start-up before that is the watchdog's first
// period, a fixed pause (half a minute in service, 1 s here through its test-only setting); the
// time until every event is committed also waits for the last recount's 2-second delay. Both
// are printed on their own.
//
// The service's topic and group are fixed: the run owns them while it lasts (no other
// aggregator may run). Afterwards it deletes the scan's documents from the three indices, the
// direct load's index, and the topic's records up to its end, and restores the store's
// settings. Needs the local stack (stack/stack up); run it through bench/e2e/run.sh.

#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "aggregation/documents.h"
#include "clog/clog.h"
#include "es/requests.h"
#include "kit/kafka_admin.h"
#include "kit/stack_env.h"
#include "kit/store_access.h"
#include "kit/tcp_forwarder.h"
#include "producer.h"
#include "scale/partitioned_topic.h"
#include "scan_model.h"

extern char** environ;

namespace agg::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kTopic = "InsightsEvents";
constexpr std::string_view kGroup = "aggregator";
constexpr std::string_view kConfig = "/halvane/quelta/config/";

struct Options {
  std::string aggregator;
  long records = 1000000;
  int volumes = 10;
  int chunk_size = 1000;
  int threads = 5;
  int timeout_s = 1800;
  int outage_s = 0;
  // An even number: the rounds alternate which phase goes first, and the phase that runs second
  // is measured faster, so each order must run as often (see ReportSummary).
  int rounds = 4;
  // Times the service from its start until its documents are counted, without its metrics or
  // readiness probe: for comparing with a build that has neither.
  bool timing_from_start = false;
  // Instances of the service in one consumer group. With more than one, or on a topic of
  // several partitions, they run in group mode, each with a health port of its own.
  int instances = 1;
};

// The peak resident set size of process `pid` in MiB (VmHWM), or -1 when it cannot be read.
double PeakRssMiB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  double mib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long kb = 0;
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) mib = static_cast<double>(kb) / 1024.0;
  }
  std::fclose(f);
  return mib;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Fail(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
  std::exit(1);
}

// HTTP(S) to the node. For HTTPS, the stack's client certificate from the working directory.
class Node {
 public:
  Node(std::string base, bool tls) : base_(std::move(base)), tls_(tls) {}

  struct Answer {
    long status = 0;
    std::string body;
  };

  // One request on this thread's own handle, so that connections are kept alive.
  Answer Call(const std::string& method, const std::string& path, std::string_view body,
              const char* content_type = "application/json") const {
    thread_local std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    Answer answer;
    CURL* h = curl.get();
    curl_easy_reset(h);
    const std::string url = base_ + path;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, (std::string("Content-Type: ") + content_type).c_str()),
        curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (tls_) {
      curl_easy_setopt(h, CURLOPT_CAINFO, "certs/rootCAs/SSCert.pem");
      curl_easy_setopt(h, CURLOPT_SSLCERT, "certs/servercert.pem");
      curl_easy_setopt(h, CURLOPT_SSLKEY, "certs/serverkey.pem");
    }
    if (!body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) -> size_t {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    if (curl_easy_perform(h) == CURLE_OK)
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }

 private:
  std::string base_;
  bool tls_;
};

std::string TermsQuery(const std::string& field, const std::set<std::string>& values) {
  std::string q = "{\"query\":{\"terms\":{\"" + field + "\":[";
  bool first = true;
  for (const std::string& v : values) {
    if (!first) q += ',';
    first = false;
    q += "\"" + v + "\"";
  }
  return q + "]}}}";
}

long CountOf(const Node& node, const std::string& index, const std::string& body) {
  const Node::Answer a = node.Call("POST", "/" + index + "/_count", body);
  if (a.status != 200) return -1;
  const std::size_t at = a.body.find("\"count\":");
  return at == std::string::npos ? -1 : std::atol(a.body.c_str() + at + 8);
}

// What the store's nodes did, from their statistics: to see where a phase's store CPU went.
struct StoreWork {
  double searches = 0, search_ms = 0;  // query phase, per shard
  double indexed = 0, index_ms = 0;
  double gets = 0, get_ms = 0;  // realtime gets, which updates make
  double refreshes = 0, refresh_ms = 0;
  double merge_ms = 0, gc_ms = 0;

  StoreWork operator-(const StoreWork& o) const {
    return {searches - o.searches,   search_ms - o.search_ms,
            indexed - o.indexed,     index_ms - o.index_ms,
            gets - o.gets,           get_ms - o.get_ms,
            refreshes - o.refreshes, refresh_ms - o.refresh_ms,
            merge_ms - o.merge_ms,   gc_ms - o.gc_ms};
  }
};
StoreWork ReadStoreWork(const Node& node) {
  StoreWork w;
  // Every node of the store: one, or the nodes of a cluster.
  const Node::Answer a = node.Call("GET", "/_nodes/stats/indices,jvm", "");
  rapidjson::Document d;
  if (a.status != 200 || d.Parse(a.body.c_str()).HasParseError() || !d.IsObject() ||
      !d.HasMember("nodes") || !d["nodes"].IsObject() || d["nodes"].MemberCount() == 0) {
    return w;
  }
  const auto num = [&d](std::initializer_list<const char*> path) {
    double sum = 0;
    for (const auto& node_stats : d["nodes"].GetObject()) {
      const rapidjson::Value* v = &node_stats.value;
      for (const char* key : path) {
        if (!v->IsObject() || !v->HasMember(key)) {
          v = nullptr;
          break;
        }
        v = &(*v)[key];
      }
      sum += v != nullptr && v->IsNumber() ? v->GetDouble() : 0.0;
    }
    return sum;
  };
  w.searches = num({"indices", "search", "query_total"});
  w.search_ms = num({"indices", "search", "query_time_in_millis"}) +
                num({"indices", "search", "fetch_time_in_millis"});
  w.indexed = num({"indices", "indexing", "index_total"});
  w.index_ms = num({"indices", "indexing", "index_time_in_millis"});
  w.gets = num({"indices", "get", "total"});
  w.get_ms = num({"indices", "get", "time_in_millis"});
  w.refreshes = num({"indices", "refresh", "total"});
  w.refresh_ms = num({"indices", "refresh", "total_time_in_millis"});
  w.merge_ms = num({"indices", "merges", "total_time_in_millis"});
  w.gc_ms = num({"jvm", "gc", "collectors", "young", "collection_time_in_millis"}) +
            num({"jvm", "gc", "collectors", "old", "collection_time_in_millis"});
  return w;
}

// Waits, up to two minutes, until the store runs no merge: a merge left over from the previous
// phase (of segments whose documents were just deleted, or not yet merged) would otherwise slow
// whichever phase comes next. Returns the seconds waited.
double WaitForQuietStore(const Node& node) {
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < 120s) {
    const Node::Answer a = node.Call(
        "GET", "/_nodes/stats/indices/merge?filter_path=nodes.*.indices.merges.current", "");
    long merging = 0;
    for (std::size_t at = a.body.find("\"current\":"); at != std::string::npos;
         at = a.body.find("\"current\":", at + 1)) {
      merging += std::atol(a.body.c_str() + at + 10);
    }
    if (a.status != 200 || merging == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  return Seconds(Clock::now() - start);
}

void PrintStoreWork(const char* phase, const StoreWork& w) {
  std::printf(
      "  store work, %s phase: %.0f shard searches %.1f s, %.0f documents indexed %.1f s, %.0f "
      "gets %.1f s, %.0f refreshes %.1f s, merges %.1f s, GC %.1f s\n",
      phase, w.searches, w.search_ms / 1000, w.indexed, w.index_ms / 1000, w.gets, w.get_ms / 1000,
      w.refreshes, w.refresh_ms / 1000, w.merge_ms / 1000, w.gc_ms / 1000);
}

// The aggregator as a child process, output to `log`.
pid_t StartAggregator(const Options& o, const std::vector<std::string>& settings,
                      const std::string& log) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  vars.insert(vars.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string path = o.aggregator;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  static const option kLong[] = {{"aggregator", required_argument, nullptr, 'a'},
                                 {"records", required_argument, nullptr, 'r'},
                                 {"volumes", required_argument, nullptr, 'v'},
                                 {"chunk-size", required_argument, nullptr, 'c'},
                                 {"threads", required_argument, nullptr, 't'},
                                 {"timeout", required_argument, nullptr, 'T'},
                                 {"outage-seconds", required_argument, nullptr, 'O'},
                                 {"rounds", required_argument, nullptr, 'R'},
                                 {"timing-from-start", no_argument, nullptr, 'S'},
                                 {"instances", required_argument, nullptr, 'I'},
                                 {nullptr, 0, nullptr, 0}};
  int id;
  while ((id = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    const std::string_view arg = optarg == nullptr ? "" : optarg;
    long n = 0;
    const bool number =
        std::from_chars(arg.data(), arg.data() + arg.size(), n).ec == std::errc() && n > 0;
    switch (id) {
      case 'a':
        o.aggregator = std::string(arg);
        break;
      case 'S':
        o.timing_from_start = true;
        break;
      case 'r':
      case 'v':
      case 'c':
      case 't':
      case 'T':
      case 'O':
      case 'R':
      case 'I':
        if (!number) Fail("bad number: " + std::string(arg));
        if (id == 'r') o.records = n;
        if (id == 'v') o.volumes = static_cast<int>(n);
        if (id == 'c') o.chunk_size = static_cast<int>(n);
        if (id == 't') o.threads = static_cast<int>(n);
        if (id == 'T') o.timeout_s = static_cast<int>(n);
        if (id == 'O') o.outage_s = static_cast<int>(n);
        if (id == 'R') o.rounds = static_cast<int>(n);
        if (id == 'I') o.instances = static_cast<int>(n);
        break;
      default:
        Fail(
            "usage: e2e_bench --aggregator PATH [--records N] [--volumes N] [--chunk-size N] "
            "[--threads N] [--timeout SECONDS] [--outage-seconds N] [--rounds N] "
            "[--timing-from-start] [--instances N]");
    }
  }
  if (o.aggregator.empty()) Fail("--aggregator is required");
  if (o.rounds < 1) Fail("--rounds must be at least 1");
  if (o.instances > 1 && o.outage_s > 0) Fail("--outage-seconds takes one instance");
  if (o.outage_s == 0 && o.rounds % 2 == 1) {
    std::printf("--rounds %d is odd: running %d, so that each phase goes first as often\n",
                o.rounds, o.rounds + 1);
    ++o.rounds;
  }
  if (o.aggregator[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) o.aggregator = std::string(cwd) + "/" + o.aggregator;
  }
  return o;
}

// CPU seconds (user + system) a process has used so far, or 0 when it cannot be read.
double CpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[2048];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // "pid (comm) state ppid ...": fields after the last ')', utime and stime are the 12th and
  // 13th of them.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The PIDs of `parent`'s children.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::FILE* f = std::fopen(
      ("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children").c_str(),
      "r");
  if (f == nullptr) return out;
  long pid = 0;
  while (std::fscanf(f, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
  std::fclose(f);
  return out;
}

// The PID a stack server recorded, or -1.
pid_t StackPid(const std::string& server) {
  const char* run = std::getenv("AGG_RUN_DIR");
  const char* src = std::getenv("AGG_SOURCE_DIR");
  const std::string dir = run != nullptr ? run : std::string(src ? src : ".") + "/.run";
  std::FILE* f = std::fopen((dir + "/stack/" + server + "/pid").c_str(), "r");
  if (f == nullptr) return -1;
  long pid = -1;
  if (std::fscanf(f, "%ld", &pid) != 1) pid = -1;
  std::fclose(f);
  return static_cast<pid_t>(pid);
}

// CPU seconds of the store's JVM and of the TLS proxy (its master and workers) so far.
struct StackCpu {
  double store = 0;
  double proxy = 0;
  double broker = 0;
};
StackCpu ReadStackCpu() {
  StackCpu cpu;
  // One node ("es"), or the nodes of a cluster ("es1", "es2", ...).
  for (const std::string server : {"es", "es1", "es2", "es3", "es4", "es5"}) {
    if (const pid_t es = StackPid(server); es > 0) cpu.store += CpuSeconds(es);
  }
  if (const pid_t kafka = StackPid("kafka"); kafka > 0) cpu.broker = CpuSeconds(kafka);
  if (const pid_t nginx = StackPid("nginx"); nginx > 0) {
    cpu.proxy = CpuSeconds(nginx);
    for (pid_t worker : ChildrenOf(nginx)) cpu.proxy += CpuSeconds(worker);
  }
  return cpu;
}

// Requests the service sent, by operation, summed over status classes, from its metrics.
std::map<std::string, double> RequestCounts(const std::string& metrics) {
  std::map<std::string, double> out;
  constexpr std::string_view kName = "aggregator_search_store_requests_total{";
  std::size_t pos = 0;
  while ((pos = metrics.find(kName, pos)) != std::string::npos) {
    const std::size_t end = metrics.find('\n', pos);
    const std::string line = metrics.substr(pos, end - pos);
    pos = end;
    const std::size_t op = line.find("operation=\"");
    if (op == std::string::npos) continue;
    const std::size_t op_end = line.find('"', op + 11);
    out[line.substr(op + 11, op_end - op - 11)] +=
        std::strtod(line.c_str() + line.rfind(' '), nullptr);
  }
  return out;
}

// The value of the sample `series` (name and labels as the text shows them) in the service's
// metrics text, summed over the texts of several instances put one after the other; 0 when
// absent.
double MetricValue(const std::string& metrics, std::string_view series) {
  const std::string line_start = "\n" + std::string(series) + " ";
  double sum = 0;
  for (std::size_t at = metrics.find(line_start); at != std::string::npos;
       at = metrics.find(line_start, at + 1)) {
    sum += std::strtod(metrics.c_str() + at + line_start.size(), nullptr);
  }
  return sum;
}

// The file documents the service has had accepted in bulk requests, from its metrics.
double DocumentsWritten(const std::string& metrics) {
  return MetricValue(metrics, "aggregator_bulk_documents_written_total");
}

// The health port of instance `i`: from AGG_BENCH_HEALTH_PORT on when it is set (so that a run
// on a second stack stays clear of a service on the default ports), else the service's own for
// a single instance in the default mode, and ports beside it in group mode.
int HealthPort(bool group, int i) {
  if (const char* base = std::getenv("AGG_BENCH_HEALTH_PORT"); base != nullptr && *base) {
    return std::atoi(base) + i;
  }
  return group ? 28087 + i : 8087;
}

// Whether the service's readiness probe says it consumes.
bool Ready(int port = 8087) {
  const Node health("http://127.0.0.1:" + std::to_string(port), false);
  return health.Call("GET", "/api/v1/aggregator/ready", "").status == 200;
}

// The service's metrics text, read from its health port.
std::string ScrapeService(int port = 8087) {
  const Node health("http://127.0.0.1:" + std::to_string(port), false);
  return health.Call("GET", "/metrics", "").body;
}

struct PhaseFigures {
  double seconds = 0;
  StoreWork store;
  // Bulk requests and the sum of their latencies: the mean latency, and how many were in
  // flight on average.
  double bulks = 0, bulk_seconds = 0;
  // Waited before the phase for the store's merges to end.
  double quiet_wait = 0;
  // The service phase's timeline, in seconds from the service's start: ready (the readiness
  // probe answers 200), every document searchable, every event committed.
  double ready_at = -1, documents_at = -1, committed_at = -1;
  double service_cpu = 0;
  StackCpu stack_cpu;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The stack as a run finds it and uses it: its addresses, the store's node, the configuration
// store (with the settings the run changed, to put back), the broker's admin client and a
// producer of the service's topic.
struct Stack {
  testing::StackEnv env;
  std::string es_host;  // host:port of the node's HTTPS side
  std::unique_ptr<Node> node;
  // The service's ES_URI: the node, or every node of a cluster (STACK_ES_HTTPS_HOSTS); the
  // direct load spreads its requests over the same nodes.
  std::string es_uri;
  std::vector<std::unique_ptr<Node>> nodes;
  // The topic's partitions, ends and the group's positions; with several partitions, a
  // producer that puts each event in its volume's partition, and the service in group mode.
  std::unique_ptr<scale::PartitionedTopic> topic;
  std::unique_ptr<scansim::Producer> partitioned;
  bool group = false;
  std::string password_file;
  std::unique_ptr<blackbox::StoreAccess> store;
  std::map<std::string, std::optional<std::string>> saved;  // setting path -> value before
  std::unique_ptr<mq::testing::KafkaAdmin> admin;
  std::unique_ptr<scansim::Producer> producer;
  std::string mapping;  // of the direct load's index: the service's file index's
  std::string log;      // the service's output

  // Leaves the configuration store as the run found it.
  void Restore() const {
    for (const auto& [path, value] : saved) (void)store->Put(path, value);
  }
};

// Reaches the stack and sets the service's settings for the run; fails the run when a part of
// the stack cannot be reached.
std::unique_ptr<Stack> PrepareStack() {
  auto stack = std::make_unique<Stack>();
  stack->env = testing::StackEnv::Load();
  const testing::StackEnv& env = stack->env;
  if (!env.ok()) Fail(env.error());
  const std::string es_https = env.Get("STACK_ES_HTTPS");
  stack->es_host = es_https.substr(es_https.find("://") + 3);
  // The service and this program read the TLS client material from certs/... here.
  if (::chdir(env.Get("STACK_CERTS_WORKDIR").c_str()) != 0) Fail("cannot enter the certs dir");
  stack->node = std::make_unique<Node>(es_https, true);
  stack->es_uri = stack->es_host;
  if (const std::string hosts = env.Get("STACK_ES_HTTPS_HOSTS");
      hosts.find(',') != std::string::npos) {
    stack->es_uri = hosts;
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t comma = hosts.find(',', at);
      const std::string host = hosts.substr(at, comma == std::string::npos ? comma : comma - at);
      stack->nodes.push_back(std::make_unique<Node>("https://" + host, true));
      at = comma == std::string::npos ? comma : comma + 1;
    }
  } else {
    stack->nodes.push_back(std::make_unique<Node>(es_https, true));
  }

  const std::optional<std::string> password = blackbox::LocalDigestPassword(stack->password_file);
  if (!password) Fail("no digest password");
  auto store = blackbox::StoreAccess::Open(env.Get("STACK_ZK_TLS"), "aggregator", *password);
  if (!store) Fail(store.error().String());
  stack->store = std::move(*store);
  // The default log level, as in production; addresses from the environment.
  for (const auto& [name, value] :
       std::map<std::string, std::string>{{"loglevel", "error"}, {"esuri", ""}, {"kafkauri", ""}}) {
    const std::string path = std::string(kConfig) + name;
    auto old = stack->store->Get(path);
    if (!old) Fail(old.error().String());
    stack->saved[path] = *old;
    if (auto put = stack->store->Put(path, value); !put) Fail(put.error().String());
  }

  auto admin =
      mq::testing::KafkaAdmin::Connect({"plaintext", env.Get("STACK_KAFKA_PLAIN"), std::nullopt});
  if (!admin) Fail(admin.error().String());
  stack->admin = std::move(*admin);
  scansim::ProducerOptions producer_options;
  producer_options.brokers = env.Get("STACK_KAFKA_PLAIN");
  producer_options.topic = std::string(kTopic);
  auto producer = scansim::Producer::Create(producer_options);
  if (!producer) Fail(producer.error().String());
  stack->producer = std::move(*producer);
  std::string error;
  stack->topic = scale::PartitionedTopic::Open(env.Get("STACK_KAFKA_PLAIN"), std::string(kTopic),
                                               std::string(kGroup), error);
  if (!stack->topic) Fail(error);
  if (stack->topic->partitions() > 1) {
    stack->group = true;
    producer_options.partitions = stack->topic->partitions();
    auto partitioned = scansim::Producer::Create(producer_options);
    if (!partitioned) Fail(partitioned.error().String());
    stack->partitioned = std::move(*partitioned);
  }
  stack->mapping = aggregation::FileInfoMapping();
  stack->log = std::string(std::getenv("AGG_BENCH_LOG") ? std::getenv("AGG_BENCH_LOG")
                                                        : "/tmp/e2e_bench_aggregator.log");
  return stack;
}

// A scan of fresh volumes, and the direct load's bulk bodies of the same file records.
struct Scan {
  struct Event {
    std::string key, value;
    std::optional<std::string> volume_id;  // chooses the partition
  };
  std::vector<Event> events;
  std::vector<std::string> bodies;
  std::set<std::string> volumes;
  long documents = 0;
  std::string direct_index;
};

// A scan of about `records` file records over the volumes the options ask for.
Scan MakeScan(const Options& o, long records) {
  Scan out;
  scansim::ScanOptions scan;
  scan.seed = std::random_device{}() * 0x100000000ULL + std::random_device{}();
  scan.volumes = o.volumes;
  scan.files_per_volume = static_cast<int>((records + o.volumes - 1) / o.volumes);
  scan.chunk_size = o.chunk_size;
  out.direct_index = "bench_direct_file_info_" + std::to_string(scan.seed % 1000000);
  scansim::GenerateScan(scan, [&](scansim::Event&& e) {
    if (e.key == scansim::kKeyFileInfo) {
      auto chunk = aggregation::DecodeFileChunks(e.value);
      if (!chunk) Fail(chunk.error().String());
      std::string body;
      for (aggregation::FileJSON& f : chunk->Files) {
        if (!f.VolumeID.empty()) f.VolumeID = "vol_" + f.VolumeID;
        out.volumes.insert(f.VolumeID);
        ++out.documents;
        // A "create" line for a new file, an upsert for any other, as the service writes them.
        const auto add = [&](auto r) {
          r.Index = out.direct_index;
          r.DocType = "_doc";
          r.ID = f.FileID;
          r.Doc = aggregation::Encode(f);
          body += r.Bulk();
        };
        if (f.Action == "Create") {
          add(es::ESIndexRequest{});
        } else {
          add(es::ESUpsertRequest{});
        }
      }
      out.bodies.push_back(std::move(body));
    }
    out.events.push_back({std::string(e.key), std::move(e.value), std::move(e.volume_id)});
    return true;
  });
  return out;
}

// Publishes the scan's events for the service to drain as a backlog, its group's committed
// offsets first moved to the topic's end. Returns the end of each partition after the scan.
std::vector<std::int64_t> PublishScan(Stack& stack, const Scan& scan) {
  std::string error;
  if (!stack.topic->MoveGroupToEnd(120s, error)) Fail("cannot move the group's position: " + error);
  if (stack.partitioned) {
    for (const Scan::Event& e : scan.events) {
      if (auto r = stack.partitioned->Send(e.key, e.value, e.volume_id); !r) {
        Fail(r.error().String());
      }
    }
    if (auto r = stack.partitioned->Flush(600s); !r) Fail(r.error().String());
  } else {
    for (const Scan::Event& e : scan.events) {
      if (auto r = stack.producer->Send(e.key, e.value); !r) Fail(r.error().String());
    }
    if (auto r = stack.producer->Flush(600s); !r) Fail(r.error().String());
  }
  std::vector<std::int64_t> ends = stack.topic->Ends();
  if (ends.empty()) Fail("cannot read the ends of the topic's partitions");
  return ends;
}

// The direct load: the same bulk requests, as many in flight as the service has workers.
PhaseFigures DirectLoad(const Options& o, const Stack& stack, const Scan& scan) {
  const Node& node = *stack.node;
  if (node.Call("PUT", "/" + scan.direct_index, stack.mapping).status != 200) {
    Fail("cannot create the index " + scan.direct_index);
  }
  std::atomic<std::size_t> next{0};
  std::atomic<long> failed{0};
  std::atomic<long> bulk_us{0};
  PhaseFigures f;
  f.quiet_wait = WaitForQuietStore(node);
  const StoreWork work_before = ReadStoreWork(node);
  const StackCpu cpu_before = ReadStackCpu();
  const Clock::time_point start = Clock::now();
  {
    std::vector<std::jthread> loaders;
    for (int t = 0; t < o.threads; ++t) {
      // Spread over the nodes of a cluster as the service spreads its requests.
      loaders.emplace_back(
          [&, target = stack.nodes[static_cast<std::size_t>(t) % stack.nodes.size()].get()] {
            for (std::size_t i = next++; i < scan.bodies.size(); i = next++) {
              const Clock::time_point sent = Clock::now();
              const Node::Answer a =
                  target->Call("POST", "/_bulk", scan.bodies[i], "application/x-ndjson");
              bulk_us += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent)
                             .count();
              if (a.status != 200 || a.body.find("\"errors\":true") != std::string::npos) ++failed;
            }
          });
    }
  }
  (void)node.Call("POST", "/" + scan.direct_index + "/_refresh", "");
  f.seconds = Seconds(Clock::now() - start);
  const StackCpu cpu_after = ReadStackCpu();
  f.store = ReadStoreWork(node) - work_before;
  f.bulks = static_cast<double>(scan.bodies.size());
  f.bulk_seconds = static_cast<double>(bulk_us.load()) / 1e6;
  f.stack_cpu = {cpu_after.store - cpu_before.store, cpu_after.proxy - cpu_before.proxy,
                 cpu_after.broker - cpu_before.broker};
  const long count = CountOf(node, scan.direct_index, "");
  if (failed > 0 || count != scan.documents) {
    Fail("the direct load failed: " + std::to_string(failed.load()) + " bulk requests, " +
         std::to_string(count) + " documents");
  }
  return f;
}

// Deleted documents in the service's indices would be merged away during a later service
// phase, a cost the direct load, on a fresh index, never meets: they go before it starts.
void ExpungeDeletes(const Node& node) {
  for (const char* index :
       {"insights_file_info", "insights_volume_summary", "insights_status_summary"}) {
    (void)node.Call("POST", std::string("/") + index + "/_forcemerge?only_expunge_deletes=true",
                    "");
  }
}

// Leaves the shared servers as they were.
void RemoveScan(const Stack& stack, const Scan& scan, const std::vector<std::int64_t>& topic_end) {
  const Node& node = *stack.node;
  (void)node.Call("DELETE", "/" + scan.direct_index, "");
  for (const auto& [index, field] :
       std::vector<std::pair<std::string, std::string>>{{"insights_file_info", "volid"},
                                                        {"insights_volume_summary", "volumeID"},
                                                        {"insights_status_summary", "volumeID"}}) {
    (void)node.Call("POST", "/" + index + "/_delete_by_query?conflicts=proceed&refresh=true",
                    TermsQuery(field, scan.volumes));
  }
  ExpungeDeletes(node);
  // The shared stack's topic has one partition; a scale stack is dropped whole afterwards.
  if (topic_end.size() == 1)
    (void)stack.admin->DeleteRecordsBefore(std::string(kTopic), topic_end[0]);
}

// What one service phase measured: its figures, the service's peak resident memory and the
// requests it sent by operation.
struct ServiceResult {
  PhaseFigures figures;
  double peak_rss = 0;
  std::map<std::string, double> requests;
};

// The service phase: the aggregator drains the published scan (up to `topic_end`), with
// Elasticsearch behind a forwarder when an outage is asked for; ends once every document is
// searchable and every event committed. Fails the run (after restoring the settings) when the
// service ends early or times out. Several instances (or a topic of several partitions) run in
// group mode; their figures are summed (CPU, documents, requests) or the largest taken (memory).
ServiceResult ServicePhase(const Options& o, const Stack& stack, const Scan& scan,
                           const std::vector<std::int64_t>& topic_end) {
  const Node& node = *stack.node;
  const testing::StackEnv& env = stack.env;
  ServiceResult result;
  PhaseFigures& service = result.figures;
  std::unique_ptr<TcpForwarder> forwarder;
  std::string service_es_host = stack.es_uri;
  if (o.outage_s > 0) {
    forwarder =
        TcpForwarder::Start(std::atoi(stack.es_host.substr(stack.es_host.rfind(':') + 1).c_str()));
    if (!forwarder) Fail("cannot start the forwarder");
    service_es_host = "localhost:" + std::to_string(forwarder->port());
  }
  const std::vector<std::string> settings = {"ZK_URI=" + env.Get("STACK_ZK_TLS"),
                                             "ZK_DIGEST_USER=aggregator",
                                             "ZK_DIGEST_PASSWORD_FILE=" + stack.password_file,
                                             "ES_URI=" + service_es_host,
                                             "ES_SECURE_MODE=yes",
                                             "KAFKA_URI=" + env.Get("STACK_KAFKA_SSL"),
                                             "KAFKA_SECURE_MODE=yes",
                                             "AGGREGATOR_THREADS=" + std::to_string(o.threads),
                                             "AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=1000"};
  const bool group = stack.group || o.instances > 1;
  std::vector<int> ports;
  for (int i = 0; i < o.instances; ++i) ports.push_back(HealthPort(group, i));
  // The run reads the service's readiness and metrics from the health ports: another
  // aggregator there would answer in its place.
  for (int port : ports) {
    if (!ScrapeService(port).empty()) {
      stack.Restore();
      Fail("another aggregator serves 127.0.0.1:" + std::to_string(port) + ": stop it first");
    }
  }
  const auto scrape_all = [&] {
    std::string all;
    for (int port : ports) all += "\n" + ScrapeService(port);
    return all;
  };
  service.quiet_wait = WaitForQuietStore(node);
  const StoreWork work_before = ReadStoreWork(node);
  const StackCpu cpu_before = ReadStackCpu();
  const Clock::time_point service_start = Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < o.instances; ++i) {
    std::vector<std::string> own = settings;
    if (group) own.push_back("AGGREGATOR_CONSUMER_MODE=group");
    if (ports[i] != 8087) {
      // The profiling port stays off beside another service unless AGG_BENCH_PPROF_ADDR asks
      // for one (host:port, the first instance only), to profile the drain.
      const char* pprof = std::getenv("AGG_BENCH_PPROF_ADDR");
      own.insert(own.end(), {"AGGREGATOR_HEALTH_ADDR=127.0.0.1:" + std::to_string(ports[i]),
                             std::string("AGGREGATOR_PPROF_ADDR=") +
                                 (i == 0 && pprof != nullptr && *pprof ? pprof : "off")});
    }
    const pid_t pid =
        StartAggregator(o, own, i == 0 ? stack.log : stack.log + "." + std::to_string(i));
    if (pid < 0) Fail("cannot start " + o.aggregator);
    pids.push_back(pid);
  }
  const auto cpu_of_service = [&] {
    double cpu = 0;
    for (pid_t pid : pids) cpu += CpuSeconds(pid);
    return cpu;
  };
  const auto stop_all = [&](int sig) {
    for (pid_t pid : pids) ::kill(pid, sig);
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  };
  const std::string by_volume = TermsQuery("volid", scan.volumes);
  std::optional<Clock::time_point> recovered, written_all;
  long count = 0;
  StackCpu cpu_written;
  // Each scrape costs the service about a millisecond of CPU, counted as its own. A real
  // Prometheus scrapes every 15 s or more, so far from the end the run asks only once a second,
  // and every 100 ms from 90% of the scan on, where the end's timing is decided.
  double written = 0;
  Clock::time_point scraped_at;
  for (;;) {
    std::this_thread::sleep_for(100ms);
    const double now = Seconds(Clock::now() - service_start);
    for (pid_t pid : pids) result.peak_rss = std::max(result.peak_rss, PeakRssMiB(pid));
    if (o.timing_from_start) {
      // Counted as they become searchable, as a build without metrics allows.
      std::this_thread::sleep_for(150ms);
      if (service.documents_at < 0 &&
          CountOf(node, "insights_file_info", by_volume) == scan.documents) {
        service.documents_at = Seconds(Clock::now() - service_start);
        service.service_cpu = cpu_of_service();
        cpu_written = ReadStackCpu();
        service.store = ReadStoreWork(node) - work_before;
        written_all = Clock::now();
      }
    }
    if (service.ready_at < 0 && !o.timing_from_start &&
        std::all_of(ports.begin(), ports.end(), [](int port) { return Ready(port); })) {
      service.ready_at = now;
    }
    if (!o.timing_from_start && (written * 10 >= static_cast<double>(scan.documents) * 9 ||
                                 Clock::now() - scraped_at >= 1s)) {
      scraped_at = Clock::now();
      written = DocumentsWritten(scrape_all());
    }
    if (forwarder && !recovered && written * 10 >= static_cast<double>(scan.documents) * 3) {
      std::printf("outage: connections to Elasticsearch refused for %d s at %.0f documents\n",
                  o.outage_s, written);
      forwarder->Stop();
      std::this_thread::sleep_for(std::chrono::seconds(o.outage_s));
      if (!forwarder->Resume()) Fail("the forwarder cannot listen again");
      recovered = Clock::now();
    }
    // Once the service says it wrote them all, a refresh makes them searchable, as the
    // direct load's does; a chunk written twice after a failure counts twice, so the count
    // decides.
    if (service.documents_at < 0 && written >= static_cast<double>(scan.documents)) {
      (void)node.Call("POST", "/insights_file_info/_refresh", "");
      count = CountOf(node, "insights_file_info", by_volume);
      if (count == scan.documents) {
        written_all = Clock::now();
        service.documents_at = Seconds(*written_all - service_start);
        service.service_cpu = cpu_of_service();
        cpu_written = ReadStackCpu();
        service.store = ReadStoreWork(node) - work_before;
      }
    }
    if (service.committed_at < 0 && stack.topic->Committed() == topic_end) {
      service.committed_at = Seconds(Clock::now() - service_start);
    }
    if (service.documents_at >= 0 && service.committed_at >= 0) break;
    for (pid_t pid : pids) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        stop_all(SIGKILL);
        stack.Restore();
        Fail("an aggregator ended early; see " + stack.log);
      }
    }
    if (Clock::now() - service_start > std::chrono::seconds(o.timeout_s)) {
      stop_all(SIGKILL);
      stack.Restore();
      Fail("timed out with " + std::to_string(static_cast<long>(written)) +
           " documents written; see " + stack.log);
    }
  }
  // Throughput counts from the moment the service consumes: before that it waits out its
  // watchdog's first period, a fixed pause that says nothing about its speed.
  service.seconds = o.timing_from_start ? service.documents_at
                                        : service.documents_at - std::max(0.0, service.ready_at);
  service.stack_cpu = {cpu_written.store - cpu_before.store, cpu_written.proxy - cpu_before.proxy,
                       cpu_written.broker - cpu_before.broker};
  for (pid_t pid : pids) result.peak_rss = std::max(result.peak_rss, PeakRssMiB(pid));
  const std::string metrics = scrape_all();
  result.requests = RequestCounts(metrics);
  service.bulks = MetricValue(
      metrics, "aggregator_search_store_request_duration_seconds_count{operation=\"bulk\"}");
  service.bulk_seconds = MetricValue(
      metrics, "aggregator_search_store_request_duration_seconds_sum{operation=\"bulk\"}");
  stop_all(SIGTERM);
  if (recovered) {
    std::printf("catch-up after the outage: %.1f s from recovery to the last document\n",
                Seconds(*written_all - *recovered));
  }
  return result;
}

// One round's figures: both phases on the same scan.
struct Round {
  double service_rate = 0, direct_rate = 0, ratio = 0;
  PhaseFigures service, direct;
  std::map<std::string, double> requests;
  double peak_rss = 0;
};

// Prints a round's lines.
void ReportRound(int round, bool service_first, long documents, int instances, Round& r) {
  std::printf(
      "round %d (%s first): %ld documents; service %.1f s = %.0f docs/s, direct %.1f s = %.0f "
      "docs/s, ratio %.1f%%; peak RSS %.0f MiB\n",
      round, service_first ? "service" : "direct", documents, r.service.seconds, r.service_rate,
      r.direct.seconds, r.direct_rate, 100 * r.ratio, r.peak_rss);
  std::printf(
      "  CPU s: service phase: aggregator %.1f, store %.1f, broker %.1f, proxy %.1f; direct "
      "phase: store %.1f, broker %.1f, proxy %.1f; aggregator %.1f us/document\n",
      r.service.service_cpu, r.service.stack_cpu.store, r.service.stack_cpu.broker,
      r.service.stack_cpu.proxy, r.direct.stack_cpu.store, r.direct.stack_cpu.broker,
      r.direct.stack_cpu.proxy, 1e6 * r.service.service_cpu / static_cast<double>(documents));
  const auto bulk_line = [](const char* phase, const PhaseFigures& f) {
    std::printf(
        "  bulk requests, %s phase: %.0f, mean latency %.0f ms, %.1f in flight on average\n", phase,
        f.bulks, f.bulks > 0 ? 1000 * f.bulk_seconds / f.bulks : 0.0,
        f.seconds > 0 ? f.bulk_seconds / f.seconds : 0.0);
  };
  const double n = static_cast<double>(documents);
  std::printf(
      "  CPU us per document: aggregator %.1f (%d instance%s together), store %.1f in the "
      "service phase, %.1f in the direct phase\n",
      1e6 * r.service.service_cpu / n, instances, instances == 1 ? "" : "s",
      1e6 * r.service.stack_cpu.store / n, 1e6 * r.direct.stack_cpu.store / n);
  bulk_line("service", r.service);
  bulk_line("direct", r.direct);
  std::printf("  waited for the store's merges before the phase: service %.1f s, direct %.1f s\n",
              r.service.quiet_wait, r.direct.quiet_wait);
  PrintStoreWork("service", r.service.store);
  PrintStoreWork("direct", r.direct.store);
  std::printf(
      "  service timeline s from its start: consuming %.1f, every document written and "
      "searchable %.1f, every event committed (after the last recount) %.1f\n",
      r.service.ready_at, r.service.documents_at, r.service.committed_at);
  std::printf(
      "  service requests: bulk %.0f, recount searches %.0f, upserts %.0f, update by "
      "query %.0f, refresh %.0f, other %.0f\n",
      r.requests["bulk"], r.requests["search"], r.requests["update"], r.requests["update_by_query"],
      r.requests["refresh"],
      r.requests["other"] + r.requests["create"] + r.requests["index_admin"] + r.requests["probe"]);
}

// The geometric mean of `v` (all above 0).
double GeometricMean(const std::vector<double>& v) {
  double logs = 0;
  for (double x : v) logs += std::log(x);
  return std::exp(logs / static_cast<double>(v.size()));
}

// Prints the medians over the counted rounds, and the figures paired by order. The phase that
// runs second in a round is measured 5-9% faster, whichever it is, so a median over rounds
// leans towards the order that ran more often. Rounds 1 and 2, 3 and 4, ... run one of each
// order; the geometric mean of a pair's two ratios cancels the order out, and the geometric mean
// over all pairs is the run's figure.
void ReportSummary(const std::vector<Round>& rounds) {
  std::vector<double> ratios, service_rates, direct_rates;
  double peak = 0;
  for (const Round& r : rounds) {
    ratios.push_back(r.ratio);
    service_rates.push_back(r.service_rate);
    direct_rates.push_back(r.direct_rate);
    peak = std::max(peak, r.peak_rss);
  }
  if (rounds.empty()) return;
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("service (Kafka -> aggregator -> Elasticsearch): median %.0f docs/s\n",
              Median(service_rates));
  std::printf("direct bulk load into Elasticsearch:            median %.0f docs/s\n",
              Median(direct_rates));
  std::printf("service peak RSS while catching up: %.0f MiB\n", peak);
  std::printf("ratio: median %.1f%% over %zu rounds, spread %.1f%% to %.1f%%\n",
              100 * Median(ratios), rounds.size(), 100 * *lo, 100 * *hi);

  std::vector<double> pair_ratios, store_cpu;
  for (std::size_t i = 0; i + 1 < rounds.size(); i += 2) {
    const double pair = std::sqrt(rounds[i].ratio * rounds[i + 1].ratio);
    pair_ratios.push_back(pair);
    std::printf("  rounds %zu and %zu (one of each order): ratio %.1f%%\n", i + 1, i + 2,
                100 * pair);
    for (const Round* r : {&rounds[i], &rounds[i + 1]}) {
      if (r->direct.stack_cpu.store > 0 && r->service.stack_cpu.store > 0) {
        store_cpu.push_back(r->service.stack_cpu.store / r->direct.stack_cpu.store);
      }
    }
  }
  if (pair_ratios.empty()) return;
  std::printf(
      "ratio, paired by order: geometric mean %.1f%% over %zu pairs (target: at least 95%%)\n",
      100 * GeometricMean(pair_ratios), pair_ratios.size());
  if (store_cpu.size() == 2 * pair_ratios.size()) {
    std::printf(
        "store CPU per document, service phase over direct phase, paired by order: geometric "
        "mean %.3f (target: at most 1.05)\n",
        GeometricMean(store_cpu));
  }
}

int Run(const Options& o) {
  const std::unique_ptr<Stack> stack = PrepareStack();
  std::printf(
      "%d instance%s of the service%s; the store has %zu node%s\n", o.instances,
      o.instances == 1 ? "" : "s",
      stack->group || o.instances > 1
          ? (", group mode over " + std::to_string(stack->topic->partitions()) + " partitions")
                .c_str()
          : "",
      stack->nodes.size(), stack->nodes.size() == 1 ? "" : "s");

  // Warm-up: round 0, a smaller scan through both phases, not counted. The store's JVM then
  // compiles the paths of both (bulk loads, and the service's updates, gets and searches on its
  // own indices) before anything is measured, and the first measured service phase meets the
  // store as every later one does (measured: without a service warm-up, the first service
  // phase of a run often took half as long again).
  if (o.outage_s == 0) std::printf("round 0 warms the store up and is not counted\n");

  std::vector<Round> rounds;
  for (int round = o.outage_s > 0 ? 1 : 0; round <= o.rounds; ++round) {
    const Scan scan = MakeScan(o, round == 0 ? std::max<long>(o.records / 5, 20000) : o.records);
    // Published first either way: the service then drains a full topic.
    const std::vector<std::int64_t> topic_end = PublishScan(*stack, scan);

    Round r;
    const bool service_first = round % 2 == 1;
    for (int phase = 0; phase < 2; ++phase) {
      if ((phase == 0) != service_first) {
        r.direct = DirectLoad(o, *stack, scan);
        continue;
      }
      ServiceResult service = ServicePhase(o, *stack, scan, topic_end);
      r.service = service.figures;
      r.peak_rss = std::max(r.peak_rss, service.peak_rss);
      r.requests = std::move(service.requests);
    }
    RemoveScan(*stack, scan, topic_end);

    r.service_rate = static_cast<double>(scan.documents) / r.service.seconds;
    r.direct_rate = static_cast<double>(scan.documents) / r.direct.seconds;
    r.ratio = r.service_rate / r.direct_rate;
    ReportRound(round, service_first, scan.documents, o.instances, r);
    if (round > 0) rounds.push_back(std::move(r));
  }
  stack->Restore();
  ReportSummary(rounds);
  return 0;
}

}  // namespace
}  // namespace agg::e2e

int main(int argc, char** argv) {
  // Progress lines show up as they happen, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // This program's own Kafka and store clients log through the service's logger: errors only.
  agg::clog::testing::SetSink([](std::string_view line) {
    if (line.rfind("level=\"error\"", 0) == 0)
      std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  });
  return agg::e2e::Run(agg::e2e::ParseOptions(argc, argv));
}
