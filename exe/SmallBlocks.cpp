// Linked into every program that uses mimalloc (see zarn_fast_allocator): the program's
// operator new and delete, with per-thread lists of freed small blocks in front of the
// allocator.
//
// An evaluation makes and drops small cells at a high rate (a call's binding, a deferred
// value, a term node: more than ten million a second), and most cells die soon after they are
// made. The allocator's own path for a block is about twenty instructions each way; a freed
// block of the same size class taken back from a list of the thread's own is a handful. The
// lists are bounded, so they hold little: a block past the bound goes back to the allocator at
// once.
//
// Blocks up to 128 bytes are kept in classes of 8 bytes; every block of a class is allocated at
// the class's full size, so any freed block serves any request of its class. A block only
// comes back to a list through a sized delete (the compiler passes the size it was made with);
// an unsized delete, and every other size and alignment, goes to the allocator as before. A
// block freed on another thread than the one that made it joins that thread's list: it is
// still the allocator's memory, which takes it back in the end whichever thread frees it. When
// a thread ends, its lists go back to the allocator.
#include "exe/SmallBlocks.hpp"

#include <cstddef>
#include <new>

#include <mimalloc.h>

namespace zarn::heap {
namespace {

constexpr std::size_t kClassBytes = 8;
constexpr std::size_t kClasses = kSmallBlockLimit / kClassBytes;
// Per class, per thread: the blocks of at most 512 KiB (8 MiB over all classes at the most; an
// evaluation mostly takes back what it keeps soon).
constexpr std::size_t kKeptBytesPerClass = std::size_t(512) << 10;

struct FreeBlock {
  FreeBlock* next;
};

// Zero at a thread's start and trivially destroyed: reading it takes no initialisation check.
// A class's room is the number of blocks its list can still take: 0 until the thread keeps its
// first block (which registers the lists' return when the thread ends), and 0 again after that
// return.
struct Lists {
  FreeBlock* head[kClasses];
  unsigned room[kClasses];
  bool armed;
};
thread_local Lists tLists;

void releaseAll(Lists& lists) noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    for (FreeBlock* b = lists.head[c]; b;) {
      FreeBlock* next = b->next;
      mi_free(b);
      b = next;
    }
    lists.head[c] = nullptr;
    // A block freed after this (by a later thread-exit destructor) goes to the allocator.
    lists.room[c] = 0;
  }
}

// Made on a thread's first kept block, so that its lists go back when the thread ends.
struct Releaser {
  ~Releaser() { releaseAll(tLists); }
};
thread_local Releaser tReleaser;

inline void keep(Lists& lists, void* p, std::size_t c) noexcept {
  auto* b = static_cast<FreeBlock*>(p);
  b->next = lists.head[c];
  lists.head[c] = b;
  --lists.room[c];
}

// A block its class's list has no room for: on the thread's first, the lists are armed (reading
// a thread_local object with a destructor constructs it and registers that destructor for the
// thread) and the block kept; otherwise it goes to the allocator. Out of line, so that keeping a
// block takes no stack frame.
[[gnu::noinline]] void keepOrFree(void* p, std::size_t c) noexcept {
  Lists& lists = tLists;
  if (lists.armed) return mi_free(p);
  lists.armed = true;
  asm volatile("" ::"r"(&tReleaser) : "memory");
  for (std::size_t k = 0; k < kClasses; ++k) lists.room[k] = kKeptBytesPerClass / ((k + 1) * kClassBytes);
  keep(lists, p, c);
}

inline std::size_t classOf(std::size_t bytes) noexcept { return (bytes - 1) / kClassBytes; }
// True for 1 to kSmallBlockLimit bytes; 0 wraps around to a large value.
inline bool small(std::size_t bytes) noexcept { return bytes - 1 < kSmallBlockLimit; }

// A block of `bytes` bytes: a kept one of its class, else a fresh one from `fresh` (the
// allocator's throwing or non-throwing form), at the class's full size for a small block.
template <auto fresh>
inline void* take(std::size_t bytes) noexcept(noexcept(fresh(bytes))) {
  if (small(bytes)) {
    const std::size_t c = classOf(bytes);
    Lists& lists = tLists;
    if (FreeBlock* b = lists.head[c]) {
      lists.head[c] = b->next;
      ++lists.room[c];
      return b;
    }
    return fresh((c + 1) * kClassBytes);
  }
  return fresh(bytes);
}

inline void give(void* p, std::size_t bytes) noexcept {
  if (p && small(bytes)) {
    const std::size_t c = classOf(bytes);
    Lists& lists = tLists;
    if (lists.room[c] == 0) [[unlikely]]
      return keepOrFree(p, c);
    return keep(lists, p, c);
  }
  mi_free(p);
}

}  // namespace

std::size_t keptSmallBlocks() noexcept {
  std::size_t n = 0;
  for (std::size_t c = 0; c < kClasses; ++c)
    for (FreeBlock* b = tLists.head[c]; b; b = b->next) ++n;
  return n;
}

}  // namespace zarn::heap

void* operator new(std::size_t n) { return zarn::heap::take<mi_new>(n); }
void* operator new[](std::size_t n) { return zarn::heap::take<mi_new>(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return zarn::heap::take<mi_new_nothrow>(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return zarn::heap::take<mi_new_nothrow>(n); }

void operator delete(void* p) noexcept { mi_free(p); }
void operator delete[](void* p) noexcept { mi_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { mi_free(p); }
void operator delete(void* p, std::size_t n) noexcept { zarn::heap::give(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { zarn::heap::give(p, n); }
