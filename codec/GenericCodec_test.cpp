#include "codec/GenericCodec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "codec/CborItems.hpp"
#include "codec/GetTTesting.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/Tagged.hpp"

namespace zarn::codec {
namespace {

// A small unsigned number, the leaf of the test types; encoded as CBOR major type 0.
struct Num {
  std::int64_t v = 0;
  friend bool operator==(const Num&, const Num&) = default;
};

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct One {
  Num x;
  friend bool operator==(const One&, const One&) = default;
};
struct Two {
  Num a, b;
  friend bool operator==(const Two&, const Two&) = default;
};
struct Three {
  Num a, b, c;
  friend bool operator==(const Three&, const Three&) = default;
};
// ORDER: alternative order fixes the tags.
using ABC = std::variant<Empty, One, Two>;
using Five = std::variant<Empty, One, Two, Three, Num>;

// Always tagged, with tag 800 for its one constructor, as plans are.
struct Planish {
  Num a, b;
  friend bool operator==(const Planish&, const Planish&) = default;
};
struct PlanishEmpty {
  friend bool operator==(const PlanishEmpty&, const PlanishEmpty&) = default;
};
// Always tagged with several constructors.
using AlwaysABC = std::variant<Empty, One, Two>;
struct AlwaysWrap {
  AlwaysABC v;
  friend bool operator==(const AlwaysWrap&, const AlwaysWrap&) = default;
};

// A recursive type: Leaf | Node [children] | Pair num tree-list.
struct Tree;
struct Leaf {
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Node {
  std::vector<Tree> children;
  friend bool operator==(const Node&, const Node&) = default;
};
struct Tree {
  std::variant<Leaf, Node, Num> v;
  friend bool operator==(const Tree&, const Tree&) = default;
};

struct PlanTags {
  static constexpr std::int64_t tagOffsetEncode(std::int64_t) { return 800; }
  static constexpr std::int64_t tagOffsetDecode(std::int64_t) { return 0; }
  static constexpr bool alwaysTagged() { return true; }
};

}  // namespace

template <>
struct HasHylo<Num> : SimpleHasHylo<Num> {};
template <>
struct Incremental<Num> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return bindGetT(expectHeader(0), [cb = v.callback](std::optional<std::int64_t> n) {
      return liftGetT(cb(Num{n.value_or(0)}));
    });
  }
  static SimpleHylo<Num, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](Num n) { return c(renderCborHeader(0, n.v)); }};
  }
};

template <>
struct Generic<Empty> : Record<Empty> {};
template <>
struct Generic<One> : Record<One, &One::x> {};
template <>
struct Generic<Two> : Record<Two, &Two::a, &Two::b> {};
template <>
struct Generic<Three> : Record<Three, &Three::a, &Three::b, &Three::c> {};
template <>
struct Generic<ABC> : Variant<ABC> {};
template <>
struct Generic<Five> : Variant<Five> {};
template <>
struct Generic<Planish> : Record<Planish, &Planish::a, &Planish::b> {};
template <>
struct Generic<PlanishEmpty> : Record<PlanishEmpty> {};
template <>
struct Generic<AlwaysWrap> : WrappedVariant<AlwaysWrap, &AlwaysWrap::v> {};
template <>
struct Generic<Leaf> : Record<Leaf> {};
template <>
struct Generic<Node> : Record<Node, &Node::children> {};
template <>
struct Generic<Tree> : WrappedVariant<Tree, &Tree::v> {};

// Lists of trees as definite arrays (test-local instance).
template <>
struct Incremental<std::vector<Tree>> : IncrementalDefaults {
  template <class V>
  static GetT<typename V::Result> decodeIncremental(const V& v) {
    return bindGetT(expectHeader(4), [v](std::optional<std::int64_t> count) {
      return bindGetT(liftGetT(v.begin), [v, count](Box s) {
        auto items = getCborItems(count, std::move(s), [element = v.element](Box st) {
          return getDefaultField<Tree>(element(std::move(st)));
        });
        return bindGetT(std::move(items), [end = v.end](Box st) { return liftGetT(end(std::move(st))); });
      });
    });
  }
  static DefaultHylo<std::vector<Tree>, Unit> encodeIncremental(const ChunkConsumer& c) {
    // Only used on values, whose length the begin step does not get: written indefinite.
    auto layer = Lazy<DefaultHylo<Tree, Box>>::deferred([c] {
      return HasHylo<Tree>::bind(zarn::codec::encodeIncremental<Tree>(c), [](Unit) { return pure(Box()); });
    });
    return {[c] {
              c(renderCborHeader(4, std::nullopt))();
              return Box();
            },
            [layer](Box s) {
              return ElementLayer<Tree>{layer, [s](Box) { return pure(s); }};
            },
            [c](Box) { return c(Bytes::copy("\xff", 1)); }};
  }
};

template <>
struct Incremental<Empty> : GenericIncremental<Empty> {};
template <>
struct Incremental<One> : GenericIncremental<One> {};
template <>
struct Incremental<Two> : GenericIncremental<Two> {};
template <>
struct Incremental<Three> : GenericIncremental<Three> {};
template <>
struct Incremental<ABC> : GenericIncremental<ABC> {};
template <>
struct Incremental<Five> : GenericIncremental<Five> {};
template <>
struct Incremental<Planish> : GenericIncremental<Planish, PlanTags> {};
template <>
struct Incremental<PlanishEmpty> : GenericIncremental<PlanishEmpty, PlanTags> {};
struct AlwaysTags : IncrementalDefaults {
  static constexpr bool alwaysTagged() { return true; }
};
template <>
struct Incremental<AlwaysWrap> : GenericIncremental<AlwaysWrap, AlwaysTags> {};
template <>
struct Incremental<Tree> : GenericIncremental<Tree> {};

namespace {

using testing::bytesOf;
using testing::hex;

template <class T>
std::vector<std::string> encodeChunks(const T& value) {
  std::vector<std::string> chunks;
  ChunkConsumer c = [&chunks](Bytes b) -> Step<Unit> {
    return [&chunks, b] {
      chunks.push_back(hex(b));
      return Unit{};
    };
  };
  performHylo(encodeIncremental<T>(c), value);
  return chunks;
}

template <class T>
std::string encodeHex(const T& value) {
  std::string s;
  for (const auto& c : encodeChunks(value)) s += c;
  return s;
}

template <class T>
auto decoder() {
  return decodeIncremental<T>(buildHylo<T>());
}

Bytes fromHex(const std::string& h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return Bytes::adopt(std::move(v));
}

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
