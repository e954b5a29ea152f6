/*
 * Checks tagged values from three sides: their bytes, the order in which a visitor's steps run,
 * and what happens when the lazy layer that visits the value cannot be made. The visitor tests run
 * one visitor twice, through performHylo on a value in memory and through feedChunks on its
 * encoding, and expect the same outcome from both. Logs are written inside the returned steps, so
 * they show when a step is performed, not when it is put together.
 */
#include "codec/Tagged.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/GenericCodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::decoder;
using testing::fromHex;
using testing::roundTrip;

TEST(TaggedValues, WireFormAndRoundTrip) {
  roundTrip(Tagged<Num>{800, Num{5}}, "d9032005");
  // 24 is the first number that no longer fits in the header byte, hence d8 18; 800 is 0x0320 and
  // takes two argument bytes, d9 03 20.
  roundTrip(Tagged<Num>{24, Num{1}}, "d81801");
  roundTrip(Tagged<Num>{0, Num{0}}, "c000");
  // Two tags in a row: c6 is the explicit 6, c7 belongs to the encoding of the variant inside.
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
  // The end step gives 1 and the bound continuation adds 1.
  EXPECT_EQ(performHylo(bound, Tagged<Num>{800, Num{3}}), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"begin 800", "value 3", "end", "then"}));
  // Decoding drives the same visitor in the same order.
  log.clear();
  // The cut falls inside the header: d9 announces two argument bytes and only 03 has come, so
  // begin cannot run before the second chunk.
  auto out = testing::feedChunks(decodeIncremental<Tagged<Num>>(bound), {fromHex("d903"), fromHex("2003")});
  EXPECT_EQ(*out.value, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"begin 800", "value 3", "end", "then"}));
  // No header is written here, so a negative number, which a CBOR tag cannot carry, also comes
  // back unchanged.
  for (std::int64_t n : {-7, 0, 800}) {
    Tagged<Num> x{n, Num{4}};
    EXPECT_EQ(performHylo(buildHylo<Tagged<Num>>(), x), x);
  }
}

// A tagged visitor whose value is visited through `layer`.
Tagged_Hylo<Num, int> taggedWithLayer(const Lazy<SimpleHylo<Num, Box>>& layer) {
  return {[](std::int64_t) -> Step<Box> { return pure(Box()); },
          [layer](Box) {
            return FreeHylo<DefaultHyloOf<Num>, int>{layer, [](Box) -> Step<int> { return pure(7); }};
          }};
}

TEST(TaggedValues, ALayerThatNeedsItselfFailsInsteadOfWaitingForItself) {
  Lazy<SimpleHylo<Num, Box>> layer;
  // The capture must be by reference: a copy would hold the layer as it was before this
  // assignment, and there would be no cycle.
  layer = Lazy<SimpleHylo<Num, Box>>::deferred([&layer] { return layer.get(); });
  auto v = taggedWithLayer(layer);
  EXPECT_THROW(performHylo(v, Tagged<Num>{800, Num{3}}), CyclicEvaluation);
  EXPECT_THROW(testing::feedChunks(decodeIncremental<Tagged<Num>>(v), {fromHex("d9032003")}), CyclicEvaluation);
}

TEST(TaggedValues, ALayerWhoseMakingFailedIsNotMadeAgain) {
  int made = 0;
  auto layer = Lazy<SimpleHylo<Num, Box>>::deferred([&made]() -> SimpleHylo<Num, Box> {
    ++made;
    throw StepFailure("no layer");
  });
  auto v = taggedWithLayer(layer);
  EXPECT_THROW(performHylo(v, Tagged<Num>{800, Num{3}}), StepFailure);
  // Every later visit, decoding included, fails at the layer without making it again.
  EXPECT_THROW(performHylo(v, Tagged<Num>{800, Num{3}}), CyclicEvaluation);
  EXPECT_THROW(testing::feedChunks(decodeIncremental<Tagged<Num>>(v), {fromHex("d9032003")}), CyclicEvaluation);
  // One making for three visits, though the visitor holds its own copy of the layer: copies share
  // the outcome.
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace zarn::codec
