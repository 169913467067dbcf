/*
 * Reads tcmalloc's numeric properties into an AllocatorMemory and asks tcmalloc to give its free
 * pages back. Builds without gperftools return an AllocatorMemory whose known is false, and their
 * release does nothing.
 */
#include "service/memory.h"

#if AGG_HAVE_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#endif

namespace agg::service {

#if AGG_HAVE_GPERFTOOLS

AllocatorMemory ReadAllocatorMemory() {
  MallocExtension* m = MallocExtension::instance();
  AllocatorMemory out;
  out.known = m->GetNumericProperty("generic.current_allocated_bytes", &out.allocated);
  // When the basic figure cannot be read, the other properties are not tried and stay zero.
  if (!out.known) return out;
  const auto read = [m](const char* property) {
    std::size_t v = 0;
    // A property tcmalloc does not report counts as zero rather than failing the whole reading.
    return m->GetNumericProperty(property, &v) ? v : 0;
  };
  out.page_heap_free = read("tcmalloc.pageheap_free_bytes");
  out.cache_free = read("tcmalloc.thread_cache_free_bytes") +
                   read("tcmalloc.central_cache_free_bytes") +
                   read("tcmalloc.transfer_cache_free_bytes");
  out.released = read("tcmalloc.pageheap_unmapped_bytes");
  return out;
}

void ReleaseFreeMemory() { MallocExtension::instance()->ReleaseFreeMemory(); }

#else  // !AGG_HAVE_GPERFTOOLS

AllocatorMemory ReadAllocatorMemory() { return {}; }

void ReleaseFreeMemory() {}

#endif  // AGG_HAVE_GPERFTOOLS

}  // namespace agg::service
