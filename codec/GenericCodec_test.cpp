#include "codec/GenericCodec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/GenericCodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::decoder;
using testing::encodeChunks;
using testing::encodeHex;
using testing::fromHex;
using testing::hex;

// Encodes, checks the bytes, and decodes them back under every split.
template <class T>
void roundTrip(const T& value, const std::string& bytes) {
  SCOPED_TRACE(bytes);
  EXPECT_EQ(encodeHex(value), bytes);
  testing::forEverySplit(decoder<T>(), fromHex(bytes + "ee"), [&](const auto& out, const std::string& split) {
    SCOPED_TRACE(split);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_TRUE(*out.value == value);
    EXPECT_EQ(hex(out.leftover), "ee");
  });
}

TEST(GenericCodec, WireFormsOfOneAndSeveralConstructors) {
  roundTrip(ABC{Empty{}}, "c680");
  roundTrip(ABC{One{Num{5}}}, "c705");
  roundTrip(ABC{Two{Num{1}, Num{2}}}, "c8820102");
  roundTrip(Two{Num{1}, Num{2}}, "820102");
  roundTrip(Three{Num{1}, Num{2}, Num{3}}, "83010203");
  roundTrip(One{Num{5}}, "05");
  roundTrip(Empty{}, "80");
  // Five constructors grouped as (two) against (three): tags 6 to 10, one per value.
  roundTrip(Five{Empty{}}, "c680");
  roundTrip(Five{One{Num{1}}}, "c701");
  roundTrip(Five{Two{Num{1}, Num{2}}}, "c8820102");
  roundTrip(Five{Three{Num{1}, Num{2}, Num{3}}}, "c983010203");
  roundTrip(Five{Num{4}}, "ca04");
}

TEST(GenericCodec, AlwaysTaggedTypesCarryExactlyOneTag) {
  roundTrip(Planish{Num{1}, Num{2}}, "d90320820102");
  roundTrip(PlanishEmpty{}, "d9032080");
  roundTrip(AlwaysWrap{Empty{}}, "c680");
  roundTrip(AlwaysWrap{One{Num{7}}}, "c707");
  roundTrip(AlwaysWrap{Two{Num{1}, Num{2}}}, "c8820102");
}

TEST(GenericCodec, HeadersAreChunksOfTheirOwnBeforeTheFields) {
  EXPECT_EQ(encodeChunks(ABC{Two{Num{1}, Num{2}}}), (std::vector<std::string>{"c8", "82", "01", "02"}));
  EXPECT_EQ(encodeChunks(Planish{Num{1}, Num{2}}), (std::vector<std::string>{"d90320", "82", "01", "02"}));
}

TEST(GenericCodec, NestedAndRecursiveValues) {
  roundTrip(Tree{Leaf{}}, "c680");
  roundTrip(Tree{Num{3}}, "c803");
  roundTrip(Tree{Node{{Tree{Leaf{}}, Tree{Node{{Tree{Num{1}}}}}}}}, "c79fc680c79fc801ffff");
}

TEST(GenericCodec, DecodingFailures) {
  struct Case {
    std::string name;
    std::function<testing::FeedOutcome<bool>(const std::vector<Bytes>&)> run;
    std::string input;
    std::string message;
  };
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
      {"an always-tagged type accepts only its tag", as(decoder<Planish>()), "c6820102",
       "Invalid constructor tag 6 for a type of 1 constructor"},
      {"plans start with a tag", as(decoder<Planish>()), "820102", "Invalid CBOR major type (expected 6, got 4)"},
      {"absent tag argument", as(decoder<ABC>()), "df", "Invalid absent auxiliary value for 'tag' major mode"},
      {"a field fails", as(decoder<ABC>()), "c8820140", "Invalid CBOR major type (expected 0, got 2)"},
  };
  for (const auto& c : cases) {
    Bytes input = fromHex(c.input);
    for (const auto& chunks : testing::everySplit(input)) {
      SCOPED_TRACE(c.name + " " + testing::describeSplit(chunks));
      auto out = c.run(chunks);
      EXPECT_FALSE(out.ok());
      EXPECT_EQ(out.message, c.message);
    }
  }
}

