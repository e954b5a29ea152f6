#include "codec/ByteSlab.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace zarn::codec {

ByteSlab ByteSlab::make() {
  // Map one slab more than is needed and unmap what lies outside the aligned slab inside it.
  void* p = ::mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t aligned = (start + kSize - 1) & ~(std::uintptr_t{kSize} - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  std::uintptr_t tail = aligned + kSize;
  std::uintptr_t end = start + 2 * kSize;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  auto* mem = reinterpret_cast<std::uint8_t*>(aligned);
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
