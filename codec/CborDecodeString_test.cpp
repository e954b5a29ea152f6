// Byte and text string decoders: strict and lazy, definite and indefinite forms, UTF-8 checks,
// the failures with their texts and consumed counts, over every split of the input.
#include "codec/CborDecodeString.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::auxMsg;
using testing::checkTable;
using testing::intMajorMsg;
using testing::majorMsg;
using testing::fails;
using testing::feedChunks;
using testing::hex;
using testing::fromHex;
using testing::needsMore;
using testing::yields;

std::string badUtf8(int at) { return "Invalid UTF-8 in CBOR text string at byte " + std::to_string(at); }
const std::string kNegative = kNegativeLengthMessage;
const std::string kIndefinite = kIndefiniteAsSingleChunkMessage;

using testing::renderBytes;
using testing::renderShort;

TEST(CborDecodeText, DefiniteTexts) {
  checkTable([] { return getCborText(renderBytes); },
             {
                 yields("63 61 62 63", "616263", 4),
                 yields("78 03 61 62 63", "616263", 5),  // longer header than needed
                 yields("60", "", 1),
                 yields("60 01", "", 1),
                 yields("62 c3 a9", "c3a9", 3),
                 yields("64 f0 9f 98 80 ff", "f09f9880", 5),
                 fails("7f 61 61 ff", kIndefinite, 1),
                 fails("43 01 02 03", majorMsg(3, 2), 1),
                 fails("7b 80 00 00 00 00 00 00 00 61", kNegative, 9),
                 fails("7b ff ff ff ff ff ff ff ff", kNegative, 9),
                 fails("7c", auxMsg(28), 1),
                 needsMore("65 01 02"),
                 needsMore("7a 00 00"),
             });
}

// Ill-formed UTF-8 is found while decoding; the failure comes after the whole item.
TEST(CborDecodeText, IllFormedUtf8IsADecodeError) {
  checkTable([] { return getCborText(renderBytes); },
             {
                 fails("62 c3 28", badUtf8(0), 3),        // bad continuation
                 fails("61 ff", badUtf8(0), 2),           // never a UTF-8 byte
                 fails("61 80", badUtf8(0), 2),           // lone continuation
                 fails("62 61 c3 00", badUtf8(1), 3),     // cut off at the end
                 fails("63 e0 80 80", badUtf8(0), 4),     // overlong
                 fails("62 c1 bf", badUtf8(0), 3),        // overlong two-byte form
                 fails("64 61 ed a0 80", badUtf8(1), 5),  // surrogate
                 fails("64 f4 90 80 80", badUtf8(0), 5),  // above U+10FFFF
                 fails("6a 61 62 63 64 65 66 67 68 69 fe", badUtf8(9), 11),
             });
}

TEST(CborDecodeByteString, StrictAndShort) {
  std::vector<testing::DecodeCase> table = {
      yields("40 01", "", 1),
      yields("43 61 62 63", "616263", 4),
      yields("58 03 61 62 63", "616263", 5),
      yields("44 61 62 63 64 ff", "61626364", 5),
      yields("59 00 02 61 62", "6162", 5),
      fails("5f 41 61 ff", kIndefinite, 1),
      fails("60", majorMsg(2, 3), 1),
      fails("9c", majorMsg(2, 4), 1),
      fails("5e", auxMsg(30), 1),
      fails("5b 80 00 00 00 00 00 00 00 00", kNegative, 9),
      // Past the strict bound a length is refused at once; at the bound the payload is awaited.
      fails("5b 7f ff ff ff ff ff ff ff 01 02", stringTooLongMessage(0x7fffffffffffffff), 9),
      needsMore("5a 04 00 00 00 01 02"),
      needsMore("44 61"),
  };
  checkTable([] { return getCborStrictByteString(renderBytes); }, table);
  checkTable([] { return getCborByteString(renderShort); }, table);
}

TEST(CborDecodeByteString, PayloadSharesTheChunkOrIsJoinedOnce) {
  Bytes chunk = fromHex("43 61 62 63 09");
  auto same = [](Bytes b) { return [b] { return b; }; };
  auto one = feedChunks(getCborStrictByteString(same), {chunk});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value->data(), chunk.data() + 1);  // a slice of the chunk, not a copy
  EXPECT_EQ(hex(one.leftover), "09");

  // Spread over chunks, with an empty one between: Partial until the last, which counts only
  // the bytes it gave.
  int calls = 0;
  auto counted = [&](Bytes b) { return [&calls, b] { ++calls; return hex(b); }; };
  auto split = feedChunks(getCborStrictByteString(counted),
                          {fromHex("45 01"), Bytes(), fromHex("02 03"), fromHex("04 05 06")});
  EXPECT_EQ(split.partials, 3);
  EXPECT_EQ(split.lastConsumed, 2);
  EXPECT_EQ(*split.value, "0102030405");
  EXPECT_EQ(hex(split.leftover), "06");
  EXPECT_EQ(calls, 1);

  calls = 0;
  feedChunks(getCborStrictByteString(counted), {fromHex("45 01 02")});
  feedChunks(getCborStrictByteString(counted), {fromHex("5f 41 61 ff")});
  EXPECT_EQ(calls, 0);  // never for an item that is incomplete or fails
}

