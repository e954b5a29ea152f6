// Integer and floating-point decoders: values at every header width and at the limits, the
// failures with their texts and consumed counts, bit-exact floats, over every split of the input.
#include "codec/CborDecodeNumber.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::auxMsg;
using testing::checkTable;
using testing::intMajorMsg;
using testing::majorMsg;
using testing::feedChunks;
using testing::fails;
using testing::hex;
using testing::fromHex;
using testing::needsMore;
using testing::yields;


// Callbacks that render the decoded value; the step performs the rendering.
auto renderInt = [](std::int64_t v) { return [v] { return std::to_string(v); }; };
auto renderWord8 = [](std::uint8_t v) { return [v] { return std::to_string(v); }; };
// Gives two hex digits per byte of width, padded with zeros, so a float pattern prints as 8 digits
// and a double pattern as 16. The 17-byte buffer holds exactly the longer form and its terminator.
std::string bitsHex(std::uint64_t bits, int width) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%0*llx", width * 2, static_cast<unsigned long long>(bits));
  return buf;
}
// Rendering the bits instead of the number lets the tables tell -0.0 from 0.0 and one NaN payload
// from another, which a comparison of values cannot do.
auto renderDouble = [](double v) { return [v] { return bitsHex(std::bit_cast<std::uint64_t>(v), 8); }; };
auto renderFloat = [](float v) { return [v] { return bitsHex(std::bit_cast<std::uint32_t>(v), 4); }; };

// A major type 1 item stands for -1 - n, so 38 18 gives -1 - 24 = -25. With n = 2^63 - 1 the
// result is exactly the smallest Int, so the negative range is reached in full without overflow.
TEST(CborDecodeInt, ValuesAtEveryWidthAndLimit) {
  checkTable([] { return getCborInt(renderInt); },
             {
                 yields("00", "0", 1),
                 yields("17", "23", 1),
                 yields("18 18", "24", 2),
                 yields("18 ff", "255", 2),
                 yields("18 05", "5", 2),  // longer forms than needed are accepted
                 yields("19 00 05", "5", 3),
                 yields("1a 00 00 00 05", "5", 5),
                 yields("1b 00 00 00 00 00 00 00 05", "5", 9),
                 yields("19 01 00", "256", 3),
                 yields("1a 00 01 00 00", "65536", 5),
                 yields("1b 7f ff ff ff ff ff ff ff", "9223372036854775807", 9),
                 yields("20", "-1", 1),
                 yields("37", "-24", 1),
                 yields("38 18", "-25", 2),
                 yields("38 ff", "-256", 2),
                 yields("39 01 00", "-257", 3),
                 yields("39 00 00", "-1", 3),
                 yields("3b 7f ff ff ff ff ff ff ff", "-9223372036854775808", 9),
                 yields("01 02", "1", 1),  // the next item is left alone
             });
}

// The range is judged once the whole header is read, hence 9 bytes consumed, with the trailing 01
// of the second row left unread. The messages show the value the wire meant: 3b with argument 2^63
// is -1 - 2^63, one below the smallest Int.
TEST(CborDecodeInt, ArgumentsBeyondInt64AreErrors) {
  checkTable([] { return getCborInt(renderInt); },
             {
                 fails("1b 80 00 00 00 00 00 00 00",
                       "CBOR integer 9223372036854775808 is out of range for Int", 9),
                 fails("1b ff ff ff ff ff ff ff ff 01",
                       "CBOR integer 18446744073709551615 is out of range for Int", 9),
                 fails("3b 80 00 00 00 00 00 00 00",
                       "CBOR integer -9223372036854775809 is out of range for Int", 9),
                 fails("3b ff ff ff ff ff ff ff ff",
                       "CBOR integer -18446744073709551616 is out of range for Int", 9),
             });
}

// None of these headers qualifies for the direct read in CborIntP, which wants major type 0 or 1,
// an aux value below 28 and all argument bytes present. They show what the header reader reports
// instead. An aux value of 31 gets past it as an absent argument, and intOfHeader then refuses it.
TEST(CborDecodeInt, RejectedHeaders) {
  checkTable([] { return getCborInt(renderInt); },
             {
                 fails("f4 00", intMajorMsg(7), 1),
                 fails("40", intMajorMsg(2), 1),
                 fails("c2 41 01", intMajorMsg(6), 1),
                 fails("5c", intMajorMsg(2), 1),  // major type is judged before the aux value
                 fails("1f", "Invalid indeterminate integer value", 1),
                 fails("3f 00", "Invalid indeterminate integer value", 1),
                 fails("1c", auxMsg(28), 1),
                 fails("1e", auxMsg(30), 1),
                 fails("3d", auxMsg(29), 1),
                 needsMore("1b 00 00"),
                 needsMore(""),
             });
}

