// Map, strict-list and plain-list decoders: the order of the visitor's callbacks, counts and
// forms, the failures with their texts and consumed counts, nesting, over every split of the
// input.
#include "codec/CborDecodeContainer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/CborDecodeNumber.hpp"
#include "codec/CborDecodeSamples.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::auxMsg;
using testing::checkTable;
using testing::intMajorMsg;
using testing::majorMsg;
using testing::fails;
using testing::feedChunks;
using testing::fromHex;
using testing::needsMore;
using testing::yields;
using samples::Num;
using samples::renderTree;
using samples::str;
using samples::Tree;

// The rows that expect this give a count of eight ff bytes, which is 2^64 - 1 unsigned and -1 as
// the signed 64-bit count that the decoder checks before it runs begin.
const std::string kNegativeCount = "Invalid negative item count in CBOR header: -1";

}  // namespace

namespace {

// Visitors that render everything they see into their state, "b<count> <item> ... e", and,
// when given a log, record each callback as it runs.
using SharedEvents = std::shared_ptr<std::vector<std::string>>;
// A null log records nothing, so the same visitors serve the tables, which look only at the
// rendered result.
void note(const SharedEvents& ev, std::string e) {
  if (ev) ev->push_back(std::move(e));
}

// The layer of one number: its visitor hands the value on; the continuation appends `sep` and
// the value to the state s.
FreeHylo<DefaultHyloOf<Num>, Box> numLayer(SharedEvents ev, std::string what, std::string s, std::string sep) {
  // The event is noted inside the returned step, not in the call that makes it. The log therefore
  // tells when the decoder performed a step; noting it one level further out would only tell when
  // the step was created.
  SimpleHylo<Num, Box> item{[ev](Num n) -> Step<Box> {
    return [ev, n] {
      note(ev, "item " + std::to_string(n.v));
      return Box(n.v);
    };
  }};
  // The box made by the item step above arrives here as b, so the type named in get has to stay
  // the type stored there. The text s was fixed when the layer was made: with s "b 1", sep " " and
  // the value 2, the new state is "b 1 2".
  return mkFreeHylo<DefaultHyloOf<Num>, Box>(item, [ev, what, s, sep](Box b) -> Step<Box> {
    return [ev, what, s, sep, b] {
      auto v = b.get<std::int64_t>();
      note(ev, what + " " + std::to_string(v));
      return Box(s + sep + std::to_string(v));
    };
  });
}
// The closing " e" shows in the result that end ran and that it received the state left by the
// last item: "b 1 2" becomes "b 1 2 e".
Fn<Step<std::string>(Box)> endOf(SharedEvents ev) {
  return [ev](Box s) -> Step<std::string> {
    return [ev, s] {
      note(ev, "end");
      return str(s) + " e";
    };
  };
}
// Taking an std::int64_t is what makes the container decoder pass the count to begin. The count
// joins the "b" without a space, so "b3" cannot be mistaken for a first item 3, which would read
// "b 3".
Fn<Step<Box>(std::int64_t)> countedBegin(SharedEvents ev) {
  return [ev](std::int64_t n) -> Step<Box> {
    return [ev, n] {
      note(ev, "begin " + std::to_string(n));
      return Box("b" + std::to_string(n));
    };
  };
}

// Here begin is itself a step and takes no argument, so the decoder performs it directly. The
// rendering has no count, and 80 and 9f ff both give "b e".
List_Hylo<Num, std::string> logList(SharedEvents ev = nullptr) {
  return {[ev] {
            note(ev, "begin");
            return Box(std::string("b"));
          },
          [ev](Box s) { return numLayer(ev, "cont", str(s), " "); }, endOf(ev)};
}
// Elements and end are those of logList; only begin differs, so 83 01 02 03 gives "b3 1 2 3 e"
// here and "b 1 2 3 e" there.
StrictList_Hylo<Num, std::string> logStrictList(SharedEvents ev = nullptr) {
  return {countedBegin(ev), [ev](Box s) { return numLayer(ev, "cont", str(s), " "); }, endOf(ev)};
}
// The state passes through two layers per entry: the key's result is the t that the value's layer
// starts from. For the entry 02 14 the state goes from "b2" to "b2 2" and then to "b2 2=20".
Map_Hylo<Num, Num, std::string> logMap(SharedEvents ev = nullptr) {
  return {countedBegin(ev), [ev](Box s) { return numLayer(ev, "key", str(s), " "); },
          [ev](Box t) { return numLayer(ev, "value", str(t), "="); }, endOf(ev)};
}

// These are functions rather than decoders, so that each use starts with a newly built decoder and
// visitor. They pass no log.
auto plainList = [] { return getCborList(samples::DecodeNum{}, logList()); };
auto strictList = [] { return getCborStrictList(samples::DecodeNum{}, logStrictList()); };
auto intMap = [] { return getCborMap(samples::DecodeNum{}, samples::DecodeNum{}, logMap()); };

// The last number of a row is the count of bytes consumed. In the row with 99 00 02, the header
// takes 3 bytes, 20 is -1 and 38 18 is -1 - 24 = -25, which makes 6 and leaves the 07 unread. A
// failing item counts the header byte that was refused: 82 01 f4 00 stops at 3.
TEST(CborDecodeList, BothForms) {
  checkTable(plainList, {
                            yields("80", "b e", 1),
                            yields("9f ff", "b e", 2),
                            yields("83 01 02 03", "b 1 2 3 e", 4),
                            yields("9f 01 02 03 ff", "b 1 2 3 e", 5),
                            yields("98 03 01 02 03", "b 1 2 3 e", 5),
                            yields("99 00 02 20 38 18 07", "b -1 -25 e", 6),
                            yields("81 01 ff", "b 1 e", 2),  // 0xff after the last item is not read
                            fails("82 01 ff", intMajorMsg(7), 3),  // inside a definite array 0xff is an item
                            fails("82 01 f4 00", intMajorMsg(7), 3),
                            fails("a0", majorMsg(4, 5), 1),
                            fails("9c", auxMsg(28), 1),
                            fails("c6 80", majorMsg(4, 6), 1),
                            fails("9b ff ff ff ff ff ff ff ff 01", kNegativeCount, 9),
                            needsMore("85 01 02"),
                            needsMore("9f 01 02"),
                            needsMore("98"),
                        });
}

// The indefinite form is refused on its header byte, so 9f 01 ff and a lone 9f both fail with 1
// byte consumed, without waiting for an item or a break.
TEST(CborDecodeStrictList, DefiniteFormOnly) {
  checkTable(strictList, {
                             yields("80", "b0 e", 1),
                             yields("83 01 02 03", "b3 1 2 3 e", 4),
                             yields("98 03 01 02 03", "b3 1 2 3 e", 5),
                             yields("99 00 03 01 02 03", "b3 1 2 3 e", 6),
                             yields("82 01 02 03", "b2 1 2 e", 3),
                             fails("9f 01 ff", kIndefiniteStrictListMessage, 1),
                             fails("9f", kIndefiniteStrictListMessage, 1),
                             fails("a0", majorMsg(4, 5), 1),
                             fails("c6 80", majorMsg(4, 6), 1),
                             fails("9e", auxMsg(30), 1),
                             fails("82 01 40", intMajorMsg(2), 3),
                             fails("9b ff ff ff ff ff ff ff ff", kNegativeCount, 9),
                             needsMore("85 01 02"),
                             needsMore("99 00"),
                         });
}

// The header counts entries, not items: a2 is followed by two keys and two values. The renderings
// keep the input order and both entries of a repeated key, since the decoder neither sorts nor
// merges; f4 is refused in a key's place after 4 bytes and in a value's place after 5.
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
                         fails("82 01 02", majorMsg(5, 4), 1),
                         fails("c6 a0", majorMsg(5, 6), 1),
                         fails("bc", auxMsg(28), 1),
                         fails("a2 01 0a f4", intMajorMsg(7), 4),     // a key fails
                         fails("a2 01 0a 02 f4", intMajorMsg(7), 5),  // a value fails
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
  // Inputs that stop early or fail list the callbacks that must have run by then. After 9f begin
  // has run although no item came; after 98 the count is still missing, so nothing has. The f4 in
  // 83 01 02 f4 gives neither an "item 3" nor an end, and the refused indefinite forms never reach
  // begin.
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
    Bytes input = fromHex(r.input);
    for (const auto& chunks : testing::everySplit(input)) {
      // Each split needs a log of its own, as the visitors only append to it.
      auto ev = std::make_shared<std::vector<std::string>>();
      if (r.which == "list") feedChunks(getCborList(samples::DecodeNum{}, logList(ev)), chunks);
      if (r.which == "strict") feedChunks(getCborStrictList(samples::DecodeNum{}, logStrictList(ev)), chunks);
      if (r.which == "map") feedChunks(getCborMap(samples::DecodeNum{}, samples::DecodeNum{}, logMap(ev)), chunks);
      // Comparing the whole log also catches a callback that ran again after a resume, or an end
      // performed on an incomplete container.
      EXPECT_EQ(*ev, r.events) << r.which << " " << testing::describeSplit(chunks);
    }
  }
}

