// The program's operator new and delete (exe/SmallBlocks.cpp): freed small blocks are kept in
// per-thread lists and handed out again, each block whole and to one owner at a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The lists take blocks back through sized deletes, which the program's compiler has.
#if defined(ZARN_HEAP_REGION) && defined(__cpp_sized_deallocation)
#define ZARN_SMALL_BLOCKS 1
#include "exe/SmallBlocks.hpp"
#endif

namespace zarn {
namespace {

#ifdef ZARN_SMALL_BLOCKS

struct Live {
  unsigned char* at;
  std::size_t bytes;
  unsigned char mark;
};

void fill(const Live& b) {
  for (std::size_t i = 0; i < b.bytes; ++i) b.at[i] = static_cast<unsigned char>(b.mark + i);
}

bool intact(const Live& b) {
  for (std::size_t i = 0; i < b.bytes; ++i)
    if (b.at[i] != static_cast<unsigned char>(b.mark + i)) return false;
  return true;
}

// Blocks of every size around the kept ones, made and freed in a random order, each filled
// whole: a block handed to two owners, or one smaller than asked, shows as a changed byte.
TEST(SmallBlocks, BlocksOfEverySizeStayWholeThroughReuse) {
  std::mt19937 random(7);
  std::vector<Live> live;
  unsigned char mark = 0;
  for (int round = 0; round < 20000; ++round) {
    if (live.empty() || random() % 3 != 0) {
      const std::size_t bytes = random() % (heap::kSmallBlockLimit + 40);
      Live b{static_cast<unsigned char*>(::operator new(bytes)), bytes, ++mark};
      fill(b);
      live.push_back(b);
    } else {
      const std::size_t at = random() % live.size();
      ASSERT_TRUE(intact(live[at])) << live[at].bytes << " bytes";
      // Both kinds of free: with the size, which keeps small blocks, and without it.
      if (random() % 4 == 0)
        ::operator delete(live[at].at);
      else
        ::operator delete(live[at].at, live[at].bytes);
      live[at] = live.back();
      live.pop_back();
    }
  }
  for (const Live& b : live) {
    EXPECT_TRUE(intact(b)) << b.bytes << " bytes";
    ::operator delete(b.at, b.bytes);
  }
}

// The request of a class takes the block of that class freed last; arrays and the forms that
// do not throw share the lists; sizes past the limit, and no size at all, are not kept.
TEST(SmallBlocks, AFreedBlockServesTheNextRequestOfItsClass) {
  std::thread([] {
    const auto addressOf = [](void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    void* first = ::operator new(40);
    const std::uintptr_t firstAt = addressOf(first);
    ::operator delete(first, 40);
    EXPECT_EQ(heap::keptSmallBlocks(), 1u);
    void* again = ::operator new(33);  // 33 to 40 bytes are of one class of 8
    EXPECT_EQ(addressOf(again), firstAt);
    EXPECT_EQ(heap::keptSmallBlocks(), 0u);
    ::operator delete(again, 33);
    void* array = ::operator new[](36, std::nothrow);
    EXPECT_EQ(addressOf(array), firstAt);
    ::operator delete[](array, 36);

    void* other = ::operator new(41);  // the next class: not the block kept for the one above
    EXPECT_NE(addressOf(other), firstAt);
    ::operator delete(other, 41);
    EXPECT_EQ(heap::keptSmallBlocks(), 2u);

    void* large = ::operator new(heap::kSmallBlockLimit + 1);
    ::operator delete(large, heap::kSmallBlockLimit + 1);
    void* unsized = ::operator new(8);
    ::operator delete(unsized);
    EXPECT_EQ(heap::keptSmallBlocks(), 2u);
  }).join();
}

// Blocks made on one thread and freed on another join the other's lists, serve it, and go back
// to the allocator when it ends, while the thread that made them goes on allocating.
TEST(SmallBlocks, BlocksFreedOnAnotherThreadServeThatThread) {
  constexpr std::size_t kBlocks = 1000;
  std::vector<void*> made(kBlocks);
  for (void*& b : made) b = ::operator new(56);
  std::vector<std::uintptr_t> addresses;
  for (void* b : made) addresses.push_back(reinterpret_cast<std::uintptr_t>(b));
  std::sort(addresses.begin(), addresses.end());
  std::size_t reused = 0;
  std::thread([&] {
    for (void* b : made) ::operator delete(b, 56);
    EXPECT_EQ(heap::keptSmallBlocks(), kBlocks);
    std::vector<void*> again(kBlocks);
    for (void*& b : again) {
      b = ::operator new(50);
      reused += std::binary_search(addresses.begin(), addresses.end(), reinterpret_cast<std::uintptr_t>(b));
    }
    for (void* b : again) ::operator delete(b, 50);
  }).join();
  EXPECT_EQ(reused, kBlocks);
  for (int i = 0; i < 1000; ++i) ::operator delete(::operator new(56), 56);
}

// A thread's lists hold a bounded number of blocks, and a block freed while the thread ends,
// after its lists went back, goes to the allocator.
TEST(SmallBlocks, ListsAreBoundedAndGoBackWhenTheThreadEnds) {
  std::thread([] {
    std::vector<void*> blocks(100000);
    for (void*& b : blocks) b = ::operator new(24);
    for (void* b : blocks) ::operator delete(b, 24);
    EXPECT_LT(heap::keptSmallBlocks(), blocks.size());
    EXPECT_GT(heap::keptSmallBlocks(), 0u);
  }).join();

  std::size_t seen = ~std::size_t(0);
  std::thread([&seen] {
    // Made before the thread keeps any block, so destroyed after its lists went back.
    struct LateFree {
      std::size_t* seen;
      ~LateFree() {
        ::operator delete(::operator new(24), 24);
        *seen = heap::keptSmallBlocks();
      }
    };
    static thread_local LateFree late{&seen};
    ::operator delete(::operator new(24), 24);
    EXPECT_EQ(heap::keptSmallBlocks(), 1u);
  }).join();
  EXPECT_EQ(seen, 0u);
}

#endif

}  // namespace
}  // namespace zarn
