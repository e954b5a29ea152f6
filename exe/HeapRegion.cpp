// Linked into every program that uses mimalloc (see zarn_fast_allocator): hands the allocator,
// before main, a region of address space from which it takes its memory first. The front of
// the region is in ordinary pages; the rest is marked for transparent huge pages.
//
// An evaluation makes many small cells, and a fresh process finds none of that memory mapped:
// with 4 KiB pages every page it touches costs a fault, about a third of the time of a program
// that holds a hundred MiB or more (34,000 faults for 140 MiB). In huge pages the same memory
// costs a fault per 2 MiB, but a huge page is resident whole once any of it is touched, so a
// heap in huge pages holds more at its peak; on a small heap that is a large share (6 -> 10 MiB
// for the smallest script), on a large one the few partly used pages are a small share. So
// the heap starts in ordinary pages and goes on in huge pages once it has grown past the front:
// the allocator takes the region's segments from its start on, each thread its own (the main
// thread one, the evaluation's thread the next), and the front holds the first of the one
// and the start of the other. Past the front, the start of each segment stays in ordinary
// pages too, for the other threads that allocate, which each take a segment and mostly hold
// little: in huge pages each would hold a couple of MiB more.
//
// The region is address space only (no swap is reserved and nothing is touched here); the
// kernel supplies each page when it is first touched, in the huge part a 2 MiB page where it
// has one to give. Where huge pages are off, the whole region behaves as ordinary memory. When
// the region is full, or when it cannot be mapped, the allocator maps memory of its own as
// before, in ordinary pages.
#include "exe/HeapRegion.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

#include <mimalloc.h>

#include "codec/ByteSlab.hpp"

namespace zarn::heap {
namespace {

// Address space only, far more than a script needs: a larger heap goes on in the allocator's
// own memory.
constexpr std::size_t kRegionBytes = std::size_t(1) << 30;
// The allocator takes a region in whole segments, which must start aligned (32 MiB in mimalloc
// 2.0; it does not check, and a region at 2 MiB alignment crashed it).
constexpr std::size_t kAlignBytes = std::size_t(64) << 20;
// The main thread's first segment of the allocator's (32 MiB), which holds little, and the
// first 16 MiB of the evaluation thread's: a script whose heap stays below that holds no more
// than in ordinary pages, and one whose heap grows past it holds at most a few partly used
// huge pages more, a small share of a heap that size.
constexpr std::size_t kOrdinaryFrontBytes = std::size_t(48) << 20;
// The allocator's segments, and the start of each past the front that stays in ordinary pages:
// a thread that holds little uses the start of its segment only.
constexpr std::size_t kSegmentBytes = std::size_t(32) << 20;
constexpr std::size_t kOrdinaryHeadBytes = std::size_t(2) << 20;

HeapRegion gRegion;

// Where the kernel does not overcommit (mode 2), every mapping counts as committed whatever its
// flags, and a region this large would use up the commit limit for nothing.
bool kernelOvercommits() {
  const int fd = ::open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char mode = 0;
  const bool read = ::read(fd, &mode, 1) == 1;
  ::close(fd);
  return !read || mode != '2';
}

void giveAllocatorRegion() {
  if (!kernelOvercommits()) return;
  auto* region = static_cast<char*>(codec::mapAligned(kRegionBytes, kAlignBytes, MAP_NORESERVE));
  if (!region) return;
  // Only advice: where it is refused the huge part stays ordinary memory.
  char* hugeFrom = region + kOrdinaryFrontBytes;
  const std::size_t frontSegmentEnd = (kOrdinaryFrontBytes + kSegmentBytes - 1) / kSegmentBytes * kSegmentBytes;
  if (::madvise(hugeFrom, frontSegmentEnd - kOrdinaryFrontBytes, MADV_HUGEPAGE) == 0) {
    for (std::size_t at = frontSegmentEnd; at < kRegionBytes; at += kSegmentBytes)
      ::madvise(region + at + kOrdinaryHeadBytes, kSegmentBytes - kOrdinaryHeadBytes, MADV_HUGEPAGE);
  } else {
    hugeFrom = region + kRegionBytes;
  }
  // Fresh anonymous memory: readable and writable at once (committed, to the allocator) and
  // zero. Not "large" to the allocator, which keeps that word for pinned huge pages.
  if (!mi_manage_os_memory(region, kRegionBytes, /*is_committed=*/true, /*is_large=*/false, /*is_zero=*/true,
                           /*numa_node=*/-1)) {
    ::munmap(region, kRegionBytes);
    return;
  }
  gRegion = HeapRegion{region, kRegionBytes, hugeFrom};
}

// Before main, and before most of the program's static objects: the allocations made before
// it come from the allocator's own memory, which is fine.
[[maybe_unused]] const bool kGiven = (giveAllocatorRegion(), true);

}  // namespace

HeapRegion heapRegion() noexcept { return gRegion; }

}  // namespace zarn::heap