// A lazy-string visitor that renders begin's length, the payload bytes joined and end; and one
// that logs every callback, piece by piece, into a shared list.
struct Joined {
  std::string log;
};
auto joinedBegin = [](std::optional<std::int64_t> n) {
  return [n] { return Joined{"begin(" + (n ? std::to_string(*n) : std::string()) + ")|"}; };
};
auto joinedChunk = [](Joined s, Bytes piece) {
  return [s, piece] { return Joined{s.log + hex(piece)}; };
};
auto joinedEnd = [](Joined s) { return [s] { return s.log + "|end"; }; };

TEST(CborDecodeLazyByteString, BothForms) {
  checkTable([] { return getCborLazyByteString(joinedBegin, joinedChunk, joinedEnd); },
             {
                 yields("43 61 62 63 01", "begin(3)|616263|end", 4),
                 yields("45 01 02 03 04 05", "begin(5)|0102030405|end", 6),
                 yields("40", "begin(0)||end", 1),
                 yields("58 02 61 62", "begin(2)|6162|end", 4),
                 yields("5f ff", "begin()||end", 2),
                 yields("5f 41 61 40 42 62 63 ff 00", "begin()|616263|end", 8),
                 yields("5f 58 01 61 ff", "begin()|61|end", 5),
                 fails("5f 5f 41 61 ff ff", kIndefiniteChunkMessage, 2),
                 fails("5f c6 41 61 ff", majorMsg(2, 6), 2),
                 fails("5f 61 61 ff", majorMsg(2, 3), 2),
                 fails("82 01 02", majorMsg(2, 4), 1),
                 fails("5c", auxMsg(28), 1),
                 fails("5f 41 61 5d", auxMsg(29), 4),
                 // A negative length (2^63 and above) is an error, not an empty string.
                 fails("5b ff ff ff ff ff ff ff ff 01", kNegative, 9),
                 fails("5f 5b 80 00 00 00 00 00 00 00 ff", kNegative, 10),
                 needsMore("5f 41 61"),
                 needsMore("45 01 02"),
                 needsMore("5f"),
             });
}

TEST(CborDecodeLazyText, BothFormsAndUtf8) {
  checkTable([] { return getCborLazyText(joinedBegin, joinedChunk, joinedEnd); },
             {
                 yields("7f 62 68 69 ff", "begin()|6869|end", 5),
                 yields("63 61 c3 a9", "begin(3)|61c3a9|end", 4),
                 yields("60 00", "begin(0)||end", 1),
                 yields("7f ff", "begin()||end", 2),
                 // A character divided between the chunks of an indefinite text is well-formed.
                 yields("7f 62 61 c3 61 a9 ff", "begin()|61c3a9|end", 7),
                 fails("7f 41 61 ff", majorMsg(3, 2), 2),
                 fails("7f 7f 61 61 ff ff", kIndefiniteChunkMessage, 2),
                 fails("7b 80 00 00 00 00 00 00 00", kNegative, 9),
                 // Ill-formed UTF-8 fails at the byte that shows it.
                 fails("62 61 ff", badUtf8(1), 2),
                 fails("62 c3 28", badUtf8(0), 2),
                 fails("63 61 ed a0", badUtf8(1), 3),
                 fails("7f 61 c3 61 28 ff", badUtf8(0), 4),
                 // A text that ends inside a character fails at its end.
                 fails("62 61 c3 01", badUtf8(1), 3),
                 fails("7f 61 c3 ff 01", badUtf8(0), 4),
                 needsMore("7f 61 c3"),
             });
}

struct Events {
  std::vector<std::string> log;
  auto begin() {
    return [this](std::optional<std::int64_t> n) {
      return [this, n] {
        log.push_back("begin(" + (n ? std::to_string(*n) : std::string()) + ")");
        return 0;
      };
    };
  }
  auto chunk() {
    return [this](int s, Bytes piece) {
      return [this, s, piece] {
        log.push_back("[" + hex(piece) + "]");
        return s + 1;
      };
    };
  }
  auto end() {
    return [this](int s) {
      return [this, s] {
        log.push_back("end");
        return s;
      };
    };
  }
  std::string str() const {
    std::string s;
    for (const auto& e : log) s += (s.empty() ? "" : " ") + e;
    return s;
  }
};

