// Long byte strings rebuilt from small pieces: copied into shared slabs, with the same chunks and
// bytes as shorter ones get in buffers of their own.
#include "codec/ByteSlab.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

// A run of `count` pieces of `size` bytes each.
struct Run {
  std::size_t count;
  std::size_t size;
};

std::vector<std::size_t> repeated(std::initializer_list<Run> runs) {
  std::vector<std::size_t> out;
  for (const Run& r : runs) out.insert(out.end(), r.count, r.size);
  return out;
}

TEST(ByteSlab, LongRunsRegroupIntoTheSameChunks) {
  constexpr std::size_t kFirst = hylo_detail::ByteRegrouper::kFirstBuffer;
  constexpr std::size_t kNext = hylo_detail::ByteRegrouper::kBuffer;
  struct Case {
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      // 2,457,600 bytes: a first slab of the first buffer and 63 more, then a second slab.
      {repeated({{600, 4096}}), repeated({{1, kFirst}, {74, kNext}, {1, 29872}})},
      // Exactly one slab's worth, and one byte short of it.
      {repeated({{512, 4096}}), repeated({{1, kFirst}, {63, kNext}, {1, 29696}})},
      {repeated({{511, 4096}, {1, 4095}}), repeated({{1, kFirst}, {63, kNext}, {1, 29695}})},
      // A piece that passes uncopied ends the run: what was filled is a chunk of its own.
      {repeated({{520, 4096}, {1, 9000}, {520, 4096}}),
       repeated({{1, kFirst}, {64, kNext}, {1, 29712}, {1, 9000}, {65, kNext}, {1, 1040}})},
      // Pieces that do not divide the buffers, and empty ones between them.
      {repeated({{400, 3000}, {3, 0}, {400, 3001}}), repeated({{1, kFirst}, {73, kNext}, {1, 5424}})},
  };
  for (const auto& c : cases) {
    std::size_t total = 0;
    for (std::size_t n : c.pieces) total += n;
    std::vector<std::uint8_t> all(total);
    for (std::size_t i = 0; i < total; ++i) all[i] = static_cast<std::uint8_t>(i * 131 % 251);
    Bytes source = Bytes::adopt(std::move(all));
    auto b = buildHylo<LazyBytes>();
    Box s = b.begin(std::nullopt)();
    std::size_t off = 0;
    for (std::size_t n : c.pieces) {
      s = b.chunk(std::move(s), source.slice(off, n))();
      off += n;
    }
    LazyBytes r = b.end(std::move(s))();
    std::vector<std::size_t> sizes;
    for (const Bytes& chunk : r.chunks()) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.chunks) << c.pieces.size() << " pieces";
    EXPECT_TRUE(r.concat() == source) << c.pieces.size() << " pieces";
  }
}

TEST(ByteSlab, ChunksKeepTheirSlabAlive) {
  std::vector<Bytes> kept;
  {
    ByteSlab slab = ByteSlab::make();
    for (std::size_t i = 0; i < ByteSlab::kSize; ++i) slab.data()[i] = static_cast<std::uint8_t>(i);
    kept.push_back(slab.share(0, 3));
    kept.push_back(slab.share(ByteSlab::kSize - 2, 2));
    EXPECT_TRUE(slab.share(5, 0).empty());
  }
  EXPECT_EQ(testing::hex(kept[0]), "000102");
  EXPECT_EQ(testing::hex(kept[1]), "feff");
}

// The mapping starts at the alignment asked for and all of it can be written, including its last
// byte; what lay outside it was given back, so a mapping next to it starts no earlier than its end.
TEST(MapAligned, StartsAlignedAndIsWritableToItsEnd) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::size_t bytes;
    std::size_t align;
    int flags;
  };
  for (Case c : {Case{page, page, 0}, Case{3 * page, std::size_t{2} << 20, 0},
                 Case{std::size_t{2} << 20, std::size_t{2} << 20, 0},
                 Case{std::size_t{64} << 20, std::size_t{64} << 20, MAP_NORESERVE}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + " at " + std::to_string(c.align));
    auto* p = static_cast<std::uint8_t*>(mapAligned(c.bytes, c.align, c.flags));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[c.bytes - 1], 0);
    p[0] = 1;
    p[c.bytes - 1] = 2;
    EXPECT_EQ(p[0] + p[c.bytes - 1], 3);
    // The page just past the end is not part of the mapping: mincore fails on unmapped memory.
    unsigned char resident = 0;
    EXPECT_NE(::mincore(p + c.bytes, page, &resident), 0);
    EXPECT_EQ(::munmap(p, c.bytes), 0);
  }
}

}  // namespace
}  // namespace zarn::codec