// Driven with the build visitors the decoders yield the values themselves: lists in input
// order, maps with the entry read last winning among equal keys.
TEST(CborDecodeContainers, BuildVisitorsYieldTheValues) {
  using Map = std::map<Num, Num>;
  // In the last row key 1 comes with 0a (10) and later with 0b (11), and 11 must remain.
  const std::vector<std::pair<std::string, Map>> maps = {
      {"a0", {}},
      {"a2 02 14 01 0a", {{Num{1}, Num{10}}, {Num{2}, Num{20}}}},
      {"a3 01 0a 02 14 01 0b", {{Num{1}, Num{11}}, {Num{2}, Num{20}}}},
  };
  for (const auto& [input, want] : maps)
    testing::forEverySplit(getCborMap(samples::DecodeNum{}, samples::DecodeNum{}, buildMap<Num, Num>()), fromHex(input), [&](auto out, auto where) {
      // A failed ASSERT_TRUE returns from this lambda, so the value below is not dereferenced when
      // there is none.
      ASSERT_TRUE(out.ok()) << where << out.message;
      EXPECT_EQ(*out.value, want) << where;
    });
  const std::vector<std::pair<std::string, std::vector<Num>>> lists = {
      {"80", {}}, {"9f ff", {}}, {"83 01 02 03", {{1}, {2}, {3}}}, {"9f 01 02 03 ff", {{1}, {2}, {3}}}};
  for (const auto& [input, want] : lists) {
    testing::forEverySplit(getCborList(samples::DecodeNum{}, buildList<Num>()), fromHex(input), [&](auto out, auto where) {
      ASSERT_TRUE(out.ok()) << where << out.message;
      EXPECT_EQ(*out.value, want) << where;
    });
    // Only the first hex digit is looked at, so a definite list written with a 98 or 99 header
    // would be skipped here too.
    if (input[0] == '9') continue;  // strict lists have no indefinite form
    testing::forEverySplit(getCborStrictList(samples::DecodeNum{}, buildStrictList<Num>()), fromHex(input),
                           [&](auto out, auto where) {
                             ASSERT_TRUE(out.ok()) << where << out.message;
                             EXPECT_EQ(out.value->list, want) << where;
                           });
  }
}

