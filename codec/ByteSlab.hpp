// Room for the bytes of many chunks at once: one slab, filled once and then shared as read-only
// slices (Bytes) that keep the whole slab alive.
//
// A slab is a mapping of its own, aligned to its size and marked for huge pages, so that where
// the kernel grants them the slab is backed by one page instead of 512, and filling it costs one
// page fault instead of one per 4 KiB. Long byte strings rebuilt from small pieces are copied
// into slabs; anything shorter than a slab keeps buffers of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/Bytes.hpp"

namespace zarn::codec {

// A fresh private anonymous mapping of `bytes`, readable and writable, that starts at a multiple
// of `align` (a power of two and a multiple of the page size), or nullptr when it cannot be
// mapped. `extraFlags` go to mmap beside the usual ones (MAP_NORESERVE, say).
void* mapAligned(std::size_t bytes, std::size_t align, int extraFlags = 0);

class ByteSlab {
public:
  // The size of every slab: one huge page of the usual kind.
  static constexpr std::size_t kSize = std::size_t{2} << 20;

  // A fresh, writable slab of kSize bytes. Throws std::bad_alloc when it cannot be mapped.
  static ByteSlab make();

  std::uint8_t* data() const { return mem_.get(); }
  // The bytes [off, off + len) of the slab, sharing it.
  Bytes share(std::size_t off, std::size_t len) const {
    return Bytes::sharing(mem_, mem_.get() + off, len);
  }

private:
  explicit ByteSlab(std::shared_ptr<std::uint8_t> mem) : mem_(std::move(mem)) {}
  std::shared_ptr<std::uint8_t> mem_;
};

}  // namespace zarn::codec
