/*
 * Pins the wire format of the generic codec from both sides: the bytes and chunk boundaries that
 * encoding yields, and the exact messages with which decoding refuses malformed input. Valid
 * values go through a round trip that also decodes them in pieces, and bad inputs run from a table
 * under every split, so a result may not depend on where a chunk ends. The last test drives one
 * field decoder by hand to check when its continuation runs.
 */
#include "codec/GenericCodec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/GenericCodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::decoder;
using testing::encodeHexChunks;
using testing::fromHex;
using testing::hex;
using testing::roundTrip;

TEST(GenericCodec, WireFormsOfOneAndSeveralConstructors) {
  roundTrip(ABC{Empty{}}, "c680");
  roundTrip(ABC{One{Num{5}}}, "c705");
  roundTrip(ABC{Two{Num{1}, Num{2}}}, "c8820102");
  roundTrip(Two{Num{1}, Num{2}}, "820102");
  roundTrip(Three{Num{1}, Num{2}, Num{3}}, "83010203");
  // A single field is written bare, without an array around it, whereas a record with no fields
  // still writes the empty array 80.
  roundTrip(One{Num{5}}, "05");
  roundTrip(Empty{}, "80");
  // Five constructors grouped as (two) against (three): tags 6 to 10, one per value.
  roundTrip(Five{Empty{}}, "c680");
  roundTrip(Five{One{Num{1}}}, "c701");
  roundTrip(Five{Two{Num{1}, Num{2}}}, "c8820102");
  roundTrip(Five{Three{Num{1}, Num{2}, Num{3}}}, "c983010203");
  // The tag is 6 plus the position of the alternative: Num is at index 4, so its tag is 10,
  // written ca.
  roundTrip(Five{Num{4}}, "ca04");
}

TEST(GenericCodec, HeadersAreChunksOfTheirOwnBeforeTheFields) {
  // The tag, the array header and each field arrive as separate chunks, so a change that merges
  // them fails here even though the joined bytes stay equal.
  EXPECT_EQ(encodeHexChunks(ABC{Two{Num{1}, Num{2}}}), (std::vector<std::string>{"c8", "82", "01", "02"}));
  EXPECT_EQ(encodeHexChunks(Planish{Num{1}, Num{2}}), (std::vector<std::string>{"d90320", "82", "01", "02"}));
}

TEST(GenericCodec, DecodingFailures) {
  struct Case {
    std::string name;
    std::function<testing::FeedOutcome<bool>(const std::vector<Bytes>&)> run;
    std::string input;
    std::string message;
  };
  // Reduces outcomes of different value types to one of bool, so that parsers for Two, ABC and the
  // others fit in one table.
  auto as = [](auto parser) {
    return [parser](const std::vector<Bytes>& chunks) {
      auto out = testing::feedChunks(parser, chunks);
      testing::FeedOutcome<bool> r;
      if (out.ok()) r.value = true;
      r.message = out.message;
      r.leftover = out.leftover;
      return r;
    };
  };
  // Arguments are read as signed 64-bit numbers: eight ff bytes give -1, and 80 with seven zero
  // bytes gives the lowest value, from which subtracting a tag base would overflow. ABC takes tags
  // 6 to 8, so 5 and 9 are the nearest misses.
  std::vector<Case> cases = {
      {"a leading tag is not skipped", as(decoder<Two>()), "c6820102",
       "Invalid CBOR major type (expected 4, got 6)"},
      {"a one-element array is not unwrapped", as(decoder<One>()), "8105",
       "Invalid CBOR major type (expected 0, got 4)"},
      {"indefinite field array", as(decoder<Empty>()), "9fff",
       "Expected definite-length array, got indefinite-length instead"},
      {"too many fields", as(decoder<Two>()), "83010203", "Expected array of size 2, got 3"},
      {"too few fields", as(decoder<Empty>()), "81", "Expected array of size 0, got 1"},
      {"negative length", as(decoder<Two>()), "9bffffffffffffffff", "Expected array of size 2, got -1"},
      {"tag below the range", as(decoder<ABC>()), "c580", "Invalid constructor tag 5 for a type of 3 constructors"},
      {"tag above the range", as(decoder<ABC>()), "c980", "Invalid constructor tag 9 for a type of 3 constructors"},
      {"negative tag", as(decoder<ABC>()), "dbffffffffffffffff80",
       "Invalid constructor tag -1 for a type of 3 constructors"},
      {"tag at the bottom of the signed range", as(decoder<ABC>()), "db800000000000000080",
       "Invalid constructor tag -9223372036854775808 for a type of 3 constructors"},
      {"an always-tagged type accepts only its tag", as(decoder<Planish>()), "c6820102",
       "Invalid constructor tag 6 for a type of 1 constructor"},
      {"plans start with a tag", as(decoder<Planish>()), "820102", "Invalid CBOR major type (expected 6, got 4)"},
      {"absent tag argument", as(decoder<ABC>()), "df", "Invalid absent auxiliary value for 'tag' major mode"},
      {"a field fails", as(decoder<ABC>()), "c8820140", "Invalid CBOR major type (expected 0, got 2)"},
  };
  for (const auto& c : cases) {
    Bytes input = fromHex(c.input);
    // A failure must give the same message whether the bad item lies in one chunk or is resumed
    // across several.
    for (const auto& chunks : testing::everySplit(input)) {
      SCOPED_TRACE(c.name + " " + testing::describeSplit(chunks));
      auto out = c.run(chunks);
      EXPECT_FALSE(out.ok());
      EXPECT_EQ(out.message, c.message);
    }
  }
}

TEST(GetDefaultField, TheContinuationRunsAfterTheItemAndNeverAfterAFailure) {
  std::vector<std::string> log;
  SimpleHylo<Num, int> item{[&log](Num n) -> Step<int> {
    return [&log, n] {
      log.push_back("item " + std::to_string(n.v));
      return static_cast<int>(n.v);
    };
  }};
  auto field = getDefaultField<Num>(item, [&log](int v) -> Step<int> {
    return [&log, v] {
      log.push_back("continuation");
      return v + 1;
    };
  });
  // The item ends exactly at a chunk boundary: no further chunk is asked for.
  auto out = testing::feedChunks(field, {fromHex("19"), fromHex("0100"), fromHex("07")});
  // 19 announces a two-byte argument, so the first chunk ends in the one Partial; 0100 completes
  // the number 256, and the continuation adds 1.
  EXPECT_EQ(*out.value, 257);
  EXPECT_EQ(out.partials, 1);
  EXPECT_EQ(hex(out.leftover), "07");
  EXPECT_EQ(log, (std::vector<std::string>{"item 256", "continuation"}));
  log.clear();
  auto bad = testing::feedChunks(field, {fromHex("40")});
  EXPECT_EQ(bad.message, "Invalid CBOR major type (expected 0, got 2)");
  // 40 is a byte string header, so the leaf fails before it has a number, and neither the item's
  // step nor the continuation may run.
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace zarn::codec
