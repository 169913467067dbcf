/*
 * Serves the pprof-style debug pages that ProfilingRoutes hands to the HTTP server: an index, a
 * CPU profile, a heap sample, the command line, symbol lookup and the allocator's figures. Each
 * handler takes the request and a stop token and builds a whole HttpResponse in memory. The CPU
 * profile is the only handler that blocks: it holds a process-wide mutex for its whole length, has
 * gperftools write the profile to a temporary file, and reads that file back. Without gperftools
 * the profile route still checks the length it is asked for, then it and the heap route answer
 * 501.
 */
#include "service/profiling.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "service/memory.h"

#if AGG_HAVE_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace agg::service {
namespace {

constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kBinaryType = "application/octet-stream";

HttpResponse textResponse(int status, std::string body) {
  return HttpResponse{status, kTextType, std::move(body)};
}

// Reads until read returns 0 instead of relying on a size, since files under /proc report a size
// of zero; an interrupted read is retried, and any other error gives nullopt.
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

HttpResponse indexPage(const HttpRequest&, std::stop_token) {
  return HttpResponse{200, "text/html; charset=utf-8",
                      "<html><head><title>/debug/pprof/</title></head><body>\n"
                      "<p>Profiles of the running aggregator:</p>\n<ul>\n"
                      "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile "
                      "(?seconds=N, 30 by default, at most 300)</li>\n"
                      "<li><a href=\"heap\">heap</a>: sample of the live heap (needs "
                      "TCMALLOC_SAMPLE_PARAMETER at start)</li>\n"
                      "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n"
                      "<li><a href=\"symbol\">symbol</a>: symbol lookup (POST addresses)</li>\n"
                      "<li><a href=\"allocator\">allocator</a>: bytes in use and kept free by "
                      "the allocator</li>\n"
                      "</ul>\n</body></html>\n"};
}

HttpResponse commandLine(const HttpRequest&, std::stop_token) {
  std::optional<std::string> cmdline = readWholeFile("/proc/self/cmdline");
  if (!cmdline) return textResponse(500, "cannot read the command line\n");
  // The kernel ends every argument with NUL; the tools expect them only between arguments.
  if (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
  return textResponse(200, std::move(*cmdline));
}

// The name of the function that contains `address`, when a loaded object exports it.
std::optional<std::string> functionAt(std::uintptr_t address) {
  Dl_info info{};
  void* symbol_entry = nullptr;
  // When there is no symbol, or it has no name or no address, the result is nullopt and the caller
  // leaves that address out of its answer.
  if (::dladdr1(reinterpret_cast<void*>(address), &info, &symbol_entry, RTLD_DL_SYMENT) == 0 ||
      info.dli_sname == nullptr || info.dli_saddr == nullptr) {
    return std::nullopt;
  }
  const auto* sym = static_cast<const ElfW(Sym)*>(symbol_entry);
  // dladdr gives the nearest exported symbol below the address; past that symbol's end the
  // address belongs to some function that is not exported, and naming it would mislead.
  const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  // A symbol of size zero has no known end, so its name is kept for any address past its start.
  if (sym != nullptr && sym->st_size != 0 && address >= start + sym->st_size) return std::nullopt;
  return std::string(info.dli_sname);
}

HttpResponse symbolLookup(const HttpRequest& req, std::stop_token) {
  // A request that is not POST only announces that lookup is supported, with the line the pprof
  // tools look for.
  if (req.method != "POST") return textResponse(200, "num_symbols: 1\n");
  std::string out;
  std::string_view rest = req.body;
  while (!rest.empty()) {
    const std::size_t plus = rest.find('+');
    std::string word(rest.substr(0, plus));
    // The body is addresses joined by '+'. After the last address rest becomes empty and the loop
    // ends, and an empty word between two '+' signs is skipped by the check below.
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    char* end = nullptr;
    errno = 0;
    const unsigned long long address = std::strtoull(word.c_str(), &end, 16);
    // Words that are not hexadecimal, or that overflow, are skipped. Each address that is found
    // comes back as 0x-prefixed hex followed by its name, one per line, so the answer can be
    // shorter than the request.
    if (end == word.c_str() || errno != 0) continue;
    if (std::optional<std::string> name = functionAt(static_cast<std::uintptr_t>(address))) {
      char hex[32];
      std::snprintf(hex, sizeof(hex), "0x%llx", address);
      out += hex;
      out += ' ';
      out += *name;
      out += '\n';
    }
  }
  return textResponse(200, std::move(out));
}

// The length of a CPU profile asked for by `seconds`: 30 when it is missing, not a number or not
// positive (as the pprof tools expect); nullopt when it is longer than the cap.
std::optional<long long> profileSeconds(const HttpRequest& req) {
  long long seconds = 0;
  if (auto it = req.params.find("seconds"); it != req.params.end()) {
    char* end = nullptr;
    errno = 0;
    seconds = std::strtoll(it->second.c_str(), &end, 10);
    // Trailing text makes the value unusable: "10s" counts as missing and gives 30.
    if (end == it->second.c_str() || *end != '\0') seconds = 0;
    // An overflow upwards, such as "99999999999999999999", counts as too long; an overflow
    // downwards leaves errno nonzero, so the value falls back to 30 below.
    if (errno == ERANGE && seconds > 0) return std::nullopt;
    if (errno != 0) seconds = 0;
  }
  if (seconds <= 0) seconds = 30;
  if (seconds > kMaxProfileSeconds) return std::nullopt;
  return seconds;
}

HttpResponse tooLong() {
  return textResponse(400, "seconds: a CPU profile takes at most " +
                               std::to_string(kMaxProfileSeconds) + " seconds\n");
}

#if AGG_HAVE_GPERFTOOLS

// Held for the whole of a CPU profile: one at a time.
Mutex& cpuProfileMu() {
  // The mutex is allocated and never destroyed, so it stays usable through static destruction.
  static auto* mu = new Mutex();
  return *mu;
}

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// Sleeps for `duration` or until `stop` is requested, whichever comes first.
void waitOrStop(std::chrono::seconds duration, std::stop_token stop) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  // The predicate is always false and nothing notifies cv, so only the time-out or a stop request
  // through the token ends the wait.
  cv.WaitFor(mu, stop, duration, [] { return false; });
}

HttpResponse cpuProfile(const HttpRequest& req, std::stop_token stop) {
  const std::optional<long long> asked = profileSeconds(req);
  if (!asked) return tooLong();
  const long long seconds = *asked;

  Mutex& profiling = cpuProfileMu();
  // A second request while a profile is running is turned away at once rather than queued.
  if (!profiling.TryLock()) {
    return textResponse(500, "Could not enable CPU profiling: CPU profiling already in use\n");
  }
  // Adopts the lock that TryLock took, so every return below releases it.
  MutexLock running(profiling, std::adopt_lock);
  std::string path = tempDirectory() + "/aggregator-cpu-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return textResponse(500, "Could not create the CPU profile file in " + path + "\n");
  ::close(fd);
  // ProfilerStart returns zero when it cannot start, and the reserved file is then removed.
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return textResponse(500, "Could not enable CPU profiling: CPU profiling already in use\n");
  }
  // A stop request ends the profile early, and the response carries what was gathered until then.
  waitOrStop(std::chrono::seconds(seconds), stop);
  ProfilerStop();
  // The file is read back only after ProfilerStop, and it is removed whether or not the read
  // worked.
  std::optional<std::string> profile = readWholeFile(path);
  ::unlink(path.c_str());
  if (!profile) return textResponse(500, "Could not read the CPU profile\n");
  return HttpResponse{200, kBinaryType, std::move(*profile)};
}