// The value decides, not the width of its encoding: 19 00 ff is accepted as 255. The comparison
// with 0xFF comes before the narrowing cast, since 300 (19 01 2c) would otherwise turn into 44. A
// negative integer such as 20 already fails on its major type, as does 3f, although its argument
// is absent too.
TEST(CborDecodeWord8, ValuesAndRange) {
  checkTable([] { return getCborWord8(renderWord8); },
             {
                 yields("00", "0", 1),
                 yields("17", "23", 1),
                 yields("18 18", "24", 2),
                 yields("18 ff", "255", 2),
                 yields("19 00 ff", "255", 3),
                 yields("1b 00 00 00 00 00 00 00 07 00", "7", 9),
                 fails("19 01 00", "CBOR integer 256 is out of range for Word8", 3),
                 fails("19 01 2c", "CBOR integer 300 is out of range for Word8", 3),
                 fails("1b ff ff ff ff ff ff ff ff",
                       "CBOR integer 18446744073709551615 is out of range for Word8", 9),
                 fails("20", majorMsg(0, 1), 1),
                 fails("f5", majorMsg(0, 7), 1),
                 fails("3f", majorMsg(0, 1), 1),
                 fails("1f", "Invalid indeterminate Word8 value", 1),
                 fails("1c", auxMsg(28), 1),
                 fails("1e 00", auxMsg(30), 1),
                 needsMore("19 01"),
             });
}

// The initial byte must be fb itself; half and single precision items are refused after that one
// byte, not widened. The NaN rows hold only if the value travels as bits, because arithmetic on a
// signalling NaN may change its pattern.
TEST(CborDecodeFloat, DoublesBitForBit) {
  checkTable([] { return getCborDouble(renderDouble); },
             {
                 yields("fb 3f f0 00 00 00 00 00 00", "3ff0000000000000", 9),
                 yields("fb 80 00 00 00 00 00 00 00", "8000000000000000", 9),  // -0.0
                 yields("fb 7f f0 00 00 00 00 00 00", "7ff0000000000000", 9),  // +inf
                 yields("fb ff f0 00 00 00 00 00 00", "fff0000000000000", 9),  // -inf
                 yields("fb 7f f0 00 00 00 00 00 01", "7ff0000000000001", 9),  // signalling NaN
                 yields("fb ff f8 00 00 00 00 00 2a", "fff800000000002a", 9),  // quiet NaN, payload
                 yields("fb 00 00 00 00 00 00 00 01", "0000000000000001", 9),  // subnormal
                 yields("fb 3f f0 00 00 00 00 00 00 2a", "3ff0000000000000", 9),
                 fails("f9 3c 00", kDoubleHeaderMessage, 1),
                 fails("fa 3f 80 00 00", kDoubleHeaderMessage, 1),
                 fails("01", kDoubleHeaderMessage, 1),
                 fails("fc", kDoubleHeaderMessage, 1),
                 needsMore("fb"),
                 needsMore("fb 3f f0"),
             });
}

// Mirrors the double table at 4 payload bytes. A double item is refused here even though 1.0 would
// fit a float exactly.
TEST(CborDecodeFloat, FloatsBitForBit) {
  checkTable([] { return getCborFloat(renderFloat); },
             {
                 yields("fa 3f 80 00 00", "3f800000", 5),
                 yields("fa 80 00 00 00", "80000000", 5),
                 yields("fa 7f 80 00 00", "7f800000", 5),
                 yields("fa 7f 80 00 01", "7f800001", 5),
                 yields("fa ff c0 00 01 ff", "ffc00001", 5),
                 fails("fb 3f f0 00 00 00 00 00 00", kFloatHeaderMessage, 1),
                 fails("f9 3c 00", kFloatHeaderMessage, 1),
                 fails("01", kFloatHeaderMessage, 1),
                 needsMore("fa 3f 80 00"),
             });
}

// The callback runs once per decoded item, after its last byte, and never on failure.
TEST(CborDecodeNumbers, CallbackRunsOnceAfterTheLastByte) {
  int calls = 0;
  // The count goes up in the inner lambda, so it measures steps that were performed, not steps
  // that were merely built from a decoded value.
  auto counting = [&](std::int64_t v) { return [&calls, v] { ++calls; return v; }; };
  auto p = getCborInt(counting);
  EXPECT_EQ(calls, 0);  // making the parser performs nothing
  // The header lies whole in one chunk, so CborIntP reads it directly; the split feed below goes
  // through the header reader. Both routes must perform the callback exactly once.
  auto whole = testing::feedChunks(p, {fromHex("19 01 00")});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*whole.value, 256);
  calls = 0;
  auto split = testing::feedChunks(p, {fromHex("19"), fromHex("01"), fromHex("00")});
  EXPECT_EQ(calls, 1);
  // The parser stops once after 19 and once after 01, each time for lack of argument bytes.
  EXPECT_EQ(split.partials, 2);
  // The item is 3 bytes long, but the count covers the last chunk alone, which supplied one byte.
  EXPECT_EQ(split.lastConsumed, 1);
  calls = 0;
  // Three ways to end without a value: an argument out of range, a wrong major type and an
  // unfinished header. The counter is not reset between them, so a single check covers all three.
  testing::feedChunks(p, {fromHex("3b 80 00 00 00 00 00 00 00")});
  testing::feedChunks(p, {fromHex("f4 00")});
  testing::feedChunks(p, {fromHex("19 01")});
  EXPECT_EQ(calls, 0);
}

