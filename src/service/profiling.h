#pragma once

// The run-time profiling endpoints, in the layout the pprof tools expect under a base URL
// (http://host:6060/debug):
//
//   GET  /debug/pprof/                   index page
//   GET  /debug/pprof/profile?seconds=N  CPU profile of the next N seconds (default 30, at most
//                                        kMaxProfileSeconds: a longer one is refused with 400)
//   GET  /debug/pprof/heap               sample of the live heap (tcmalloc)
//   GET  /debug/pprof/cmdline            the command line, arguments separated by NUL
//   GET  /debug/pprof/symbol             "num_symbols: 1": symbol lookup is available
//   POST /debug/pprof/symbol             body "0xADDR+0xADDR…": one "0xADDR<TAB>name" line per
//                                        address that names a function
//   GET  /debug/pprof/allocator          tcmalloc's figures, one "name bytes" line each:
//                                        allocated_bytes, page_heap_free_bytes,
//                                        cache_free_bytes, released_bytes (service/memory.h)
//
// The profiles come from gperftools. Builds without it (the sanitizer builds) answer the CPU
// and heap profiles with 501. The heap sample needs tcmalloc's sampling, which is switched on
// only by starting the process with TCMALLOC_SAMPLE_PARAMETER set (for example 524288, one
// sample per 512 KiB allocated); without it the heap endpoint answers 503 saying so.
//
// Symbol lookup sees the functions the executable exports (it is linked with -rdynamic) and
// those of its shared libraries.

#include <string_view>
#include <vector>

#include "service/http_server.h"

namespace agg::service {

inline constexpr std::string_view kHeapSampleEnv = "TCMALLOC_SAMPLE_PARAMETER";

// The longest CPU profile: five minutes covers any investigation, and a longer one would hold
// the single profile slot (and a connection) for that long.
inline constexpr long long kMaxProfileSeconds = 300;

// The routes above. Only one CPU profile runs at a time; a second request meanwhile is
// answered with 500. A CPU profile ends early, with what it has, when the server shuts down.
std::vector<HttpRoute> ProfilingRoutes();

}  // namespace agg::service
