// First: the header must build where <sys/sysmacros.h> has defined its `major` macro.
#include <sys/sysmacros.h>

#include "codec/CborHeader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::feedChunks;
using testing::hex;

// Accepts all major types, so that a test can look at the argument alone. The message callable is
// required by expectMajorType but is not reached, as the test never refuses.
auto anyMajor() {
  return expectMajorType([](std::uint8_t) { return true; }, [](std::uint8_t) { return std::string(); });
}

// One case per auxiliary value class, and the edges of each argument width.
TEST(CborHeaderReader, EveryAuxiliaryValueUnderEverySplit) {
  struct Case {
    Bytes input;  // header followed by one trailing byte 0xee
    std::optional<CborHeader> header;
    std::string message;
    // The bytes consumed when the input comes as one chunk: the whole header, or 1 when the
    // auxiliary value is refused.
    std::int64_t consumedWhole;
  };
  constexpr auto none = std::nullopt;
  // Forms longer than needed are accepted: 0x18 0x05 and the nine-byte form starting with 0x1b
  // both read as 5. Eight-byte arguments from 2^63 up turn negative, so eight bytes of 0xff read
  // as -1, and 0x80 followed by seven zeros as the smallest integer. Auxiliary values 28 to 30
  // fail, while 31 succeeds with no argument.
  std::vector<Case> cases = {
      {bytesOf({0x00, 0xee}), CborHeader{0, 0}, "", 1},
      {bytesOf({0x17, 0xee}), CborHeader{0, 23}, "", 1},
      {bytesOf({0xf7, 0xee}), CborHeader{7, 23}, "", 1},
      {bytesOf({0x18, 0x05, 0xee}), CborHeader{0, 5}, "", 2},
      {bytesOf({0x38, 0xff, 0xee}), CborHeader{1, 255}, "", 2},
      {bytesOf({0x19, 0x01, 0x00, 0xee}), CborHeader{0, 256}, "", 3},
      {bytesOf({0x59, 0xff, 0xff, 0xee}), CborHeader{2, 65535}, "", 3},
      {bytesOf({0x1a, 0x00, 0x01, 0x00, 0x00, 0xee}), CborHeader{0, 65536}, "", 5},
      {bytesOf({0x9a, 0xff, 0xff, 0xff, 0xff, 0xee}), CborHeader{4, 4294967295}, "", 5},
      {bytesOf({0x1b, 0, 0, 0, 0, 0, 0, 0, 5, 0xee}), CborHeader{0, 5}, "", 9},
      {bytesOf({0xdb, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xee}),
       CborHeader{6, std::numeric_limits<std::int64_t>::max()}, "", 9},
      {bytesOf({0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xee}), CborHeader{0, -1}, "", 9},
      {bytesOf({0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xee}),
       CborHeader{0, std::numeric_limits<std::int64_t>::min()}, "", 9},
      {bytesOf({0x1c, 0xee}), none, "Invalid auxiliary value for CBOR header (must be <28 or ==31, got 28)", 1},
      {bytesOf({0x1d, 0xee}), none, "Invalid auxiliary value for CBOR header (must be <28 or ==31, got 29)", 1},
      {bytesOf({0x7e, 0xee}), none, "Invalid auxiliary value for CBOR header (must be <28 or ==31, got 30)", 1},
      {bytesOf({0x1f, 0xee}), CborHeader{0, none}, "", 1},
      {bytesOf({0x5f, 0xee}), CborHeader{2, none}, "", 1},
      {bytesOf({0xff, 0xee}), CborHeader{7, none}, "", 1},
  };
  for (const auto& c : cases) {
    // A split inside the argument leaves the fast path of ExpectMajorTypeP and goes through
    // cborHeaderAfterInitial; the outcome must be the same either way.
    testing::forEverySplit(anyMajor(), c.input, [&](const auto& out, const std::string& split) {
      SCOPED_TRACE(hex(c.input) + " split " + split);
      if (c.header) {
        ASSERT_TRUE(out.ok()) << out.message;
        EXPECT_EQ(*out.value, *c.header);
      } else {
        EXPECT_EQ(out.message, c.message);
      }
      // The bytes after the header (or, on failure, after the initial byte) are handed back.
      EXPECT_EQ(hex(out.leftover), hex(c.input.drop(c.consumedWhole)));
    });
    // lastConsumed counts within the last chunk only, so it equals the header's length just when
    // the input is fed in one chunk.
    auto whole = feedChunks(anyMajor(), {c.input});
    EXPECT_EQ(whole.lastConsumed, c.consumedWhole) << hex(c.input);
  }
}

