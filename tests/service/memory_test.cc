#include "service/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace agg::service {
namespace {

#if AGG_HAVE_GPERFTOOLS

constexpr std::size_t kMiB = 1 << 20;

// Memory the program frees stays mapped in the allocator's page heap, resident, until it is
// given back; over a long run that free part grows. The release gives all of it back.
TEST(AllocatorMemory, FreedPagesStayResidentUntilReleased) {
  ReleaseFreeMemory();
  const AllocatorMemory before = ReadAllocatorMemory();
  ASSERT_TRUE(before.known);
  {
    std::vector<void*> blocks;
    for (int i = 0; i < 32; ++i) {
      void* block = std::malloc(kMiB);
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, kMiB);
      // Keeps the compiler from eliding the allocation.
      asm volatile("" : : "r"(block) : "memory");
      blocks.push_back(block);
    }
    EXPECT_GE(ReadAllocatorMemory().allocated, before.allocated + 32 * kMiB);
    for (void* block : blocks) std::free(block);
  }
  const AllocatorMemory freed = ReadAllocatorMemory();
  EXPECT_GE(freed.page_heap_free, before.page_heap_free + 16 * kMiB);

  ReleaseFreeMemory();
  const AllocatorMemory after = ReadAllocatorMemory();
  EXPECT_LT(after.page_heap_free, kMiB);
  EXPECT_GE(after.released, freed.released + 16 * kMiB);
}

#else  // a sanitizer build: another allocator

TEST(AllocatorMemory, UnknownWithoutTcmalloc) {
  EXPECT_FALSE(ReadAllocatorMemory().known);
  ReleaseFreeMemory();
}

#endif

}  // namespace
}  // namespace agg::service
