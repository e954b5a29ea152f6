/*
 * Checks how chunks are packed, that booleans go out as the shared chunks, and how constructors
 * and fields are counted. The packing cases feed chunks of given sizes to a builder, then compare
 * the sizes that come out and the joined bytes. The layout counts are checked partly at compile
 * time and partly by index at run time.
 */
#include "codec/IncrementalChunks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/Struct.hpp"

namespace zarn::codec {
namespace {

using testing::hex;

Bytes filled(std::size_t n, std::uint8_t b) { return Bytes::copy(std::string(n, static_cast<char>(b))); }

std::vector<std::size_t> sizes(const LazyBytes& out) {
  std::vector<std::size_t> s;
  for (const Bytes& c : out.chunks()) s.push_back(c.size());
  return s;
}

TEST(OutputBuilder, SmallChunksAreCopiedLargeOnesShared) {
  struct Case {
    std::string name;
    std::vector<std::size_t> in;
    std::vector<std::size_t> out;  // chunk sizes of the result
  };
  // In the last case five chunks of 8000 bytes make 40000, so one buffer of 32752 fills and 7248
  // bytes remain. In the second, 3 + 8160 + 2 = 8165 bytes share one buffer.
  const std::size_t buf = OutputBuilder::kBufferSize;
  std::vector<Case> cases = {
      {"empty chunks add nothing", {0, 0}, {}},
      {"8160 bytes are copied", {3, 8160, 2}, {8165}},
      {"8161 bytes pass through after what came before", {3, 8161, 2}, {3, 8161, 2}},
      {"small chunks spill over buffer boundaries", {8000, 8000, 8000, 8000, 8000}, {buf, 5 * 8000 - buf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuilder b;
    std::vector<Bytes> given;
    // Each chunk of a case gets its own fill byte, so swapped chunks show up when the joined bytes
    // are compared.
    std::uint8_t fill = 1;
    for (std::size_t n : c.in) {
      given.push_back(filled(n, fill++));
      b.encodeChunkStep(given.back());
    }
    LazyBytes out = b.finish();
    EXPECT_EQ(sizes(out), c.out);
    EXPECT_TRUE(out.concat() == testing::concat(given));
  }
  // A passed-through chunk shares the bytes it was given.
  OutputBuilder b;
  Bytes big = filled(9000, 7);
  b.encodeChunkStep(big);
  // Equal addresses show that no copy was made, which equal bytes could not.
  EXPECT_EQ(b.finish().chunks().at(0).data(), big.data());
}

TEST(OutputBuilder, BooleansAreTheSharedChunks) {
  std::vector<Bytes> got;
  ChunkConsumer c = [&got](Bytes b) -> Step<Unit> {
    return [&got, b] {
      got.push_back(b);
      return Unit{};
    };
  };
  encodeCborBool(c, false)();
  encodeCborBool(c, true)();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(hex(got[0]), "f4");
  EXPECT_EQ(hex(got[1]), "f5");
  EXPECT_EQ(got[0].data(), cborFalseChunk().data());
  EXPECT_EQ(got[1].data(), cborTrueChunk().data());
}

TEST(GenericLayout, CountsOfConstructorsAndFields) {
  using F = M1<MetaS, K1<std::int64_t>>;
  using Three = M1<MetaD, M1<MetaC, Prod<F, Prod<F, F>>>>;
  static_assert(constructorCount<Three>() == 1 && constructorFieldCount<Three>(0) == 3);
  using OneField = M1<MetaD, M1<MetaC, F>>;
  static_assert(constructorCount<OneField>() == 1 && constructorFieldCount<OneField>(0) == 1);
  using NoFields = M1<MetaD, M1<MetaC, U1>>;
  static_assert(constructorCount<NoFields>() == 1 && constructorFieldCount<NoFields>(0) == 0);
  static_assert(constructorCount<M1<MetaD, V1>>() == 0);
  // A (no fields), B (one), C (three), grouped either way.
  using A = M1<MetaC, U1>;
  using B = M1<MetaC, F>;
  using C = M1<MetaC, Prod<F, Prod<F, F>>>;
  using Right = Sum<A, Sum<B, C>>;
  using Left = Sum<Sum<A, B>, C>;
  // Both groupings must number the constructors 0, 1, 2 from left to right, giving 0, 1 and 3
  // fields, and the doubled MetaD layer must not change that.
  for (std::int64_t i = 0; i < 3; ++i) {
    const std::int64_t want[] = {0, 1, 3};
    EXPECT_EQ(constructorFieldCount<Right>(i), want[i]);
    using Wrapped = M1<MetaD, M1<MetaD, Left>>;
    EXPECT_EQ(constructorFieldCount<Wrapped>(i), want[i]);
  }
  static_assert(constructorCount<Right>() == 3 && constructorCount<Left>() == 3);
  // No index check: below the range is the first constructor, above it the last.
  EXPECT_EQ(constructorFieldCount<Right>(-1), 0);
  EXPECT_EQ(constructorFieldCount<Right>(7), 3);
}

}  // namespace
}  // namespace zarn::codec