// A definite count of 0 is finished by its header, so the decoder must not ask for another chunk.
// The indefinite form cannot know its end before the break byte: it suspends once after 9f, and
// the consumed count of 1 is that of the last chunk, not of both.
TEST(CborDecodeContainers, EndOfChunkAfterTheLastItemNeedsNoMoreInput) {
  auto out = feedChunks(intMap(), {fromHex("a0")});
  EXPECT_EQ(*out.value, "b0 e");
  EXPECT_EQ(out.partials, 0);
  auto tail = feedChunks(plainList(), {fromHex("9f"), fromHex("ff")});
  EXPECT_EQ(*tail.value, "b e");
  EXPECT_EQ(tail.partials, 1);
  EXPECT_EQ(tail.lastConsumed, 1);
}

// Every item of such a list is again a list, and each list renders as a pair of parentheses around
// its items.
auto decodeTree = [] { return samples::DecodeTree{}(renderTree()); };

TEST(CborDecodeContainers, NestingIsBounded) {
  checkTable(decodeTree,
             {
                 yields("82 80 9f 80 ff", "(()(()))", 5),
                 fails("82 80 ff", majorMsg(4, 7), 3),  // the second item is no list
             });
  // deep(2) is 81 81 80, which is three lists, the innermost one empty: always one list more than
  // levels.
  auto deep = [](int levels) {
    std::string hex;
    for (int i = 0; i < levels; ++i) hex += "81";
    return fromHex(hex + "80");
  };
  // The outermost list and kMaxNestingDepth levels of items inside it.
  auto ok = feedChunks(decodeTree(), {deep(kMaxNestingDepth)});
  ASSERT_TRUE(ok.ok()) << ok.message;
  // Two parentheses for each of the kMaxNestingDepth + 1 lists.
  EXPECT_EQ(ok.value->size(), 2u * (kMaxNestingDepth + 1));
  auto tooDeep = feedChunks(decodeTree(), {deep(kMaxNestingDepth + 100)});
  EXPECT_EQ(tooDeep.message, kNestingTooDeepMessage);
  // The outermost header and those of the kMaxNestingDepth allowed levels are consumed, one byte
  // each. The next item is refused before its header is read, so the surplus levels do not move
  // the position.
  EXPECT_EQ(tooDeep.lastConsumed, kMaxNestingDepth + 1);
  // Resumed continuations count their levels as well.
  Bytes input = deep(kMaxNestingDepth + 5);
  std::vector<Bytes> ones;
  // With one byte per chunk the input runs out after each header, so every deeper level is entered
  // by a resumed decoder, never within one run over a single chunk.
  for (std::size_t i = 0; i < input.size(); ++i) ones.push_back(input.slice(i, 1));
  EXPECT_EQ(feedChunks(decodeTree(), ones).message, kNestingTooDeepMessage);
}

}  // namespace
}  // namespace zarn::codec
