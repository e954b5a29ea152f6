/*
 * Encodes base values, strings, lists, maps and tuples, compares the bytes with literal CBOR hex
 * and decodes them back. encodeChunks performs a type's encoder visitor against a recorder;
 * expectRoundTrip joins those chunks, appends a marker byte and feeds the result to the rebuilding
 * decoder under different splits. Joined bytes hide chunk boundaries, so tests that care about
 * them look at the chunk list, and tests about sharing compare data pointers. Failure tests go
 * through expectDecodeError, which checks the message.
 */
#include "codec/Instances.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/GetTTesting.hpp"
#include "codec/IncrementalChunks.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::concat;
using testing::hex;

// ---- Support ---------------------------------------------------------------------------------

// A consumer that records every chunk it is handed, when its step is performed.
ChunkConsumer recorder(std::vector<Bytes>& chunks) {
  // The vector is captured by reference and must outlive the consumer and its steps. Calling the
  // consumer records nothing yet; the chunk waits inside the returned step until that step is
  // performed.
  return [&chunks](Bytes b) -> Step<Unit> {
    return [&chunks, b = std::move(b)] {
      chunks.push_back(b);
      return Unit{};
    };
  };
}

// Keeps the chunks as the encoder delivered them, so a caller can check their number, their sizes
// and whether their storage is shared.
template <class T>
std::vector<Bytes> encodeChunks(const T& value) {
  std::vector<Bytes> chunks;
  performHylo(Incremental<T>::encodeIncremental(recorder(chunks)), value);
  return chunks;
}

template <class T>
std::string encodeHex(const T& value) {
  return hex(concat(encodeChunks(value)));
}

std::vector<std::string> hexChunks(const std::vector<Bytes>& chunks) {
  std::vector<std::string> out;
  for (const Bytes& c : chunks) out.push_back(hex(c));
  return out;
}

// Reads two digits per byte. The bound i + 1 < h.size() copes with an empty string and ignores an
// odd last digit: "5f4" gives the single byte 5f. std::stoi throws if a pair does not start with a
// hex digit.
Bytes fromHex(const std::string& h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return Bytes::adopt(std::move(v));
}

// The decoder of T that rebuilds values.
template <class T>
auto decoderOf() {
  // The decoder does not build the value itself: it drives the visitor from buildHylo, which does.
  // Other visitors can take its place, as the transcoding test does with an encoder.
  return decodeIncremental<T>(buildHylo<T>());
}

// Encodes the value, compares the bytes, and decodes them back under every split of the input,
// with one byte after the item that must be left unread.
template <class T>
void expectRoundTrip(const T& value, const std::string& expectedHex) {
  // The decoding half uses the bytes actually produced, not expectedHex. A wrong encoding is
  // therefore reported by the comparison, and the decoder is still tried on what the encoder
  // wrote.
  std::string got = encodeHex(value);
  EXPECT_EQ(got, expectedHex);
  Bytes input = fromHex(got + "f6");
  testing::forEverySplit(decoderOf<T>(), input, [&](auto out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << expectedHex << " " << split << ": " << out.message;
    EXPECT_TRUE(*out.value == value) << expectedHex << " " << split;
    // The leftover must be exactly the appended f6, which shows that the decoder stopped at the
    // end of the item, also when the marker arrived in the same chunk as the item's last byte.
    EXPECT_EQ(hex(out.leftover), "f6") << expectedHex << " " << split;
  });
}

// Decodes the bytes as T under every split and expects the failure message.
template <class T>
void expectDecodeError(const std::string& inputHex, const std::string& message) {
  testing::forEverySplit(decoderOf<T>(), fromHex(inputHex), [&](auto out, const std::string& split) {
    // Only the message is compared, so it must be the same wherever the input was cut.
    EXPECT_EQ(out.message, message) << inputHex << " " << split;
  });
}

std::string repeatHex(const std::string& h, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += h;
  return out;
}

Bytes text(const std::string& s) { return Bytes::copy(s); }

// ---- Booleans --------------------------------------------------------------------------------

