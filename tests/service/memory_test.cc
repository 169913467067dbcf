#include "service/memory.h"

#include <gtest/gtest.h>

#if AGG_HAVE_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#endif

#include <barrier>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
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

// Each thread's cache grows by itself toward its share of the allocator's total as bursts of
// frees land on it; with the default total, these dozen threads keep about 32 MiB free and
// resident. Capped, they keep about half that: the cap, plus the small floor each thread's
// cache keeps whatever its share.
TEST(AllocatorMemory, ThreadCachesStayWithinTheCap) {
  if (std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") != nullptr) {
    GTEST_SKIP() << "the environment sets the allocator's own cap";
  }
  LimitAllocatorCaches();
  constexpr int kThreads = 12;
  constexpr std::size_t kBlock = 1024;
  constexpr std::size_t kBlocks = 8 * kMiB / kBlock;
  std::barrier freed(kThreads + 1);
  std::barrier done(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A few rounds, as a worker meets one burst after another.
      for (int round = 0; round < 4; ++round) {
        std::vector<void*> blocks(kBlocks);
        for (void*& block : blocks) {
          block = std::malloc(kBlock);
          std::memset(block, 1, kBlock);
          asm volatile("" : : "r"(block) : "memory");
        }
        for (void* block : blocks) std::free(block);
      }
      freed.arrive_and_wait();
      // Alive until the reading, since a thread that ends hands its cache back.
      done.arrive_and_wait();
    });
  }
  freed.arrive_and_wait();
  std::size_t thread_cache_free = 0;
  ASSERT_TRUE(MallocExtension::instance()->GetNumericProperty("tcmalloc.thread_cache_free_bytes",
                                                              &thread_cache_free));
  done.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  EXPECT_LE(thread_cache_free, 20 * kMiB);
}

#else  // a sanitizer build: another allocator

TEST(AllocatorMemory, UnknownWithoutTcmalloc) {
  EXPECT_FALSE(ReadAllocatorMemory().known);
  ReleaseFreeMemory();
  LimitAllocatorCaches();
}

#endif

}  // namespace
}  // namespace agg::service
