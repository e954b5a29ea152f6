// The program's heap region (exe/HeapRegion.cpp): the allocator takes its memory from it, the
// front in ordinary pages and, once the heap has grown past it, the rest marked for huge pages.
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef ZARN_HEAP_REGION
#include "codec/PageAdviceTesting.hpp"
#include "exe/HeapRegion.hpp"
#endif

namespace zarn {
namespace {

#ifdef ZARN_HEAP_REGION

using codec::testing::mappingFlags;
using codec::testing::markedForHugePages;

heap::HeapRegion regionOrSkip() {
  const heap::HeapRegion region = heap::heapRegion();
  std::ifstream mode("/proc/sys/vm/overcommit_memory");
  std::string m;
  if (!region.start && mode >> m && m == "2") return region;
  EXPECT_NE(region.start, nullptr);
  return region;
}

// Runs `body` on a thread of its own, whose heap starts afresh (the allocator gives each thread
// its own segments), as the evaluation's thread does in the program. This thread's first
// segment may predate the region: the allocations of static objects come before it.
template <class F>
void onFreshThread(F body) {
  std::thread t(body);
  t.join();
}

bool inRegion(const heap::HeapRegion& r, const void* p) {
  const auto* c = static_cast<const char*>(p);
  return c >= r.start && c < r.start + r.bytes;
}

TEST(HeapRegion, SmallBlocksComeFromTheRegionsOrdinaryFront) {
  const heap::HeapRegion region = regionOrSkip();
  if (!region.start) GTEST_SKIP() << "the kernel does not overcommit: no region";
  ASSERT_LE(region.start, region.hugeFrom);
  ASSERT_LE(region.hugeFrom, region.start + region.bytes);
  onFreshThread([&] {
    for (std::size_t size : {std::size_t(16), std::size_t(112), std::size_t(4096), std::size_t(100000)}) {
      auto block = std::make_unique<char[]>(size);
      EXPECT_TRUE(inRegion(region, block.get())) << size;
      EXPECT_LT(block.get(), region.hugeFrom) << size;
      EXPECT_FALSE(markedForHugePages(block.get())) << size;
    }
  });
}

TEST(HeapRegion, AHeapGrownPastTheFrontGoesOnInHugePages) {
  const heap::HeapRegion region = regionOrSkip();
  if (!region.start) GTEST_SKIP() << "the kernel does not overcommit: no region";
  onFreshThread([&] {
    // More than the whole front holds, in blocks of which only the ends are touched.
    std::vector<std::unique_ptr<char[]>> held;
    constexpr std::size_t kBlock = std::size_t(64) << 10;
    for (std::size_t total = 0; total < (std::size_t(160) << 20); total += kBlock) held.emplace_back(new char[kBlock]);
    const char* last = held.back().get();
    EXPECT_TRUE(inRegion(region, last));
    EXPECT_GE(last, region.hugeFrom);
    if (codec::testing::kernelHasHugePages()) {
      EXPECT_LT(region.hugeFrom, region.start + region.bytes);
    }
    if (region.hugeFrom < region.start + region.bytes) {
      EXPECT_TRUE(markedForHugePages(last)) << mappingFlags(last);
      EXPECT_FALSE(markedForHugePages(region.start)) << mappingFlags(region.start);
    }
    // The memory is there to use, in either part.
    for (auto& b : held) b[0] = b[kBlock - 1] = 'z';
    for (auto& b : held) ASSERT_EQ(b[0] + b[kBlock - 1], 2 * 'z');
  });
}

#else

TEST(HeapRegion, SmallBlocksComeFromTheRegionsOrdinaryFront) { GTEST_SKIP() << "the program keeps the sanitizers' allocator"; }

#endif

}  // namespace
}  // namespace zarn