TEST(GenericCodec, DeepRecursionEndsInAnError) {
  // Node [Node [ ... ]] nested far past the limit, in one chunk.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "c781";
  auto out = testing::feedChunks(decoder<Tree>(), {fromHex(deep + "c680")});
  EXPECT_EQ(out.message, kNestingTooDeepMessage);
}

}  // namespace
}  // namespace zarn::codec

namespace zarn::codec {
namespace {

TEST(TaggedValues, WireFormAndRoundTrip) {
  roundTrip(Tagged<Num>{800, Num{5}}, "d9032005");
  roundTrip(Tagged<Num>{24, Num{1}}, "d81801");
  roundTrip(Tagged<Num>{0, Num{0}}, "c000");
  roundTrip(Tagged<ABC>{6, ABC{One{Num{2}}}}, "c6c702");
  auto wrong = testing::feedChunks(decoder<Tagged<Num>>(), {fromHex("07")});
  EXPECT_EQ(wrong.message, "Invalid CBOR major type (expected 6, got 0)");
}

TEST(TaggedValues, VisitorOrderBuildAndBind) {
  std::vector<std::string> log;
  auto value = SimpleHylo<Num, Box>{[&log](Num n) -> Step<Box> {
    return [&log, n] {
      log.push_back("value " + std::to_string(n.v));
      return Box();
    };
  }};
  Tagged_Hylo<Num, int> v{[&log](std::int64_t n) -> Step<Box> {
                             return [&log, n] {
                               log.push_back("begin " + std::to_string(n));
                               return Box();
                             };
                           },
                           [&log, value](Box) {
                             return FreeHylo<DefaultHyloOf<Num>, int>{Lazy<SimpleHylo<Num, Box>>::ready(value),
                                                                      [&log](Box) -> Step<int> {
                                                                        return [&log] {
                                                                          log.push_back("end");
                                                                          return 1;
                                                                        };
                                                                      }};
                           }};
  auto bound = HasHylo<Tagged<Num>>::bind(v, [&log](int r) -> Step<int> {
    return [&log, r] {
      log.push_back("then");
      return r + 1;
    };
  });
  EXPECT_EQ(performHylo(bound, Tagged<Num>{800, Num{3}}), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"begin 800", "value 3", "end", "then"}));
  // Decoding drives the same visitor in the same order.
  log.clear();
  auto out = testing::feedChunks(decodeIncremental<Tagged<Num>>(bound), {fromHex("d903"), fromHex("2003")});
  EXPECT_EQ(*out.value, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"begin 800", "value 3", "end", "then"}));
  for (std::int64_t n : {-7, 0, 800}) {
    Tagged<Num> x{n, Num{4}};
    EXPECT_EQ(performHylo(buildHylo<Tagged<Num>>(), x), x);
  }
}

TEST(HashingConsumer, DigestsEveryChunkHandedOn) {
  std::vector<std::string> passed;
  ChunkConsumer c = [&passed](Bytes b) -> Step<Unit> {
    return [&passed, b] {
      passed.push_back(hex(b));
      return Unit{};
    };
  };
  HashingConsumer h = hashingConsumer(c)();
  for (const char* part : {"0102", "", "0304"}) h.consume(fromHex(part))();
  Sha256 ref;
  ref.update(fromHex("01020304"));
  EXPECT_EQ(h.finish(), ref.finish());
  EXPECT_EQ(passed, (std::vector<std::string>{"0102", "", "0304"}));
  HashingConsumer none = hashingConsumer(c)();
  Sha256 empty;
  EXPECT_EQ(none.finish(), empty.finish());
  // An encoder writing through it: the digest of the value's encoding.
  HashingConsumer enc = hashingConsumer(c)();
  performHylo(encodeIncremental<Planish>(enc.consume), Planish{Num{1}, Num{2}});
  Sha256 planRef;
  planRef.update(fromHex("d90320820102"));
  EXPECT_EQ(enc.finish(), planRef.finish());
}

}  // namespace
}  // namespace zarn::codec