TEST(BoolCodec, OneSharedByteEachWay) {
  expectRoundTrip(false, "f4");
  expectRoundTrip(true, "f5");
  auto f = encodeChunks(false);
  auto t = encodeChunks(true);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(t.size(), 1u);
  // Comparing addresses rather than contents proves that the encoder hands out the shared constant
  // chunk; a fresh one-byte copy would pass the hex check but fail here.
  EXPECT_EQ(f[0].data(), cborFalseChunk().data());
  EXPECT_EQ(t[0].data(), cborTrueChunk().data());
}

// Constructor indices 0 and 1 map to CBOR tags 6 and 7, and decoding goes the other way. These are
// the 0xc6 and 0xc7 bytes seen in front of optional values.
TEST(BoolCodec, DefaultTagSettings) {
  EXPECT_EQ(tagOffsetEncode<bool>(0), 6);
  EXPECT_EQ(tagOffsetEncode<bool>(1), 7);
  EXPECT_EQ(tagOffsetDecode<bool>(6), 0);
  EXPECT_FALSE(alwaysTagged<bool>());
}

// ---- Integers and bytes ----------------------------------------------------------------------

TEST(IntCodec, RoundTripsAtTheHeaderBoundaries) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  };
  // Values up to 23 fit in the header byte; above that 1, 2, 4 or 8 bytes follow, and the cases
  // sit on both sides of these limits. A negative n is stored as -1 - n under major type 1: -24
  // becomes 23, giving 0x37, and -25 becomes 24, giving 38 18. The smallest int64 becomes 2^63 -
  // 1, so it needs no wider form.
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
  // 0x20 is the integer -1, major type 1, which an unsigned type has to refuse.
  expectDecodeError<std::uint8_t>("20", "Invalid CBOR major type (expected 0, got 1)");
}

// ---- Byte strings ----------------------------------------------------------------------------

TEST(ByteStringCodec, HeaderAndPayloadInOneChunk) {
  struct Case {
    std::size_t length;
    const char* header;
  };
  // The length follows the same size steps as integers, on top of 0x40: 23 gives 0x57, 24 gives 58
  // 18, and 1000, which is 0x03e8, gives 59 03 e8.
  const Case cases[] = {{0, "40"},     {3, "43"},       {23, "57"},     {24, "5818"},
                        {255, "58ff"}, {256, "590100"}, {1000, "5903e8"}};
  for (const Case& c : cases) {
    Bytes b = Bytes::copy(std::string(c.length, '\x01'));
    expectRoundTrip(b, std::string(c.header) + hex(b));
    EXPECT_EQ(encodeChunks(b).size(), 1u) << c.length;
    // The short form of the same bytes must encode identically, so the two types can read each
    // other's output.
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
    // 65535 is the largest length that fits in two bytes. Its header takes three bytes, so the
    // first five also show two payload bytes 7a ("z"); for 65536 the header alone fills all five.
    EXPECT_EQ(hex(chunks[0].take(5)), n == 65535 ? "59ffff7a7a" : "5a00010000");
    EXPECT_EQ(chunks[0].size(), n + (n == 65535 ? 3 : 5));
  }
}

TEST(LazyByteStringCodec, IndefiniteFormWithOnePiecePerChunk) {
  Bytes ab = text("ab"), c = text("c");
  LazyBytes value = LazyBytes::fromChunks({ab, c});
  auto chunks = encodeChunks(value);
  // Each stored chunk yields two output chunks, its header and its bytes. Here "63" is the payload
  // c, not a header.
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"5f", "42", "6162", "41", "63", "ff"}));
  EXPECT_EQ(chunks[2].data(), ab.data());  // stored chunks pass through without a copy
  EXPECT_EQ(chunks[4].data(), c.data());
  expectRoundTrip(value, "5f426162416" "3ff");

  EXPECT_EQ(hexChunks(encodeChunks(LazyBytes())), (std::vector<std::string>{"5f", "ff"}));
  expectRoundTrip(LazyBytes(), "5fff");

  Bytes thirty = Bytes::copy(std::string(30, '\x07'));
  // Thirty is above 23, so the inner header needs a length byte of its own: 58 1e. It is still one
  // chunk.
  EXPECT_EQ(hexChunks(encodeChunks(LazyBytes::fromChunk(thirty))),
            (std::vector<std::string>{"5f", "581e", hex(thirty), "ff"}));
}

