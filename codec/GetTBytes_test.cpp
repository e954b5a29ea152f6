/*
 * Exercises the byte readers by two routes: alone, through `startRead` and `resumeRead`, and
 * lifted into a parser that `feedChunks` drives over a list of chunks. Both routes check the value
 * together with the bytes left over, since a read that takes too much or too little would shift
 * the items after it. The later tests cover the break-byte look-ahead and the fold over an exact
 * length, where chunk borders matter most.
 */
#include "codec/GetTBytes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::feedChunks;
using testing::hex;

// Feeds a reader its input in the given pieces through start and resume.
template <FixedReader R>
ReadResult<R> readInPieces(const R& r, const std::vector<Bytes>& pieces) {
  // `at(0)` throws on an empty list, so a caller passes at least one piece, which may itself be
  // empty.
  ReadResult<R> res = startRead(r, pieces.at(0));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // Index 1 is the "needs more" alternative. The pointer is null for a finished and for a failed
    // read alike, so a piece too many is reported and the result so far returned.
    auto* more = std::get_if<1>(&res);
    if (more == nullptr) ADD_FAILURE() << "finished early";
    if (more == nullptr) return res;
    // The right side is complete before the assignment overwrites the resumption `more` points to;
    // `more` is fetched anew on each round.
    res = resumeRead(more->resumption, pieces[i]);
  }
  return res;
}

TEST(ByteReaders, DecodeBigEndianValuesBitForBit) {
  auto u16 = readInPieces(getUInt16BE, {bytesOf({0x01, 0x00})});
  EXPECT_EQ(std::get<0>(u16).value, 256);
  auto u32 = readInPieces(getUInt32BE, {bytesOf({0x00, 0x01, 0x00, 0x00})});
  EXPECT_EQ(std::get<0>(u32).value, 65536u);
  auto u64 = readInPieces(getUInt64BE, {bytesOf({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})});
  EXPECT_EQ(std::get<0>(u64).value, 18446744073709551615ull);
  // 0x3f800000 has sign 0, exponent field 127 (the bias) and fraction 0, which is 1.0.
  auto f32 = readInPieces(getFloat32BE, {bytesOf({0x3f, 0x80, 0, 0})});
  EXPECT_EQ(std::get<0>(f32).value, 1.0f);
  auto f64 = readInPieces(getFloat64BE, {bytesOf({0x3f, 0xf0, 0, 0, 0, 0, 0, 0})});
  EXPECT_EQ(std::get<0>(f64).value, 1.0);
  // A NaN compares unequal even to itself, so its bits are compared. The low payload bit shows
  // that the pattern passes through unchanged.
  auto nan = readInPieces(getFloat32BE, {bytesOf({0x7f, 0xc0, 0x00, 0x01})});
  float f = std::get<0>(nan).value;
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  EXPECT_EQ(bits, 0x7fc00001u);
  auto negZero = readInPieces(getFloat64BE, {bytesOf({0x80, 0, 0, 0, 0, 0, 0, 0})});
  // -0.0 == 0.0 holds, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(std::get<0>(negZero).value));
}

TEST(ByteReaders, AReadStraddlingChunksJoinsItsPiecesOnce) {
  // getUInt32BE started on 3 bytes, resumed with 10: the 3 held bytes and the first new one.
  auto r = readInPieces(getUInt32BE, {bytesOf({1, 2, 3}), bytesOf({4, 5, 6, 7, 8, 9, 10, 11, 12, 13})});
  auto& fin = std::get<0>(r);
  EXPECT_EQ(fin.value, 0x01020304u);
  EXPECT_EQ(hex(fin.remaining), "05060708090a0b0c0d");

  // One byte at a time: the first leaves 7 lacking, the seventh leaves 1, and the eighth completes
  // the join.
  std::vector<Bytes> ones;
  for (int i = 0; i < 8; ++i) ones.push_back(bytesOf({i}));
  auto r64 = readInPieces(getUInt64BE, ones);
  EXPECT_EQ(std::get<0>(r64).value, 0x0001020304050607ull);
  EXPECT_TRUE(std::get<0>(r64).remaining.empty());

  // Held and lacking go 2 and 3, then 4 and 1; the last piece gives one byte and keeps three.
  auto rb = readInPieces(getBytes(5), {bytesOf({1, 2}), bytesOf({3, 4}), bytesOf({5, 6, 7, 8})});
  EXPECT_EQ(hex(std::get<0>(rb).value), "0102030405");
  EXPECT_EQ(hex(std::get<0>(rb).remaining), "060708");
}