TEST(CborHeaderReader, TheMajorTypeIsCheckedFirst) {
  struct Case {
    std::uint8_t expected;
    Bytes input;
    std::string message;
  };
  // 0xfc and 0x9c are wrong twice: their major types, 7 and 4, are not the expected ones, and
  // their auxiliary value is 28. The message about the major type must win.
  std::vector<Case> cases = {
      {0, bytesOf({0xfc, 0x00}), "Invalid CBOR major type (expected 0, got 7)"},
      {4, bytesOf({0xa2, 0x00}), "Invalid CBOR major type (expected 4, got 5)"},
      {6, bytesOf({0x82, 0x00}), "Invalid CBOR major type (expected 6, got 4)"},
      {6, bytesOf({0x9c, 0x00}), "Invalid CBOR major type (expected 6, got 4)"},
      // A rejected major type reads none of its argument bytes.
      {4, bytesOf({0xb9, 0x01, 0x02}), "Invalid CBOR major type (expected 4, got 5)"},
  };
  for (const auto& c : cases) {
    auto out = feedChunks(expectHeader(c.expected), {c.input});
    EXPECT_EQ(out.message, c.message);
    // One byte is consumed even on failure, because the initial byte has to be read before its
    // major type can be judged.
    EXPECT_EQ(out.lastConsumed, 1);
    EXPECT_EQ(hex(out.leftover), hex(c.input.drop(1)));
  }
  // 0x9f is (4 << 5) | 31, so the read succeeds with an absent argument. Success and absence are
  // separate things here, hence the two checks.
  auto ok = feedChunks(expectHeader(4), {bytesOf({0x9f})});
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok.value->has_value());
  // A caller's own test and message.
  auto ints = expectMajorType([](std::uint8_t m) { return m <= 1; },
                              [](std::uint8_t m) {
                                std::string s = "not an integer: ";
                                s += std::to_string(m);
                                return s;
                              });
  // 0x40 is major type 2, which the caller's test refuses, so the caller's message comes out
  // unchanged. 0x20 is major type 1 with argument 0 and passes.
  EXPECT_EQ(feedChunks(ints, {bytesOf({0x40})}).message, "not an integer: 2");
  EXPECT_EQ(*feedChunks(ints, {bytesOf({0x20})}).value, (CborHeader{1, 0}));
}

TEST(CborHeaderReader, ArgumentBytesArriveInPieces) {
  // 0x1a at the end of one chunk, two bytes in the next, two in the one after, with an empty
  // chunk in between.
  auto out = feedChunks(expectHeader(0), {bytesOf({0x1a}), bytesOf({0x00, 0x01}), Bytes(), bytesOf({0x00, 0x00, 0x07})});
  ASSERT_TRUE(out.ok());
  // The four argument bytes 00 01 00 00 join across the chunks to 65536. The first star opens the
  // outcome, the second the optional argument.
  EXPECT_EQ(**out.value, 65536);
  // One partial each after 0x1a, after two of the four bytes, and after the empty chunk, which
  // must not disturb what has been gathered.
  EXPECT_EQ(out.partials, 3);
  // Two bytes of the last chunk complete the argument; the third, 07, is left over.
  EXPECT_EQ(out.lastConsumed, 2);
  EXPECT_EQ(hex(out.leftover), "07");
  // Eight argument bytes one per chunk: Partial eight times, then Done with count 1.
  std::vector<Bytes> ones = {bytesOf({0x1b})};
  // The bytes 0 to 7 are all different, so a wrong order or a lost byte would change the result.
  for (int i = 0; i < 8; ++i) ones.push_back(bytesOf({i}));
  auto byByte = feedChunks(expectHeader(0), ones);
  // The chunk with the initial byte and the first seven argument bytes each end in a partial; the
  // eighth argument byte completes the header.
  EXPECT_EQ(byByte.partials, 8);
  EXPECT_EQ(byByte.lastConsumed, 1);
  EXPECT_EQ(**byByte.value, 0x0001020304050607);
}

TEST(CborHeaderReader, TagHeaders) {
  struct Case {
    Bytes input;
    std::optional<std::int64_t> tag;
    std::string message;
  };
  // 0xd9 is (6 << 5) | 25, so two bytes follow and 0x0320 gives 800. A tag number of 2^64 - 2 is
  // not refused but arrives as -2. 0xdf has the right major type and a valid auxiliary value, yet
  // fails because a tag must have a number.
  std::vector<Case> cases = {
      {bytesOf({0xd9, 0x03, 0x20}), 800, ""},
      {bytesOf({0xc6}), 6, ""},
      {bytesOf({0xdb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}), -2, ""},
      {bytesOf({0xdf}), std::nullopt, "Invalid absent auxiliary value for 'tag' major mode"},
      {bytesOf({0x07}), std::nullopt, "Invalid CBOR major type (expected 6, got 0)"},
  };
  for (const auto& c : cases) {
    testing::forEverySplit(getTagHeader(), c.input, [&](const auto& out, const std::string& split) {
      SCOPED_TRACE(hex(c.input) + " split " + split);
      if (c.tag) {
        ASSERT_TRUE(out.ok()) << out.message;
        EXPECT_EQ(*out.value, *c.tag);
      } else {
        EXPECT_EQ(out.message, c.message);
      }
    });
  }
}