// The input is well-formed CBOR for "ab" in two pieces. Strict types expect a single definite
// string and do not join pieces.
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
      // Additional information 31 marks the indefinite form: 0x5f & 0x1f is 31, whereas 0x43 &
      // 0x1f is 3.
      bool indefinite = (input[0] & 0x1f) == 31;
      if (!indefinite) {
        EXPECT_EQ(hex(out), c.input) << testing::describeSplit(split);
        continue;
      }
      // Piece boundaries depend on the split here, so the bytes may differ from the input: "ab"
      // cut in the middle can return as 41 61 41 62. The opening byte is compared, then the
      // decoded content.
      EXPECT_EQ(out[0], input[0]) << testing::describeSplit(split);
      if (c.text) {
        auto back = testing::feedChunks(decoderOf<LazyText>(), {out});
        ASSERT_TRUE(back.ok()) << hex(out);
        EXPECT_EQ(back.value->concat(), "abc") << hex(out);
      } else {
        auto back = testing::feedChunks(decoderOf<LazyBytes>(), {out});
        ASSERT_TRUE(back.ok()) << hex(out);
        EXPECT_EQ(back.value->concat().toString(), "abc") << hex(out);
      }
    }
  }
}

// ---- Texts -----------------------------------------------------------------------------------

TEST(TextCodec, DefiniteStringInOneChunk) {
  struct Case {
    std::size_t length;
    const char* header;
  };
  // The length is added to 0x60 up to 23, giving 0x77; from 24 on it moves to one following byte,
  // and from 256 on to two.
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
    // The single chunk must hold header and text together: three header bytes for the first two
    // lengths, five for 65536.
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(hex(big[0].take(3)), n == 65536 ? "7a0001" : n == 8160 ? "791fe0" : "791fe1");
    EXPECT_EQ(big[0].size(), n + (n == 65536 ? 5 : 3));
  }
}

// "é" is one character but two bytes, so its header is 0x62. Counting characters would give 0x61
// and leave a byte behind.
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
  Box s = v.begin(3)();
  // A total was passed to begin, so this piece goes out without a header. The state is moved
  // through each step and has to be reassigned before the next one uses it.
  s = v.chunk(std::move(s), text("ab"))();
  s = v.chunk(std::move(s), text("c"))();
  v.end(std::move(s))();
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"63", "6162", "63"}));

  // The recorder refers to this same vector, so clearing it is enough to reuse the visitor for a
  // second run, this time without a total.
  chunks.clear();
  s = v.begin(std::nullopt)();
  s = v.chunk(std::move(s), Bytes())();
  v.end(std::move(s))();
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"7f", "60", "", "ff"}));
}

// ---- Lists -----------------------------------------------------------------------------------

TEST(ListCodec, PlainListsIndefiniteStrictListsDefinite) {
  expectRoundTrip(std::vector<bool>{}, "9fff");
  expectRoundTrip(std::vector<bool>{true, false}, "9ff5f4ff");
  expectRoundTrip(StrictList<bool>{}, "80");
  expectRoundTrip(StrictList<bool>{{true, false}}, "82f5f4");
  // Each list type chooses only its own framing: a strict outer list has a counted header while
  // its plain inner lists keep 9f and ff, and the next line shows the reverse.
  expectRoundTrip(StrictList<std::vector<bool>>{{{}, {}}}, "829fff9fff");
  expectRoundTrip(std::vector<StrictList<bool>>{{}, {}}, "9f8080ff");
  expectRoundTrip(std::vector<std::vector<std::int64_t>>{{1}, {}, {2, 3}}, "9f9f01ff9fff9f0203ffff");
}

