/*
 * Compares the CBOR of strict and lazy texts with literal hex, both joined and chunk by chunk, and
 * reads it back. The lazy encoder visitor runs in three ways: over a stored value, under a decoder
 * that drives it while parsing, and by hand, one step at a time.
 */
#include "codec/InstancesText.hpp"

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

// The decoder calls the encoder visitor directly, so no text or byte string is built in between. A
// definite input must come back byte for byte under each split.
TEST(LazyStringCodec, TranscodingThroughTheEncoderVisitor) {
  struct Case {
    const char* input;
    bool text;
  };
  const Case cases[] = {{"43616263", false}, {"5f4261624163ff", false}, {"40", false},
                        {"63616263", true},  {"7f6261626163ff", true}};
  for (const Case& c : cases) {
    Bytes input = fromHex(c.input);
    for (const auto& split : testing::everySplit(input)) {
      std::vector<Bytes> chunks;
      ChunkConsumer k = recorder(chunks);
      bool ok = c.text ? testing::feedChunks(decodeIncremental<LazyText>(encodeCborLazyTextHylo(k)),
                                             split).ok()
                       : testing::feedChunks(decodeIncremental<LazyBytes>(
                                                 encodeCborLazyByteString(k)),
                                             split).ok();
      ASSERT_TRUE(ok) << c.input << " " << testing::describeSplit(split);
      Bytes out = concat(chunks);
      // The low five bits of the first byte hold the length form: 0x7f gives 31, indefinite, while
      // 0x63 gives 3, a plain length.
      bool indefinite = (input[0] & 0x1f) == 31;
      if (!indefinite) {
        EXPECT_EQ(hex(out), c.input) << testing::describeSplit(split);
        continue;
      }
      // Where the input is cut decides the pieces, so "ab" may come out as two pieces of one byte.
      // Only the opening byte and the decoded content are fixed.
      EXPECT_EQ(out[0], input[0]) << testing::describeSplit(split);
      if (c.text) {
        auto back = testing::feedChunks(decoder<LazyText>(), {out});
        ASSERT_TRUE(back.ok()) << hex(out);
        EXPECT_EQ(back.value->concat(), "abc") << hex(out);
      } else {
        auto back = testing::feedChunks(decoder<LazyBytes>(), {out});
        ASSERT_TRUE(back.ok()) << hex(out);
        EXPECT_EQ(back.value->concat().toString(), "abc") << hex(out);
      }
    }
  }
}

TEST(TextCodec, DefiniteStringInOneChunk) {
  struct Case {
    std::size_t length;
    const char* header;
  };
  const Case cases[] = {{0, "60"},     {1, "61"},       {23, "77"},
                        {24, "7818"},  {255, "78ff"}, {256, "790100"}};
  for (const Case& c : cases) {
    std::string s(c.length, 'a');
    expectRoundTrip(s, std::string(c.header) + hex(text(s)));
    EXPECT_EQ(encodeChunks(s).size(), 1u) << c.length;
  }
  // Long texts too: one chunk, whether or not the text is longer than the copying threshold.
  for (std::size_t n : {8160u, 8161u, 65536u}) {
    auto big = encodeChunks(std::string(n, 'b'));
    ASSERT_EQ(big.size(), 1u);
    // 8160 is 0x1fe0, so its header is 79 1f e0. 65536 needs four length bytes, 7a 00 01 00 00, of
    // which the first three are compared.
    EXPECT_EQ(hex(big[0].take(3)), n == 65536 ? "7a0001" : n == 8160 ? "791fe0" : "791fe1");
    EXPECT_EQ(big[0].size(), n + (n == 65536 ? 5 : 3));
  }
}

// The second text has two characters but 1 + 3 bytes, hence the header 0x64.
TEST(TextCodec, LengthCountsUtf8Bytes) {
  expectRoundTrip(std::string("\xc3\xa9"), "62c3a9");
  expectRoundTrip(std::string("z\xe2\x82\xac"), "647ae282ac");
}

TEST(LazyTextCodec, IndefiniteFormWithOnePiecePerChunk) {
  LazyText value = LazyText::fromChunks({"ab", "c"});
  EXPECT_EQ(hexChunks(encodeChunks(value)),
            (std::vector<std::string>{"7f", "62", "6162", "61", "63", "ff"}));
  expectRoundTrip(value, "7f6261626163ff");
  EXPECT_EQ(hexChunks(encodeChunks(LazyText())), (std::vector<std::string>{"7f", "ff"}));
  expectRoundTrip(LazyText(), "7fff");
  // Read back under every split, a character may arrive divided between input chunks.
  expectRoundTrip(LazyText::fromChunks({"x\xc3\xa9", "y"}), "7f6378c3a96179ff");
}

TEST(LazyTextCodec, VisitorDrivenWithATotalOrWithEmptyPieces) {
  std::vector<Bytes> chunks;
  LTXT_Hylo<Unit> v = encodeCborLazyTextHylo(recorder(chunks));
  // Calling begin, chunk or end only yields a step; the trailing () performs it. The state moves
  // from each step into the next.
  Box s = v.begin(3)();
  s = v.chunk(std::move(s), text("ab"))();
  s = v.chunk(std::move(s), text("c"))();
  v.end(std::move(s))();
  // The first "63" is the header for three bytes, the last one is the letter c. With a total
  // given, the pieces get no headers and no break follows.
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"63", "6162", "63"}));

  chunks.clear();
  s = v.begin(std::nullopt)();
  s = v.chunk(std::move(s), Bytes())();
  v.end(std::move(s))();
  // An empty piece is not dropped: it yields the header 0x60 and an empty chunk.
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"7f", "60", "", "ff"}));
}

}  // namespace
}  // namespace zarn::codec
