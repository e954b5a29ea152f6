#pragma once
// The region of address space the program's allocator takes its memory from first (see
// HeapRegion.cpp).

#include <cstddef>

namespace zarn::heap {

struct HeapRegion {
  char* start = nullptr;  // null where the region could not be set up
  std::size_t bytes = 0;
  // Where the part marked for huge pages begins (in it, the start of each of the allocator's
  // segments is not marked); `start + bytes` where the kernel has no huge pages.
  char* hugeFrom = nullptr;
};

// The region handed to the allocator before main.
HeapRegion heapRegion() noexcept;

}  // namespace zarn::heap