// A visitor that refuses a value (its step raises StepFailure) ends the decoding there.
TEST(CborDecodeNumbers, RefusedValuesAreDecodeErrors) {
  // The throw sits in the returned step, so it is raised when the step is performed, after the
  // header has been read. That is why the refusal of 18 07 reports 2 bytes consumed and leaves the
  // 01.
  auto refuseSeven = [](std::int64_t v) {
    return [v] {
      if (v == 7) throw StepFailure("seven refused");
      return std::to_string(v);
    };
  };
  checkTable([&] { return getCborInt(refuseSeven); },
             {yields("06", "6", 1), fails("18 07 01", "seven refused", 2)});
}

TEST(CborEncodeFloat, ItemsAreFixedWidthAndRoundTrip) {
  // These values are the ones a numeric conversion would be likeliest to disturb: the sign of
  // zero, infinity, the smallest subnormal and NaNs with distinct patterns.
  const double doubles[] = {1.0,
                            -0.0,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::denorm_min(),
                            std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),
                            std::bit_cast<double>(std::uint64_t{0xfff800000000beef})};
  for (double d : doubles) {
    std::vector<Bytes> chunks;
    encodeCborDouble([&](Bytes b) { chunks.push_back(b); }, d);
    // The encoder must call its consumer exactly once. This has to be an ASSERT, because the next
    // line indexes chunks[0].
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].size(), 9u);
    auto out = testing::feedChunks(getCborDouble([](double v) { return [v] { return v; }; }), chunks);
    ASSERT_TRUE(out.ok());
    // The comparison is on bits because a NaN is unequal even to itself, while -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*out.value), std::bit_cast<std::uint64_t>(d));
  }
  const float floats[] = {1.0f, -0.0f, std::numeric_limits<float>::infinity(),
                          std::bit_cast<float>(std::uint32_t{0x7f800001})};
  for (float f : floats) {
    std::vector<Bytes> chunks;
    encodeCborFloat([&](Bytes b) { chunks.push_back(b); }, f);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].size(), 5u);
    auto out = testing::feedChunks(getCborFloat([](float v) { return [v] { return v; }; }), chunks);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*out.value), std::bit_cast<std::uint32_t>(f));
  }
  // A round trip alone would still pass if encoder and decoder shared the same byte order mistake;
  // literal bytes pin the wire form down.
  EXPECT_EQ(hex(cborDoubleChunk(1.0)), "fb3ff0000000000000");
  EXPECT_EQ(hex(cborDoubleChunk(-0.0)), "fb8000000000000000");
  EXPECT_EQ(hex(cborDoubleChunk(std::numeric_limits<double>::infinity())), "fb7ff0000000000000");
  EXPECT_EQ(hex(cborFloatChunk(1.0f)), "fa3f800000");
  EXPECT_EQ(hex(cborFloatChunk(std::numeric_limits<float>::infinity())), "fa7f800000");
}

TEST(CborEncodeFloat, CodecRecordsOfTheFloatTypes) {
  EXPECT_EQ(incrementalDouble::tagOffsetEncode(0), 6);
  EXPECT_EQ(incrementalDouble::tagOffsetDecode(6), 0);
  EXPECT_FALSE(incrementalDouble::alwaysTagged());
  EXPECT_EQ(incrementalFloat::tagOffsetEncode(0), 6);
  EXPECT_EQ(incrementalFloat::tagOffsetDecode(6), 0);
  EXPECT_FALSE(incrementalFloat::alwaysTagged());

  std::vector<Bytes> out;
  // Building the step stores nothing; the push happens when performHylo runs it. The step
  // therefore keeps its own copy of b, while out is held by reference and must outlive it.
  ChunkConsumer collect = [&out](Bytes b) -> Step<Unit> {
    return [&out, b] {
      out.push_back(b);
      return Unit{};
    };
  };
  // The exponent bits are all ones and the top mantissa bit is clear, which makes this a
  // signalling NaN, with low bits that must survive as well.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff4000000000123});
  performHylo(encodeIncremental<double>(collect), nan);
  performHylo(encodeIncremental<float>(collect), -0.0f);
  // The double was encoded first, so out[0] is its item and out[1] the float's; the size must hold
  // before either is indexed.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(hex(out[0]), "fb7ff4000000000123");
  EXPECT_EQ(hex(out[1]), "fa80000000");
  // Feeding the recorded chunk back through the generic decoder shows that both directions of the
  // codec record agree on the pattern, not just on the value.
  auto d = feedChunks(decodeIncremental<double>(buildHylo<double>()), {out[0]});
  EXPECT_EQ(std::bit_cast<std::uint64_t>(*d.value), 0x7ff4000000000123u);
  auto f = feedChunks(decodeIncremental<float>(buildHylo<float>()), {out[1]});
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*f.value), 0x80000000u);
}

}  // namespace
}  // namespace zarn::codec
