// Map, strict-list and plain-list decoders: the order of the visitor's callbacks, counts and
// forms, the failures with their texts and consumed counts, nesting, over every split of the
// input.
#include "codec/CborDecodeContainer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/CborDecodeNumber.hpp"
#include "codec/CborDecodeTesting.hpp"

namespace zarn::codec {
namespace {

using testing::checkTable;
using testing::fails;
using testing::feedChunks;
using testing::hexBytes;
using testing::needsMore;
using testing::yields;

std::string major(int expected, int got) {
  return "Invalid CBOR major type (expected " + std::to_string(expected) + ", got " +
         std::to_string(got) + ")";
}
std::string aux(int a) {
  return "Invalid auxiliary value for CBOR header (must be <28 or ==31, got " + std::to_string(a) + ")";
}
std::string intMajor(int got) {
  return "Expected major tag 0 or 1 when parsing integer value (got " + std::to_string(got) + ")";
}
const std::string kNegativeCount = "Invalid negative item count in CBOR header: -1";

template <class T>
std::function<T()> stepOf(std::function<T()> f) {
  return f;
}

// A layer as the visitor framework hands it over: a visitor (behind get()) and a continuation.
template <class V, class K>
struct TestLayer {
  struct Holder {
    V v;
    const V& get() const { return v; }
  } layer;
  K continuation;
};
template <class V, class K>
TestLayer<V, K> layerOf(V v, K k) {
  return {{std::move(v)}, std::move(k)};
}

// The integer items' own visitor hands the value on; the continuations write the state, a
// rendering of everything seen: "b<count> <item> ... e". Every callback also records itself
// in `events`, when given, so that tests can see when each one ran.
using Events = std::shared_ptr<std::vector<std::string>>;
void note(const Events& ev, std::string e) {
  if (ev) ev->push_back(std::move(e));
}
auto intItem(Events ev) {
  return [ev](std::int64_t v) {
    return [ev, v] {
      note(ev, "item " + std::to_string(v));
      return v;
    };
  };
}
auto decodeInt = [](const auto& callback) { return getCborInt(callback); };

using Done = std::function<std::string()>;
using IntCont = std::function<Done(std::int64_t)>;
using IntLayer = TestLayer<decltype(intItem(nullptr)), IntCont>;

// A layer for one integer whose continuation appends `sep` and the value to the state.
IntLayer intLayer(Events ev, std::string what, std::string s, std::string sep) {
  IntCont k = [ev, what, s, sep](std::int64_t v) {
    return stepOf<std::string>([ev, what, s, sep, v] {
      note(ev, what + " " + std::to_string(v));
      return s + sep + std::to_string(v);
    });
  };
  return layerOf(intItem(ev), k);
}
std::function<Done(std::string)> endOf(Events ev) {
  return [ev](std::string s) {
    return stepOf<std::string>([ev, s] {
      note(ev, "end");
      return s + " e";
    });
  };
}
std::function<Done(std::int64_t)> countedBegin(Events ev) {
  return [ev](std::int64_t n) {
    return stepOf<std::string>([ev, n] {
      note(ev, "begin " + std::to_string(n));
      return "b" + std::to_string(n);
    });
  };
}

struct LogList {
  Done begin;
  std::function<IntLayer(std::string)> element;
  std::function<Done(std::string)> end;
};
LogList logList(Events ev = nullptr) {
  return {[ev] {
            note(ev, "begin");
            return std::string("b");
          },
          [ev](std::string s) { return intLayer(ev, "cont", s, " "); }, endOf(ev)};
}

struct LogStrictList {
  std::function<Done(std::int64_t)> begin;
  std::function<IntLayer(std::string)> element;
  std::function<Done(std::string)> end;
};
LogStrictList logStrictList(Events ev = nullptr) {
  return {countedBegin(ev), [ev](std::string s) { return intLayer(ev, "cont", s, " "); }, endOf(ev)};
}

struct LogMap {
  std::function<Done(std::int64_t)> begin;
  std::function<IntLayer(std::string)> key;
  std::function<IntLayer(std::string)> value;
  std::function<Done(std::string)> end;
};
LogMap logMap(Events ev = nullptr) {
  return {countedBegin(ev), [ev](std::string s) { return intLayer(ev, "key", s, " "); },
          [ev](std::string t) { return intLayer(ev, "value", t, "="); }, endOf(ev)};
}

auto plainList = [] { return getCborList(decodeInt, logList()); };
auto strictList = [] { return getCborStrictList(decodeInt, logStrictList()); };
auto intMap = [] { return getCborMap(decodeInt, decodeInt, logMap()); };

TEST(CborDecodeList, BothForms) {
  checkTable(plainList, {
                            yields("80", "b e", 1),
                            yields("9f ff", "b e", 2),
                            yields("83 01 02 03", "b 1 2 3 e", 4),
                            yields("9f 01 02 03 ff", "b 1 2 3 e", 5),
                            yields("98 03 01 02 03", "b 1 2 3 e", 5),
                            yields("99 00 02 20 38 18 07", "b -1 -25 e", 6),
                            yields("81 01 ff", "b 1 e", 2),  // 0xff after the last item is not read
                            fails("82 01 ff", intMajor(7), 3),  // inside a definite array 0xff is an item
                            fails("82 01 f4 00", intMajor(7), 3),
                            fails("a0", major(4, 5), 1),
                            fails("9c", aux(28), 1),
                            fails("c6 80", major(4, 6), 1),
                            fails("9b ff ff ff ff ff ff ff ff 01", kNegativeCount, 9),
                            needsMore("85 01 02"),
                            needsMore("9f 01 02"),
                            needsMore("98"),
                        });
}

TEST(CborDecodeStrictList, DefiniteFormOnly) {
  checkTable(strictList, {
                             yields("80", "b0 e", 1),
                             yields("83 01 02 03", "b3 1 2 3 e", 4),
                             yields("98 03 01 02 03", "b3 1 2 3 e", 5),
                             yields("99 00 03 01 02 03", "b3 1 2 3 e", 6),
                             yields("82 01 02 03", "b2 1 2 e", 3),
                             fails("9f 01 ff", kIndefiniteStrictListMessage, 1),
                             fails("9f", kIndefiniteStrictListMessage, 1),
                             fails("a0", major(4, 5), 1),
                             fails("c6 80", major(4, 6), 1),
                             fails("9e", aux(30), 1),
                             fails("82 01 40", intMajor(2), 3),
                             fails("9b ff ff ff ff ff ff ff ff", kNegativeCount, 9),
                             needsMore("85 01 02"),
                             needsMore("99 00"),
                         });
}

TEST(CborDecodeMap, DefiniteFormKeysInAnyOrder) {
  checkTable(intMap, {
                         yields("a0", "b0 e", 1),
                         yields("a2 02 14 01 0a", "b2 2=20 1=10 e", 5),
                         yields("a2 01 0a 01 0b", "b2 1=10 1=11 e", 5),
                         yields("b8 01 01 0a", "b1 1=10 e", 4),
                         yields("b9 00 01 01 0a", "b1 1=10 e", 5),
                         yields("a1 01 0a 03", "b1 1=10 e", 3),
                         fails("bf 01 0a ff", kIndefiniteMapMessage, 1),
                         fails("bf", kIndefiniteMapMessage, 1),
                         fails("82 01 02", major(5, 4), 1),
                         fails("c6 a0", major(5, 6), 1),
                         fails("bc", aux(28), 1),
                         fails("a2 01 0a f4", intMajor(7), 4),     // a key fails
                         fails("a2 01 0a 02 f4", intMajor(7), 5),  // a value fails
                         fails("bb ff ff ff ff ff ff ff ff", kNegativeCount, 9),
                         needsMore("a1 01"),
                         needsMore("a3 01 0a"),
                     });
}

// Callbacks run once each, in input order, as the bytes arrive: the same events for every
// split of the input, begin right after the header, end only after a complete container.
TEST(CborDecodeContainers, CallbacksRunOnceInInputOrder) {
  struct Row {
    std::string which;
    std::string input;
    std::vector<std::string> events;
  };
  const std::vector<Row> rows = {
      {"list", "83 01 02 03",
       {"begin", "item 1", "cont 1", "item 2", "cont 2", "item 3", "cont 3", "end"}},
      {"list", "9f 01 ff", {"begin", "item 1", "cont 1", "end"}},
      {"list", "9f", {"begin"}},
      {"list", "98", {}},
      {"list", "83 01 02 f4", {"begin", "item 1", "cont 1", "item 2", "cont 2"}},
      {"strict", "99 00", {}},
      {"strict", "82 01 02", {"begin 2", "item 1", "cont 1", "item 2", "cont 2", "end"}},
      {"strict", "9f 01 ff", {}},
      {"map", "a1 01 0a", {"begin 1", "item 1", "key 1", "item 10", "value 10", "end"}},
      {"map", "a1 01", {"begin 1", "item 1", "key 1"}},
      {"map", "a2 01 0a f4", {"begin 2", "item 1", "key 1", "item 10", "value 10"}},
      {"map", "bf 01 0a ff", {}},
  };
  for (const Row& r : rows) {
    Bytes input = hexBytes(r.input);
    for (const auto& chunks : testing::everySplit(input)) {
      auto ev = std::make_shared<std::vector<std::string>>();
      if (r.which == "list") feedChunks(getCborList(decodeInt, logList(ev)), chunks);
      if (r.which == "strict") feedChunks(getCborStrictList(decodeInt, logStrictList(ev)), chunks);
      if (r.which == "map") feedChunks(getCborMap(decodeInt, decodeInt, logMap(ev)), chunks);
      EXPECT_EQ(*ev, r.events) << r.which << " " << testing::describeSplit(chunks);
    }
  }
}

TEST(CborDecodeContainers, EndOfChunkAfterTheLastItemNeedsNoMoreInput) {
  auto out = feedChunks(intMap(), {hexBytes("a0")});
  EXPECT_EQ(*out.value, "b0 e");
  EXPECT_EQ(out.partials, 0);
  auto tail = feedChunks(plainList(), {hexBytes("9f"), hexBytes("ff")});
  EXPECT_EQ(*tail.value, "b e");
  EXPECT_EQ(tail.partials, 1);
  EXPECT_EQ(tail.lastConsumed, 1);
}

// Lists of lists, rendered as "(...)": the element decoder is the list decoder again, erased
// at the point of recursion.
struct Nested;
struct NestedLayer {
  struct Holder {
    std::shared_ptr<const Nested> v;
    const Nested& get() const { return *v; }
  } layer;
  std::function<std::function<std::string()>(std::string)> continuation;
};
struct Nested {
  std::function<std::string()> begin = [] { return std::string("("); };
  std::function<NestedLayer(std::string)> element = [](std::string s) {
    return NestedLayer{{std::make_shared<const Nested>()}, [s](std::string x) {
                         return stepOf<std::string>([s, x] { return s + x; });
                       }};
  };
  std::function<std::function<std::string()>(std::string)> end = [](std::string s) {
    return stepOf<std::string>([s] { return s + ")"; });
  };
};
GetT<std::string> decodeNested(const Nested& v) {
  return GetT<std::string>(getCborList(&decodeNested, v));
}

TEST(CborDecodeContainers, NestingIsBounded) {
  checkTable([] { return decodeNested(Nested{}); },
             {
                 yields("82 80 9f 80 ff", "(()(()))", 5),
                 fails("82 80 ff", major(4, 7), 3),  // the second item is no list
             });
  auto deep = [](int levels) {
    std::string hex;
    for (int i = 0; i < levels; ++i) hex += "81";
    return hexBytes(hex + "80");
  };
  auto ok = feedChunks(decodeNested(Nested{}), {deep(kMaxNestingDepth - 1)});
  ASSERT_TRUE(ok.ok()) << ok.message;
  EXPECT_EQ(ok.value->size(), 2u * kMaxNestingDepth);
  auto tooDeep = feedChunks(decodeNested(Nested{}), {deep(kMaxNestingDepth + 100)});
  EXPECT_EQ(tooDeep.message, kNestingTooDeepMessage);
  EXPECT_EQ(tooDeep.lastConsumed, kMaxNestingDepth);
  // Resumed continuations count their levels as well.
  Bytes input = deep(kMaxNestingDepth + 5);
  std::vector<Bytes> ones;
  for (std::size_t i = 0; i < input.size(); ++i) ones.push_back(input.slice(i, 1));
  EXPECT_EQ(feedChunks(decodeNested(Nested{}), ones).message, kNestingTooDeepMessage);
}

}  // namespace
}  // namespace zarn::codec