TEST(ByteReaders, ZeroAndNegativeLengths) {
  auto zero = startRead(getBytes(0), bytesOf({1, 2}));
  EXPECT_TRUE(std::get<0>(zero).value.empty());
  EXPECT_EQ(hex(std::get<0>(zero).remaining), "0102");
  // The sign is tested before the need is cast to unsigned; cast first, -1 would become a huge
  // length and the read would ask for more instead of failing.
  auto neg = startRead(getBytes(-1), bytesOf({1, 2}));
  EXPECT_EQ(std::get<2>(neg).message,
            "Failed reading: getBytes: negative length requested\nEmpty call stack\n");
  EXPECT_EQ(hex(std::get<2>(neg).remaining), "0102");
}

TEST(LiftCerealGet, ReadsAcrossChunksCountingOnlyTheLastOne) {
  struct Case {
    std::string name;
    std::vector<Bytes> chunks;
    // Counts the chunks answered with Partial, empty ones included. In "empties between" the first
    // five chunks leave the read waiting and the sixth supplies the one byte it lacks.
    int partials;
    std::int64_t lastConsumed;
    std::string leftover;
  };
  std::vector<Case> cases = {
      {"one chunk", {bytesOf({1, 2, 3, 4, 5})}, 0, 4, "05"},
      {"1,1,1,3", {bytesOf({1}), bytesOf({2}), bytesOf({3}), bytesOf({4, 5, 6})}, 3, 1, "0506"},
      {"3 then 10", {bytesOf({1, 2, 3}), bytesOf({4, 5, 6, 7, 8, 9, 10, 11, 12, 13})}, 1, 1,
       "05060708090a0b0c0d"},
      {"empty first", {Bytes(), bytesOf({1, 2, 3, 4})}, 1, 4, ""},
      {"empties between", {bytesOf({1, 2}), Bytes(), Bytes(), bytesOf({3}), Bytes(), bytesOf({4, 9})}, 5, 1,
       "09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = feedChunks(liftCerealGet(getUInt32BE), c.chunks);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(*out.value, 0x01020304u);
    EXPECT_EQ(out.partials, c.partials);
    EXPECT_EQ(out.lastConsumed, c.lastConsumed);
    EXPECT_EQ(hex(out.leftover), c.leftover);
  }
}

TEST(LiftCerealGet, FailuresAndReadsOfNoBytes) {
  auto neg = feedChunks(liftCerealGet(getBytes(-3)), {bytesOf({1, 2})});
  EXPECT_EQ(neg.message, kNegativeLengthMessage);
  // The length is refused before the position moves, so the whole chunk is left over.
  EXPECT_EQ(neg.lastConsumed, 0);
  EXPECT_EQ(hex(neg.leftover), "0102");
  // An empty string can be the last item of an input: its read finishes on an empty chunk.
  auto zero = feedChunks(liftCerealGet(getBytes(0)), {Bytes()});
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero.value->empty());
  // A 2-byte read on a 2-byte chunk leaves an empty rest; a further read there waits.
  auto two = bindGetT(liftCerealGet(getUInt16BE), [](std::uint16_t) { return liftCerealGet(getUInt8); });
  auto r = runParser(two, bytesOf({1, 2}));
  EXPECT_EQ(r.index(), 1u);
}