bool heapSamplingOn() {
  const char* v = std::getenv(std::string(kHeapSampleEnv).c_str());
  // Sampling counts as on for any value whose leading number is positive; a value that is unset,
  // zero, negative or not a number counts as off.
  return v != nullptr && std::strtoll(v, nullptr, 10) > 0;
}

HttpResponse heapProfile(const HttpRequest&, std::stop_token) {
  std::size_t allocated = 0;
  // Failing to read this property is taken to mean tcmalloc is not the allocator (501); this is
  // checked before sampling (503).
  if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes",
                                                       &allocated)) {
    return textResponse(501, "heap profile unavailable: tcmalloc is not the allocator\n");
  }
  if (!heapSamplingOn()) {
    return textResponse(503, "heap profile unavailable: start the service with " +
                                 std::string(kHeapSampleEnv) + "=524288 to sample the heap\n");
  }
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return HttpResponse{200, kBinaryType, std::move(sample)};
}

#else  // !AGG_HAVE_GPERFTOOLS

HttpResponse cpuProfile(const HttpRequest& req, std::stop_token) {
  if (!profileSeconds(req)) return tooLong();
  return textResponse(501, "CPU profiling is not available in this build\n");
}

HttpResponse heapProfile(const HttpRequest&, std::stop_token) {
  return textResponse(501, "heap profiling is not available in this build\n");
}

#endif  // AGG_HAVE_GPERFTOOLS

// What the allocator holds, one "name bytes" line each: a soak compares them with the resident
// set to tell memory in use from memory the allocator keeps free.
HttpResponse allocatorMemory(const HttpRequest&, std::stop_token) {
  const AllocatorMemory m = ReadAllocatorMemory();
  // When the figures are unknown the route answers 501 rather than reporting zeros.
  if (!m.known)
    return textResponse(501, "allocator figures unavailable: tcmalloc is not the allocator\n");
  return textResponse(200, "allocated_bytes " + std::to_string(m.allocated) +
                               "\npage_heap_free_bytes " + std::to_string(m.page_heap_free) +
                               "\ncache_free_bytes " + std::to_string(m.cache_free) +
                               "\nreleased_bytes " + std::to_string(m.released) + "\n");
}

}  // namespace

std::vector<HttpRoute> ProfilingRoutes() {
  // The symbol page is routed for both GET and POST because symbolLookup answers both; every other
  // page is GET only.
  return {
      {"GET", "/debug/pprof/", indexPage},
      {"GET", "/debug/pprof/profile", cpuProfile},
      {"GET", "/debug/pprof/heap", heapProfile},
      {"GET", "/debug/pprof/cmdline", commandLine},
      {"GET", "/debug/pprof/symbol", symbolLookup},
      {"POST", "/debug/pprof/symbol", symbolLookup},
      {"GET", "/debug/pprof/allocator", allocatorMemory},
  };
}

}  // namespace agg::service
