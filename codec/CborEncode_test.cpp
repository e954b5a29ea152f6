/*
 * Compares the chunks that the encoders produce, as hex, with the expected CBOR bytes. An encoder
 * call returns a step, and the tests perform it with a second pair of parentheses; only then does
 * the collector append to the test's vector. Comparing whole lists checks how the output is cut
 * into chunks as well as its bytes.
 */
#include "codec/CborEncode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::hex;

// A consumer that records every chunk when its step is performed.
struct Collector {
  // Not owned: the vector must outlive each step made from this collector.
  std::vector<Bytes>* chunks;
  std::function<void()> operator()(Bytes b) const {
    // The pointer is captured by value, so the step stays valid after the temporary collector is
    // gone. The chunk is const inside the lambda, so push_back copies it.
    return [c = chunks, b = std::move(b)] { c->push_back(b); };
  }
};

std::vector<std::string> hexChunks(const std::vector<Bytes>& chunks) {
  std::vector<std::string> out;
  for (const Bytes& c : chunks) out.push_back(hex(c));
  return out;
}

Bytes repeated(std::size_t n, char c) { return Bytes::copy(std::string(n, c)); }

TEST(CborEncodeInt, ShortestHeaderInOneChunk) {
  struct Case {
    std::int64_t value;
    const char* chunk;
  };
  // The values sit on both sides of each change of width. A negative n is sent as -1 - n, which
  // shifts its edges by one: -24 becomes 23 and fits in the initial byte as 0x37, while -25
  // becomes 24 and needs a second byte, 3818.
  const Case cases[] = {
      {0, "00"},
      {10, "0a"},
      {23, "17"},
      {24, "1818"},
      {100, "1864"},
      {255, "18ff"},
      {256, "190100"},
      {1000, "1903e8"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {1000000, "1a000f4240"},
      {4294967295, "1affffffff"},
      {4294967296, "1b0000000100000000"},
      {std::numeric_limits<std::int64_t>::max(), "1b7fffffffffffffff"},
      {-1, "20"},
      {-10, "29"},
      {-24, "37"},
      {-25, "3818"},
      {-100, "3863"},
      {-256, "38ff"},
      {-257, "390100"},
      {-1000, "3903e7"},
      {-4294967296, "3affffffff"},
      {-4294967297, "3b0000000100000000"},
      {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> chunks;
    encodeCborInt(Collector{&chunks}, c.value)();
    EXPECT_EQ(hexChunks(chunks), std::vector<std::string>{c.chunk}) << c.value;
  }
}

TEST(CborEncodeInt, ByteAsUnsignedInteger) {
  struct Case {
    std::uint8_t value;
    const char* chunk;
  };
  for (const Case& c : {Case{0, "00"}, Case{23, "17"}, Case{24, "1818"}, Case{255, "18ff"}}) {
    std::vector<Bytes> chunks;
    encodeViaBuilder(Collector{&chunks}, c.value)();
    EXPECT_EQ(hexChunks(chunks), std::vector<std::string>{c.chunk}) << int(c.value);
  }
}

TEST(CborEncodeString, HeaderAndPayloadInOneChunk) {
  struct Case {
    std::size_t length;
    const char* header;
  };
  // The hex is only the length bytes after the initial byte, so it is empty below 24, where the
  // initial byte holds the length itself.
  const Case cases[] = {{0, ""},      {1, ""},        {23, ""},         {24, "18"},
                        {255, "ff"},  {256, "0100"},  {65535, "ffff"},  {65536, "00010000"}};
  for (const Case& c : cases) {
    Bytes payload = repeated(c.length, 'x');
    std::string lengthHex = c.length < 24 ? "" : std::string(c.header);
    // Works out the expected initial byte without the encoder's help. Length 256 selects auxiliary
    // value 25, so major 2 gives 0x40 | 25 = 0x59 and major 3 gives 0x79.
    auto initial = [&](unsigned major) {
      unsigned aux = c.length < 24 ? unsigned(c.length)
                     : c.length <= 0xff ? 24u : c.length <= 0xffff ? 25u : 26u;
      return hex(testing::bytesOf({int((major << 5) | aux)}));
    };
    for (unsigned major : {2u, 3u}) {
      std::vector<Bytes> chunks;
      if (major == 2) encodeCborByteString(Collector{&chunks}, payload)();
      else encodeCborText(Collector{&chunks}, payload)();
      ASSERT_EQ(chunks.size(), 1u) << c.length;
      EXPECT_EQ(hex(chunks[0]), initial(major) + lengthHex + hex(payload)) << c.length;
    }
  }
}

TEST(CborEncodeString, TextLengthCountsUtf8Bytes) {
  std::vector<Bytes> chunks;
  // One character in two bytes: the length is 2, so the header is 0x62 and not 0x61.
  encodeCborText(Collector{&chunks}, Bytes::copy(std::string("\xc3\xa9")))();
  EXPECT_EQ(hexChunks(chunks), std::vector<std::string>{"62c3a9"});
}

TEST(CborEncodeString, PiecesAreHeaderThenTheSharedPiece) {
  Bytes piece = testing::bytesOf({1, 2, 3});
  std::vector<Bytes> chunks;
  encodeByteChunk(Collector{&chunks}, piece)();
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"43", "010203"}));
  EXPECT_EQ(chunks[1].data(), piece.data());  // handed on, not copied

  chunks.clear();
  // An empty piece still makes two chunks, the header 0x60 and an empty one.
  encodeTextChunk(Collector{&chunks}, Bytes())();
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"60", ""}));
}

TEST(CborEncodeString, NothingIsHandedOverBeforeTheStepIsPerformed) {
  std::vector<Bytes> chunks;
  auto step = encodeByteChunk(Collector{&chunks}, testing::bytesOf({9}));
  auto leaf = encodeCborText(Collector{&chunks}, testing::bytesOf({0x61}));
  // By now the collector has been called for all three chunks, but its steps have not run, so
  // nothing may be recorded yet.
  EXPECT_TRUE(chunks.empty());
  step();
  leaf();
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"41", "09", "6161"}));
}

TEST(CborEncodeHeader, ChunksOfEveryForm) {
  struct Case {
    std::uint8_t major;
    std::optional<std::int64_t> argument;
    const char* chunk;
  };
  // Covers both sources of a header: 4 with 23 is the last table entry for its major type, while 4
  // with 24 is past the table and is rendered as 9818.
  const Case cases[] = {
      {4, 0, "80"},          {4, 23, "97"},        {4, 24, "9818"},
      {5, 255, "b8ff"},      {5, 256, "b90100"},   {6, 800, "d90320"},
      {4, std::nullopt, "9f"}, {3, std::nullopt, "7f"}, {2, std::nullopt, "5f"},
      {6, 6, "c6"},          {6, 24, "d818"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hex(cborHeaderChunk(c.major, c.argument)), c.chunk) << int(c.major);
  EXPECT_EQ(hex(indefiniteArrayChunk()), "9f");
  EXPECT_EQ(hex(breakByteChunk()), "ff");
  // Constant chunks are made once and shared.
  EXPECT_EQ(breakByteChunk().data(), breakByteChunk().data());
  // The header is returned by value, so equal pointers show that both copies refer to the same
  // bytes.
  EXPECT_EQ(cborHeaderChunk(4, 0).data(), cborHeaderChunk(4, 0).data());
}

}  // namespace
}  // namespace zarn::codec
