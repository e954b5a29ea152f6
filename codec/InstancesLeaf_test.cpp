/*
 * Pins the encoded bytes of integers, bytes and the three byte-string types, mostly at the lengths
 * and values where the CBOR header grows, and decodes them back under every split. Chunk counts
 * are checked as well as bytes, because the strict types put header and payload in one chunk while
 * lazy byte strings keep them apart. The closing test covers input that the strict decoders
 * refuse.
 */
#include "codec/InstancesLeaf.hpp"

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

TEST(IntCodec, RoundTripsAtTheHeaderBoundaries) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  };
  // A negative n is stored as -1 - n under major type 1, so its boundaries lie one further from
  // zero: -24 stores 23 and still fits in one byte (37), while -25 stores 24 and needs a second
  // (3818). The minimum stores 2^63 - 1, the same eight bytes as the maximum, and differs only in
  // the first byte.
  const Case cases[] = {{0, "00"},
                        {23, "17"},
                        {24, "1818"},
                        {255, "18ff"},
                        {256, "190100"},
                        {65535, "19ffff"},
                        {65536, "1a00010000"},
                        {4294967295, "1affffffff"},
                        {4294967296, "1b0000000100000000"},
                        {std::numeric_limits<std::int64_t>::max(), "1b7fffffffffffffff"},
                        {-1, "20"},
                        {-24, "37"},
                        {-25, "3818"},
                        {-256, "38ff"},
                        {-257, "390100"},
                        {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"}};
  for (const Case& c : cases) {
    expectRoundTrip(c.value, c.bytes);
    EXPECT_EQ(encodeChunks(c.value).size(), 1u) << c.value;
  }
}

TEST(Word8Codec, RoundTripsAsUnsignedInteger) {
  struct Case {
    std::uint8_t value;
    const char* bytes;
  };
  for (const Case& c : {Case{0, "00"}, Case{23, "17"}, Case{24, "1818"}, Case{255, "18ff"}})
    expectRoundTrip(c.value, c.bytes);
  // 0x20 is the integer -1, whose major type 1 the unsigned decoder refuses.
  expectDecodeError<std::uint8_t>("20", "Invalid CBOR major type (expected 0, got 1)");
}

TEST(ByteStringCodec, HeaderAndPayloadInOneChunk) {
  struct Case {
    std::size_t length;
    const char* header;
  };
  const Case cases[] = {{0, "40"},     {3, "43"},       {23, "57"},     {24, "5818"},
                        {255, "58ff"}, {256, "590100"}};
  for (const Case& c : cases) {
    Bytes b = Bytes::copy(std::string(c.length, '\x01'));
    expectRoundTrip(b, std::string(c.header) + hex(b));
    EXPECT_EQ(encodeChunks(b).size(), 1u) << c.length;
    // The same payload as a short byte string must give identical bytes, again in one chunk.
    ShortBytes s = ShortBytes::copy(b.data(), b.size());
    expectRoundTrip(s, std::string(c.header) + hex(b));
    EXPECT_EQ(encodeChunks(s).size(), 1u) << c.length;
  }
}

TEST(ByteStringCodec, LongPayloadsKeepOneChunk) {
  for (std::size_t n : {65535u, 65536u}) {
    Bytes b = Bytes::copy(std::string(n, 'z'));
    auto chunks = encodeChunks(b);
    ASSERT_EQ(chunks.size(), 1u);
    // The first five bytes show where the header ends: 65535 takes a three-byte header, so two
    // payload bytes (7a) follow, while 65536 fills all five.
    EXPECT_EQ(hex(chunks[0].take(5)), n == 65535 ? "59ffff7a7a" : "5a00010000");
    EXPECT_EQ(chunks[0].size(), n + (n == 65535 ? 3 : 5));
  }
}

TEST(LazyByteStringCodec, IndefiniteFormWithOnePiecePerChunk) {
  Bytes ab = text("ab"), c = text("c");
  LazyBytes value = LazyBytes::fromChunks({ab, c});
  auto chunks = encodeChunks(value);
  // The stored chunks "ab" and "c" each become a header chunk (42, 41) followed by the payload
  // chunk, between the opening 5f and the break ff.
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"5f", "42", "6162", "41", "63", "ff"}));
  EXPECT_EQ(chunks[2].data(), ab.data());  // stored chunks pass through without a copy
  EXPECT_EQ(chunks[4].data(), c.data());
  expectRoundTrip(value, "5f426162416" "3ff");

  // With no stored chunks there are no pieces, so only the opening and the break remain.
  EXPECT_EQ(hexChunks(encodeChunks(LazyBytes())), (std::vector<std::string>{"5f", "ff"}));
  expectRoundTrip(LazyBytes(), "5fff");

  Bytes thirty = Bytes::copy(std::string(30, '\x07'));
  // A piece of 30 bytes is too long for a one-byte header, so its length follows as 1e.
  EXPECT_EQ(hexChunks(encodeChunks(LazyBytes::fromChunk(thirty))),
            (std::vector<std::string>{"5f", "581e", hex(thirty), "ff"}));
}

TEST(LazyByteStringCodec, DecodersOfTheStrictFormsRefuseTheIndefiniteForm) {
  expectDecodeError<Bytes>("5f41614162ff",
                           "Cannot parse indefinite-length CBOR bytestring as a single chunk");
  expectDecodeError<ShortBytes>("5f41614162ff",
                                "Cannot parse indefinite-length CBOR bytestring as a single chunk");
}

// A decoder driving the encoder's visitor writes back what it read, whatever the chunking: a
// definite item stays the same definite item (header, then the payload pieces as they arrive,
// no break byte); an indefinite one stays indefinite, one piece per run of payload that the
// decoder hands over, with the same content.

}  // namespace
}  // namespace zarn::codec