TEST(ListCodec, HeadersAndBreakAreChunksOfTheirOwn) {
  EXPECT_EQ(hexChunks(encodeChunks(std::vector<bool>{true, false})),
            (std::vector<std::string>{"9f", "f5", "f4", "ff"}));
  EXPECT_EQ(hexChunks(encodeChunks(StrictList<bool>{{true}})),
            (std::vector<std::string>{"81", "f5"}));
  auto plain = encodeChunks(std::vector<bool>{});
  // An empty plain list consists of just the two shared constant chunks; equal addresses show that
  // neither was copied.
  EXPECT_EQ(plain[0].data(), indefiniteArrayChunk().data());
  EXPECT_EQ(plain[1].data(), breakByteChunk().data());
}

TEST(ListCodec, StrictListHeaderAtTheFormBoundaries) {
  struct Case {
    std::size_t n;
    const char* header;
  };
  const Case cases[] = {{23, "97"},     {24, "9818"},     {255, "98ff"},
                        {256, "990100"}, {65535, "99ffff"}, {65536, "9a00010000"}};
  for (const Case& c : cases) {
    StrictList<bool> xs{std::vector<bool>(c.n, true)};
    auto chunks = encodeChunks(xs);
    // One chunk for the header and one for each boolean: 24 elements give 25 chunks.
    ASSERT_EQ(chunks.size(), c.n + 1);
    EXPECT_EQ(hex(chunks[0]), c.header);
  }
  StrictList<bool> xs{std::vector<bool>(24, false)};
  expectRoundTrip(xs, "9818" + repeatHex("f4", 24));
}

TEST(ListCodec, EachDecoderTakesTheFormsItShould) {
  // The plain-list decoder reads the definite form as well.
  testing::forEverySplit(decoderOf<std::vector<bool>>(), fromHex("82f5f4"),
                         [](auto out, const std::string& split) {
                           ASSERT_TRUE(out.ok()) << split;
                           EXPECT_EQ(*out.value, (std::vector<bool>{true, false}));
                         });
  expectDecodeError<StrictList<bool>>("9ff5ff", "Expected a definite-sized array");
  // 0xa0 is an empty map, major type 5, and is refused at its header even though it has no
  // entries.
  expectDecodeError<std::vector<bool>>("a0", "Invalid CBOR major type (expected 4, got 5)");
}

TEST(ListCodec, AFailingConsumerEndsTheEncoding) {
  std::vector<Bytes> chunks;
  ChunkConsumer k = [&chunks](Bytes b) -> Step<Unit> {
    return [&chunks, b] {
      // The third chunk fails: 9f and f5 are already recorded when f4 arrives. The exception
      // leaves through performHylo, and no break byte is written to close the list.
      if (chunks.size() == 2) throw StepFailure("disk full");
      chunks.push_back(b);
      return Unit{};
    };
  };
  std::vector<bool> xs{true, false, true};
  EXPECT_THROW(performHylo(Incremental<std::vector<bool>>::encodeIncremental(k), xs), StepFailure);
  EXPECT_EQ(hexChunks(chunks), (std::vector<std::string>{"9f", "f5"}));
}

// ---- Maps ------------------------------------------------------------------------------------

TEST(MapCodec, DefiniteMapInAscendingKeyOrder) {
  expectRoundTrip(std::map<std::string, bool>{}, "a0");
  expectRoundTrip(std::map<std::string, bool>{{"a", true}}, "a16161f5");
  // The initialiser order does not matter, because std::map iterates in key order and the encoder
  // writes the entries as it meets them.
  expectRoundTrip(std::map<std::string, bool>{{"b", false}, {"a", true}}, "a26161f56162f4");
  // The order is that of the keys, not of their encodings: "aa" before "b".
  expectRoundTrip(std::map<std::string, std::int64_t>{{"b", 1}, {"aa", 2}}, "a2626161026162" "01");
  // Unsigned bytes: "z" (0x7a) before "é" (0xc3 0xa9); a prefix first.
  expectRoundTrip(std::map<std::string, bool>{{"\xc3\xa9", true}, {"z", false}, {"zz", true}},
                  "a3617af4627a7af562c3a9f5");
  // Byte string keys compare as unsigned too: 62, then 62 62, then ff. As a signed char, ff would
  // be -1 and come first.
  expectRoundTrip(std::map<ShortBytes, bool>{{ShortBytes("\xff"), true}, {ShortBytes("b"), false},
                                             {ShortBytes("bb"), true}},
                  "a34162f4426262f541fff5");
}

