// Leaf visitors: numbers, booleans and byte strings visited in one piece.
#include "codec/HyloLeaf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::joined;
using testing::Log;
using testing::newLog;

// Checks that the rebuilding visitor gives x back when performed as it is, when bound to pure, and
// when hoisted through the identity change. The comparison uses memcmp because == would reject an
// equal NaN and accept 0.0 for -0.0. A must therefore be a plain value whose bytes are all
// significant, with no padding or pointers.
template <class A> void expectLeafContract(const A& x) {
  auto b = buildHylo<A>();
  A rebuilt = performHylo(b, x);
  EXPECT_EQ(std::memcmp(&rebuilt, &x, sizeof(A)), 0);  // bit for bit
  A bound = performHylo(bindHylo<A>(b, [](A y) { return pure(y); }), x);
  EXPECT_EQ(std::memcmp(&bound, &x, sizeof(A)), 0);
  A hoisted = performHylo(hoistHylo<A>(ContextChange::identity(), b), x);
  EXPECT_EQ(std::memcmp(&hoisted, &x, sizeof(A)), 0);
}

TEST(LeafVisit, RebuildKeepsEveryBit) {
  for (bool b : {false, true}) expectLeafContract(b);
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()})
    expectLeafContract(i);
  for (std::uint8_t w : {std::uint8_t{0}, std::uint8_t{255}}) expectLeafContract(w);
  for (float f : {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    expectLeafContract(f);
  for (double d : {0.0, -0.0, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    expectLeafContract(d);
}

TEST(LeafVisit, ByteStringsRebuildUnchanged) {
  for (const char* s : {"", "a", "\x00\xff"}) {
    Bytes b = Bytes::copy(s, std::strlen(s));
    EXPECT_EQ(performHylo(buildHylo<Bytes>(), b), b);
    ShortBytes sb(s);
    EXPECT_EQ(performHylo(buildHylo<ShortBytes>(), sb), sb);
  }
  // The order must treat bytes as unsigned: as a signed char, 0xff would be -1 and sort before
  // 0x01.
  EXPECT_LT(ShortBytes("\x01"), ShortBytes("\xff"));
  // A proper prefix sorts before the longer string.
  EXPECT_LT(ShortBytes("a"), ShortBytes("ab"));
}

TEST(LeafVisit, RunIsTheCallbackAndNothingMore) {
  Log log = newLog();
  // The two log entries separate calling the callback ("cb") from performing the step it returns
  // ("step"). The empty log after runHylo shows that even the callback waits until s is performed.
  Int_Hylo<std::int64_t> v{[log](std::int64_t x) -> Step<std::int64_t> {
    log->push_back("cb");
    return [log, x] {
      log->push_back("step");
      return x + 1;
    };
  }};
  auto s = runHylo(v, std::int64_t{4});
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(s(), 5);
  EXPECT_EQ(joined(log), "cb step");
}

TEST(LeafVisit, BindTwiceAndHoist) {
  Log log = newLog();
  Bool_Hylo<int> v{[log](bool x) -> Step<int> {
    return [log, x] {
      log->push_back("cb");
      return x ? 1 : 0;
    };
  }};
  auto k1 = bindHylo<bool>(v, [log](int x) -> Step<int> {
    return [log, x] {
      log->push_back("k1");
      return x + 10;
    };
  });
  auto k2 = bindHylo<bool>(k1, [log](int x) -> Step<std::string> {
    return [log, x] {
      log->push_back("k2");
      return std::to_string(x);
    };
  });
  // The hoist is applied last, so it wraps the step with both continuations already bound, and "c"
  // is logged once, before everything else. The value goes true, 1, 1 + 10 = 11, "11".
  auto h = hoistHylo<bool>(testing::countingChange(log), k2);
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(performHylo(h, true), "11");
  EXPECT_EQ(joined(log), "c cb k1 k2");
}

}  // namespace
}  // namespace zarn::codec
