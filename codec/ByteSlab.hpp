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