TEST(MapCodec, NestedValuesAreWrittenWholeBetweenKeys) {
  using Inner = std::map<std::string, std::vector<std::int64_t>>;
  std::map<std::string, Inner> m{{"x", {{"p", {1, 2}}}}, {"y", {}}};
  expectRoundTrip(m, "a26178a161709f0102ff6179a0");
  // A key is one chunk with its header, so "x" is 61 78. The whole inner map follows before the
  // next key, and the empty map under "y" is only a0.
  EXPECT_EQ(hexChunks(encodeChunks(m)),
            (std::vector<std::string>{"a2", "6178", "a1", "6170", "9f", "01", "02", "ff", "6179",
                                      "a0"}));
}

TEST(MapCodec, HeaderAtTheFormBoundaries) {
  struct Case {
    std::int64_t n;
    const char* header;
  };
  for (const Case& c : {Case{23, "b7"}, Case{24, "b818"}, Case{256, "b90100"}}) {
    std::map<std::int64_t, bool> m;
    for (std::int64_t i = 0; i < c.n; ++i) m[i] = true;
    auto chunks = encodeChunks(m);
    EXPECT_EQ(hex(chunks[0]), c.header);
    // One header, then a key chunk and a value chunk per entry: 24 entries give 49 chunks.
    EXPECT_EQ(chunks.size(), static_cast<std::size_t>(2 * c.n + 1));
  }
}

TEST(MapCodec, IndefiniteMapsAreRefused) {
  // The entry inside is valid; the opening byte bf, an indefinite map, is what the decoder
  // refuses.
  expectDecodeError<std::map<std::string, bool>>("bf6161f5ff", "Expected definite-sized map");
}

// ---- Tuples and optional values ------------------------------------------------------------

TEST(TupleCodec, OneArrayHeaderForAllComponents) {
  expectRoundTrip(std::pair<std::int64_t, std::int64_t>{1, 2}, "820102");
  expectRoundTrip(std::tuple<std::int64_t, bool, std::string>{1, true, "a"}, "8301f56161");
  expectRoundTrip(std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>{1, 2, 3, 4},
                  "8401020304");
  using O = std::optional<bool>;
  // Value-initialising the tuple leaves its optionals absent, so each contributes its own c6 80
  // after the single header 83.
  expectRoundTrip(std::tuple<O, O, O>{}, "83c680c680c680");
  EXPECT_EQ(hexChunks(encodeChunks(std::pair<bool, bool>{true, false})),
            (std::vector<std::string>{"82", "f5", "f4"}));
}

TEST(TupleCodec, OptionalValuesCarryTagSixOrSeven) {
  expectRoundTrip(std::optional<std::string>{}, "c680");
  expectRoundTrip(std::optional<std::string>{"a"}, "c76161");
  // The inner absent value keeps its own tag behind the outer c7, which separates it from the
  // absent outer value, a bare c6 80.
  expectRoundTrip(std::optional<std::optional<bool>>{std::optional<bool>{}}, "c7c680");
  expectRoundTrip(std::optional<std::optional<bool>>{}, "c680");
  expectRoundTrip(std::optional<std::vector<bool>>{std::vector<bool>{true}}, "c79ff5ff");
}

TEST(TupleCodec, ArraysOfTheWrongSizeAreRefused) {
  expectDecodeError<std::pair<std::int64_t, std::int64_t>>("83010203",
                                                           "Expected array of size 2, got 3");
  // The tag is read first and picks the constructor: c6 is the absent value with zero fields, so
  // the size expected is 0 and the header 81 fails.
  expectDecodeError<std::optional<std::int64_t>>("c68100", "Expected array of size 0, got 1");
  expectDecodeError<std::pair<std::int64_t, std::int64_t>>(
      "9f0102ff", "Expected definite-length array, got indefinite-length instead");
}

}  // namespace
}  // namespace zarn::codec
