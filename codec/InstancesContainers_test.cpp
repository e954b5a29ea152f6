/*
 * Checks the array encodings of plain and strict lists: their bytes, how these are divided into
 * chunks, which array forms each decoder accepts, and what happens when the consumer fails. Values
 * pass through the helpers that record chunks and decode under every split; the last test supplies
 * its own consumer so that it can throw midway.
 */
#include "codec/InstancesContainers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/Instances.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using namespace testing;

TEST(ListCodec, PlainListsIndefiniteStrictListsDefinite) {
  expectRoundTrip(std::vector<bool>{}, "9fff");
  expectRoundTrip(std::vector<bool>{true, false}, "9ff5f4ff");
  expectRoundTrip(StrictList<bool>{}, "80");
  expectRoundTrip(StrictList<bool>{{true, false}}, "82f5f4");
  expectRoundTrip(StrictList<std::vector<bool>>{{{}, {}}}, "829fff9fff");
  expectRoundTrip(std::vector<StrictList<bool>>{{}, {}}, "9f8080ff");
  // Each inner list brings its own 9f and ff: 9f, then 9f01ff, 9fff and 9f0203ff, then the outer
  // ff.
  expectRoundTrip(std::vector<std::vector<std::int64_t>>{{1}, {}, {2, 3}}, "9f9f01ff9fff9f0203ffff");
}

TEST(ListCodec, HeadersAndBreakAreChunksOfTheirOwn) {
  EXPECT_EQ(hexChunks(encodeChunks(std::vector<bool>{true, false})),
            (std::vector<std::string>{"9f", "f5", "f4", "ff"}));
  EXPECT_EQ(hexChunks(encodeChunks(StrictList<bool>{{true}})),
            (std::vector<std::string>{"81", "f5"}));
  auto plain = encodeChunks(std::vector<bool>{});
  EXPECT_EQ(plain[0].data(), indefiniteArrayChunk().data());
  EXPECT_EQ(plain[1].data(), breakByteChunk().data());
}

TEST(ListCodec, StrictListHeaderAtTheFormBoundaries) {
  struct Case {
    std::size_t n;
    const char* header;
  };
  // Counts up to 23 fit in the header byte (0x80 + 23 = 0x97); from 24, 256 and 65536 on, the
  // count follows in one, two and four bytes.
  const Case cases[] = {{23, "97"},     {24, "9818"},     {255, "98ff"},
                        {256, "990100"}, {65535, "99ffff"}, {65536, "9a00010000"}};
  for (const Case& c : cases) {
    StrictList<bool> xs{std::vector<bool>(c.n, true)};
    auto chunks = encodeChunks(xs);
    // One chunk for the header and one per element, with no break byte.
    ASSERT_EQ(chunks.size(), c.n + 1);
    EXPECT_EQ(hex(chunks[0]), c.header);
  }
  StrictList<bool> xs{std::vector<bool>(24, false)};
  expectRoundTrip(xs, "9818" + repeatHex("f4", 24));
}

TEST(ListCodec, EachDecoderTakesTheFormsItShould) {
  // The plain-list decoder reads the definite form as well.
  testing::forEverySplit(decoder<std::vector<bool>>(), fromHex("82f5f4"),
                         [](auto out, const std::string& split) {
                           ASSERT_TRUE(out.ok()) << split;
                           EXPECT_EQ(*out.value, (std::vector<bool>{true, false}));
                         });
  // The strict decoder fails on the header 9f, whatever the elements are; a0 is an empty map,
  // major type 5.
  expectDecodeError<StrictList<bool>>("9ff5ff", "Expected a definite-sized array");
  expectDecodeError<std::vector<bool>>("a0", "Invalid CBOR major type (expected 4, got 5)");
}

TEST(ListCodec, AFailingConsumerEndsTheEncoding) {
  std::vector<Bytes> chunks;
  ChunkConsumer k = [&chunks](Bytes b) -> Step<Unit> {
    return [&chunks, b] {
      // Two chunks are already recorded when the third arrives, so 9f and f5 get through and the
      // f4 of the second element throws. The exception leaves performHylo, and neither the
      // remaining element nor the break byte is written.
      if (chunks.size() == 2) throw StepFailure("disk full");
      chunks.push_back(b);
      return Unit{};
    };
  };
  std::vector<bool> xs{true, false, true};
  EXPECT_THROW(performHylo(Incremental<std::vector<bool>>::encodeIncremental(k), xs), StepFailure);
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"9f", "f5"}));
}

}  // namespace
}  // namespace zarn::codec
