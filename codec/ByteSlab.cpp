#include "codec/ByteSlab.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace zarn::codec {

void* mapAligned(std::size_t bytes, std::size_t align, int extraFlags) {
  // Map `align` more than is needed and unmap what lies outside the aligned range inside it.
  const std::size_t mappedBytes = bytes + align;
  void* p = ::mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + align - 1) & ~(std::uintptr_t{align} - 1);
  const std::uintptr_t tail = aligned + bytes;
  const std::uintptr_t end = start + mappedBytes;
  if (aligned > start) ::munmap(p, aligned - start);
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  return reinterpret_cast<void*>(aligned);
}

ByteSlab ByteSlab::make() {
  void* p = mapAligned(kSize, kSize);
  if (!p) throw std::bad_alloc();
  auto* mem = static_cast<std::uint8_t*>(p);
  // Only a hint: where huge pages are off or none is free, the slab gets ordinary pages.
  ::madvise(mem, kSize, MADV_HUGEPAGE);
  try {
    return ByteSlab(std::shared_ptr<std::uint8_t>(mem, [](std::uint8_t* m) { ::munmap(m, kSize); }));
  } catch (...) {
    ::munmap(mem, kSize);
    throw;
  }
}

}  // namespace zarn::codec
