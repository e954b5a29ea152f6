// Linked into every program that uses mimalloc (see zarn_fast_allocator): hands the allocator,
// before main, a region of address space marked for transparent huge pages, from which it takes
// its memory first.
//
// An evaluation makes many small cells, and a fresh process finds none of that memory mapped:
// with 4 KiB pages every page it touches costs a fault, and on the machines we measured those
// faults were a third of the time of a 10,000-binding script as a process (4,800 faults, about
// 20 ms, of which 3,400 in the heap; the evaluation stack's are in Common_Stack.cpp). The price
// is memory: a 2 MiB page is resident as a whole once any of it is touched, and the allocator
// spreads its pages out, so a process holds more at its peak (24 -> 35 MiB for that script,
// 6 -> 10 MiB for the smallest one).
//
// The region is address space only (no swap is reserved and nothing is touched here); the
// kernel supplies each 2 MiB page when it is first touched, or 4 KiB pages where it has no huge
// page to give. Where huge pages are off, the region behaves as ordinary memory. When the
// region is full, or when it cannot be mapped, the allocator maps memory of its own as before.
#include <sys/mman.h>

#include <cstddef>

#include <mimalloc.h>

#include "codec/ByteSlab.hpp"

namespace {

// Address space only; a script that needs more goes on in the allocator's own memory. Kept
// modest because where the kernel does not overcommit, the whole region counts as committed.
constexpr std::size_t kRegionBytes = std::size_t(256) << 20;
// The allocator takes a region in whole segments, which must start aligned (32 MiB in mimalloc
// 2.0; it does not check, and a region at 2 MiB alignment crashed it).
constexpr std::size_t kAlignBytes = std::size_t(64) << 20;

void giveAllocatorHugePages() {
  void* region = zarn::codec::mapAligned(kRegionBytes, kAlignBytes, MAP_NORESERVE);
  if (!region) return;
  // Without huge pages the region would only add a mapping: leave the allocator as it is.
  if (::madvise(region, kRegionBytes, MADV_HUGEPAGE) != 0) {
    ::munmap(region, kRegionBytes);
    return;
  }
  // Fresh anonymous memory: readable and writable at once (committed, to the allocator) and
  // zero. Not "large" to the allocator, which keeps that word for pinned huge pages.
  if (!mi_manage_os_memory(region, kRegionBytes, /*is_committed=*/true, /*is_large=*/false, /*is_zero=*/true,
                           /*numa_node=*/-1))
    ::munmap(region, kRegionBytes);
}

// Before main, and before most of the program's static objects: the allocations made before
// it come from the allocator's own memory, which is fine.
[[maybe_unused]] const bool kGiven = (giveAllocatorHugePages(), true);

}  // namespace
