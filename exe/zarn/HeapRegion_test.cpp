// The program's heap region (exe/HeapRegion.cpp): the allocator takes its memory from it, the
// front in ordinary pages and, once the heap has grown past it, the rest marked for huge pages.
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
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
  if (codec::testing::kernelHasHugePages()) {
    EXPECT_LT(region.hugeFrom, region.start + region.bytes);
  }
  onFreshThread([&] {
    // More than the whole front holds, in blocks of which only the ends are touched.
    std::vector<std::unique_ptr<char[]>> held;
    constexpr std::size_t kBlock = std::size_t(64) << 10;
    for (std::size_t total = 0; total < (std::size_t(160) << 20); total += kBlock) held.emplace_back(new char[kBlock]);
    EXPECT_TRUE(inRegion(region, held.back().get()));
    EXPECT_GE(held.back().get(), region.hugeFrom);
    // Past the front most of the heap is marked (each segment's start is not), and none of
    // it before.
    std::size_t pastFront = 0, huge = 0;
    for (std::size_t i = 0; i < held.size(); i += 16) {
      const char* b = held[i].get();
      const bool marked = markedForHugePages(b);
      if (b < region.hugeFrom) {
        EXPECT_FALSE(marked) << mappingFlags(b);
      } else {
        ++pastFront;
        huge += marked ? 1 : 0;
      }
    }
    if (region.hugeFrom < region.start + region.bytes) {
      EXPECT_GT(huge, pastFront * 3 / 4) << pastFront;
    }
    // The memory is there to use, in either part.
    for (auto& b : held) b[0] = b[kBlock - 1] = 'z';
    for (auto& b : held) ASSERT_EQ(b[0] + b[kBlock - 1], 2 * 'z');
  });
}

// Every thread that allocates takes a segment of its own, most of them past the front: one
// that holds little stays in the segment's start, in ordinary pages.
TEST(HeapRegion, ThreadsThatHoldLittleStayInOrdinaryPages) {
  const heap::HeapRegion region = regionOrSkip();
  if (!region.start) GTEST_SKIP() << "the kernel does not overcommit: no region";
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  bool done = false;
  std::vector<std::vector<std::unique_ptr<char[]>>> blocks(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t size = 16; size <= 4096; size += 48) blocks[t].emplace_back(new char[size]);
      // All alive at once, so that no thread takes over another's segment.
      std::unique_lock lock(mutex);
      ++ready;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ready == kThreads; });
  }
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& b : blocks[t]) {
      EXPECT_TRUE(inRegion(region, b.get())) << t;
      EXPECT_FALSE(markedForHugePages(b.get())) << t << ": " << mappingFlags(b.get());
    }
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  for (auto& t : threads) t.join();
}

#else

TEST(HeapRegion, SmallBlocksComeFromTheRegionsOrdinaryFront) { GTEST_SKIP() << "the program keeps the sanitizers' allocator"; }

#endif

}  // namespace
}  // namespace zarn
