#pragma once

// The allocator's memory: what it has handed out, what it keeps free, and giving its free pages
// back to the system.
//
// tcmalloc keeps the pages of freed memory mapped in its page heap, ready for the next
// allocation, and by default gives back only about one page in a thousand it frees. The
// resident set therefore stays at the highest the heap ever reached (a backlog's bulk bodies,
// decoded chunks and fetched messages), and creeps up as freed spans of one size fail to fit
// the next request of another, while what is in use has long dropped. The watchdog gives every
// free page back at each of its ticks: a page used again costs one fault, and the resident set
// stays close to what is in use, plus the allocator's per-thread caches.
//
// Those caches are not part of the release. tcmalloc bounds them itself, 32 MiB together by
// default (TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES); they fill over the first minutes of a run,
// the warm-up the soak bench shows, and then stay. A lower bound was tried: the threads then
// passed memory back and forth through the central free lists at every burst of a chunk's
// frees, which cost about a tenth of the service's CPU, so the default stays.
//
// Builds without tcmalloc (the sanitizer builds) know nothing of this: the reading says so and
// the release does nothing. Both are safe to call from any thread at any time.

#include <chrono>
#include <cstddef>

namespace agg::service {

// The shortest time between two releases: every tick of the watchdog's 30-second period, and no
// more often when a test shortens the period, since each release makes the pages used next
// fault in again.
inline constexpr std::chrono::seconds kMinReleaseGap{25};

struct AllocatorMemory {
  bool known = false;              // false: tcmalloc is not the allocator
  std::size_t allocated = 0;       // handed out to the program and not freed
  std::size_t page_heap_free = 0;  // free pages still mapped: they count in the resident set
  std::size_t cache_free = 0;      // free in the per-thread, central and transfer caches
  std::size_t released = 0;        // free pages given back to the system (not resident)
};

AllocatorMemory ReadAllocatorMemory();

// Gives every free page of the allocator's page heap back to the system.
void ReleaseFreeMemory();

}  // namespace agg::service