// Pieces follow the input chunks exactly: as long as possible within one input chunk and one
// CBOR chunk, an empty piece where a chunk holds none of the payload still due.
TEST(CborDecodeLazyString, PiecesFollowTheInput) {
  struct Row {
    bool text;
    std::vector<std::string> chunks;
    std::string events;
    int partials;
    std::string leftover;
  };
  const std::vector<Row> rows = {
      {false, {"43 61 62 63 01"}, "begin(3) [616263] end", 0, "01"},
      {false, {"45 01 02", "03 04 05"}, "begin(5) [0102] [030405] end", 1, ""},
      {false, {"45", "01 02 03 04 05"}, "begin(5) [] [0102030405] end", 1, ""},
      {false, {"45 01", "", "02 03 04 05 09"}, "begin(5) [01] [] [02030405] end", 2, "09"},
      {false, {"40"}, "begin(0) [] end", 0, ""},
      {false, {"5f ff"}, "begin() end", 0, ""},
      {false, {"5f 41 61 40 42 62 63 ff"}, "begin() [61] [] [6263] end", 0, ""},
      {false, {"5f", "ff"}, "begin() end", 1, ""},
      // Input that ends inside a chunk header, inside a run, and right after a chunk header.
      {false, {"5f 58", "02 61 62 ff"}, "begin() [6162] end", 1, ""},
      {false, {"5f 42 61", "62 41", "63 ff 07"}, "begin() [61] [62] [] [63] end", 2, "07"},
      {false, {"5b ff ff ff ff ff ff ff ff 01"}, "", 0, "01"},
      {true, {"63 61 c3", "a9"}, "begin(3) [61c3] [a9] end", 1, ""},
      {true, {"7f 62 68 69 ff"}, "begin() [6869] end", 0, ""},
      {true, {"62 61 ff"}, "begin(2)", 0, "ff"},
  };
  for (const Row& r : rows) {
    Events ev;
    std::vector<Bytes> chunks;
    for (const auto& c : r.chunks) chunks.push_back(fromHex(c));
    auto out = r.text ? feedChunks(getCborLazyText(ev.begin(), ev.chunk(), ev.end()), chunks)
                      : feedChunks(getCborLazyByteString(ev.begin(), ev.chunk(), ev.end()), chunks);
    std::string where = testing::describeSplit(chunks);
    EXPECT_EQ(ev.str(), r.events) << where;  // end never runs after a failure
    EXPECT_EQ(out.partials, r.partials) << where;
    EXPECT_EQ(hex(out.leftover), hex(fromHex(r.leftover))) << where;
  }
}

TEST(CborDecodeLazyString, ChunksAloneYieldTheLastState) {
  auto count = [](int s, Bytes piece) { return [s, piece] { return s + static_cast<int>(piece.size()); }; };
  auto begin = [](std::optional<std::int64_t>) { return [] { return 0; }; };
  auto bytes = feedChunks(getCborStringChunks<2>(begin, count), {fromHex("5f 42 61 62 41 63 ff 01")});
  EXPECT_EQ(*bytes.value, 3);
  EXPECT_EQ(hex(bytes.leftover), "01");
  auto text = feedChunks(getCborStringChunks<3>(begin, count), {fromHex("62 61 ff")});
  EXPECT_EQ(text.message, badUtf8(1));
}

// A chunk callback that refuses a piece ends the decoding where that piece begins.
TEST(CborDecodeLazyString, RefusedPiecesAreDecodeErrors) {
  auto refuseFF = [](Joined s, Bytes piece) {
    return [s, piece] {
      for (std::uint8_t b : piece)
        if (b == 0xff) throw StepFailure("ff refused");
      return Joined{s.log + hex(piece)};
    };
  };
  auto out = feedChunks(getCborLazyByteString(joinedBegin, refuseFF, joinedEnd), {fromHex("5f 41 61 41 ff ff")});
  EXPECT_EQ(out.message, "ff refused");
  EXPECT_EQ(out.lastConsumed, 4);
  EXPECT_EQ(hex(out.leftover), "ffff");
}

TEST(CborDecodeLazyString, PiecesShareTheInputChunk) {
  Bytes chunk = fromHex("5f 42 61 62 41 63 ff");
  std::vector<const std::uint8_t*> starts;
  auto begin = [](std::optional<std::int64_t>) { return [] { return 0; }; };
  auto chunkCb = [&](int s, Bytes piece) { return [&starts, s, piece] { starts.push_back(piece.data()); return s; }; };
  auto end = [](int s) { return [s] { return s; }; };
  auto out = feedChunks(getCborLazyByteString(begin, chunkCb, end), {chunk});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], chunk.data() + 2);
  EXPECT_EQ(starts[1], chunk.data() + 5);
}

TEST(Utf8Checker, SequencesDividedAnywhere) {
  // Every well-formed text gives the same verdict whatever its division into pieces.
  const std::vector<std::pair<std::string, int>> texts = {
      {"61 c3 a9 e2 82 ac f0 9f 98 80 7a", -1},
      {"61 62 63 64 65 66 67 68 69 6a c3", 10},
      {"e0 a0 80 ed 9f bf ee 80 80 f4 8f bf bf", -1},
      {"61 e0 9f 80", 1},
      {"ed a0 80", 0},
      {"f4 90 80 80", 0},
      {"f5 80 80 80", 0},
      {"c0 80", 0},
  };
  for (const auto& [text, bad] : texts) {
    Bytes b = fromHex(text);
    for (std::size_t cut = 0; cut <= b.size(); ++cut) {
      Utf8Checker c;
      bool ok = c.feed(b.take(cut)) && c.feed(b.drop(cut)) && c.complete();
      EXPECT_EQ(ok, bad < 0) << text << " cut " << cut;
      if (bad >= 0) {
        EXPECT_EQ(c.errorOffset(), bad) << text << " cut " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::codec