TEST(CborHeaderWriter, ShortestFormForEveryWidth) {
  struct Case {
    std::uint8_t major;
    std::optional<std::int64_t> arg;
    std::string bytes;
  };
  constexpr auto absent = std::nullopt;
  // Each edge comes as a pair: the header grows to two bytes at 24, three at 256, five at 65536
  // and nine at 2^32. Arguments are written raw, so major type 1 with 0 gives 0x20, the integer
  // -1; turning n into -1 - n is left to cborIntChunk.
  std::vector<Case> cases = {
      {0, 0, "00"},
      {0, 23, "17"},
      {0, 24, "1818"},
      {0, 255, "18ff"},
      {0, 256, "190100"},
      {0, 65535, "19ffff"},
      {0, 65536, "1a00010000"},
      {0, 4294967295, "1affffffff"},
      {0, 4294967296, "1b0000000100000000"},
      {0, std::numeric_limits<std::int64_t>::max(), "1b7fffffffffffffff"},
      {1, 0, "20"},
      {1, std::numeric_limits<std::int64_t>::max(), "3b7fffffffffffffff"},
      {2, absent, "5f"},
      {3, absent, "7f"},
      {4, absent, "9f"},
      {5, absent, "bf"},
      {4, 0, "80"},
      {6, 6, "c6"},
      {6, 23, "d7"},
      {6, 24, "d818"},
      {6, 800, "d90320"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(renderCborHeader(c.major, c.arg)), c.bytes);
    // What is written reads back as the same header.
    auto back = feedChunks(anyMajor(), {renderCborHeader(c.major, c.arg)});
    EXPECT_EQ(*back.value, (CborHeader{c.major, c.arg})) << c.bytes;
  }
}

TEST(CborHeaderWriter, WritesOnlyWhenTheHeaderFits) {
  std::uint8_t buf[9] = {};
  // 256 needs 0x19 and two more bytes, so three free bytes are an exact fit and two are one too
  // few.
  OutputRange exact{buf, buf + 3};
  EXPECT_TRUE(encodeCborHeader(0, 256, exact));
  EXPECT_EQ(exact.pos, buf + 3);
  OutputRange shortBy1{buf, buf + 2};
  // The successful write above left 0x19 here. A different mark is needed to notice a refused
  // write that still stored its first byte.
  buf[0] = 0xaa;
  EXPECT_FALSE(encodeCborHeader(0, 256, shortBy1));
  EXPECT_EQ(shortBy1.pos, buf);
  EXPECT_EQ(buf[0], 0xaa);
  // With no room at all, even the one-byte header 0x9f is refused.
  OutputRange empty{buf, buf};
  EXPECT_FALSE(encodeCborHeader(4, std::nullopt, empty));
  EXPECT_EQ(cborHeaderSize(std::nullopt), 1u);

  // The writer does not tie a header to its payload: header(2, 3) only writes 0x43, and the three
  // bytes it announces are appended by a separate call. The tag header then follows in the same
  // chunk.
  Bytes chunk = renderChunk([](ChunkWriter& w) {
    w.header(2, 3);
    w.bytes(bytesOf({1, 2, 3}));
    w.header(6, 800);
  });
  EXPECT_EQ(hex(chunk), "43010203d90320");
  EXPECT_TRUE(renderChunk([](ChunkWriter&) {}).empty());
}

TEST(CborHeaderWriter, TagWriterHandsOneChunkPerCall) {
  std::vector<std::string> chunks;
  // The mapping adds 6, so index 17 gives tag 23, which still fits in one byte as 0xd7, while
  // index 18 gives 24 and needs two, d818.
  auto writer = writeTagHeader([](std::int64_t i) { return i + 6; }, [&](const Bytes& b) {
    chunks.push_back(hex(b));
    return 0;
  });
  // There is no step to perform here: each call renders its header and hands it to the consumer at
  // once.
  writer(0);
  writer(17);
  writer(18);
  EXPECT_EQ(chunks, (std::vector<std::string>{"c6", "d7", "d818"}));
}

}  // namespace
}  // namespace zarn::codec