TEST(LiftCerealGet, LongReadsOverManySmallChunksKeepTheBytes) {
  std::vector<std::uint8_t> data(100000);
  // As 7 is odd, the values run through all 256 bytes before repeating, so a lost or swapped
  // neighbouring piece changes the result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Bytes all = Bytes::copy(data.data(), data.size());
  std::vector<Bytes> chunks;
  for (std::size_t i = 0; i < all.size(); i += 3) chunks.push_back(all.slice(i, 3));
  // 99999 is 33333 times 3, so the read ends exactly on a chunk border and one byte of the input
  // stays over.
  auto out = feedChunks(liftCerealGet(getBytes(99999)), chunks);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(*out.value == all.take(99999));
  EXPECT_EQ(hex(out.leftover), hex(all.drop(99999)));
}

TEST(BreakByte, LooksAheadWithoutLosingBytes) {
  auto present = feedChunks(liftCerealGet(getBreakByte), {bytesOf({0xff, 0x01})});
  // The outer optional is the parser's result, the inner one says whether the break byte was
  // there.
  EXPECT_TRUE(present.value->has_value());
  EXPECT_EQ(hex(present.leftover), "01");
  // The empty chunk makes the look-ahead wait. Then 0x00 settles it as absent without being used,
  // and the 0xff behind it plays no part.
  auto absent = feedChunks(liftCerealGet(getBreakByte), {Bytes(), bytesOf({0x00, 0xff})});
  EXPECT_FALSE(absent.value->has_value());
  EXPECT_EQ(absent.lastConsumed, 0);
  EXPECT_EQ(hex(absent.leftover), "00ff");
}

TEST(TakeBytesFold, HandsOnePiecePerChunkInOrder) {
  // The step owns copies of the state and the piece, so running it leaves the state held by the
  // parser unchanged.
  auto fold = [](std::vector<std::string> s, const Bytes& piece) {
    return [s = std::move(s), piece]() mutable {
      s.push_back(hex(piece));
      return s;
    };
  };
  struct Case {
    std::string name;
    std::int64_t count;
    std::vector<Bytes> chunks;
    std::vector<std::string> pieces;
    std::string leftover;
  };
  // The fold also runs on empty pieces: once for a count of zero, and once for an empty chunk
  // while bytes are owed. In "three chunks" the count owed goes 5, 3, 2, and the last chunk gives
  // two of its three bytes.
  std::vector<Case> cases = {
      {"zero", 0, {bytesOf({1, 2})}, {""}, "0102"},
      {"zero on an empty chunk", 0, {Bytes()}, {""}, ""},
      {"ends with a chunk", 3, {bytesOf({1, 2, 3})}, {"010203"}, ""},
      {"three chunks", 5, {bytesOf({1, 2}), bytesOf({3}), bytesOf({4, 5, 6})}, {"0102", "03", "0405"}, "06"},
      {"empty chunk while owed", 2, {bytesOf({1}), Bytes(), bytesOf({2, 3})}, {"01", "", "02"}, "03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = feedChunks(takeBytesFold(fold, c.count, std::vector<std::string>{}), c.chunks);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(*out.value, c.pieces);
    EXPECT_EQ(hex(out.leftover), c.leftover);
  }
  // A negative length read off the input is refused rather than read as empty.
  auto neg = feedChunks(takeBytesFold(fold, -1, std::vector<std::string>{}), {bytesOf({1})});
  EXPECT_EQ(neg.message, kNegativeLengthMessage);
}

TEST(TakeBytesFold, AnySplitGivesTheSameBytes) {
  Bytes input = bytesOf({1, 2, 3, 4, 5, 6, 7});
  // Concatenation hides where the pieces were cut, so one expected string fits each split.
  auto join = [](std::string s, const Bytes& piece) { return [s, piece] { return s + hex(piece); }; };
  testing::forEverySplit(takeBytesFold(join, 5, std::string()), input, [](const auto& out, const std::string& split) {
    SCOPED_TRACE(split);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out.value, "0102030405");
    EXPECT_EQ(hex(out.leftover), "0607");
  });
}

}  // namespace
}  // namespace zarn::codec
