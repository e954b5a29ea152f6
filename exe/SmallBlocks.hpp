#pragma once
// The program's operator new and delete keep freed small blocks in per-thread lists (see
// SmallBlocks.cpp).

#include <cstddef>

namespace zarn::heap {

// Blocks of at most this many bytes are kept.
inline constexpr std::size_t kSmallBlockLimit = 128;

// The number of blocks the calling thread's lists hold now.
std::size_t keptSmallBlocks() noexcept;

}  // namespace zarn::heap
