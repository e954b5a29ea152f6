// Pair, tuple and optional-value visitors.
#include "codec/HyloTuple.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec/HyloStd.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::joined;
using testing::Log;
using testing::newLog;
using testing::Tracer;
using I = std::int64_t;
using F = M1<MetaS, K1<I>>;

// The layouts are compared as types, so a wrong split stops compilation; SUCCEED only marks the
// test as run.
TEST(TupleLayout, ComponentsSplitWithTheSmallerHalfLeft) {
  static_assert(std::is_same_v<Rep<std::pair<I, I>>, M1<MetaD, M1<MetaC, Prod<F, F>>>>);
  static_assert(std::is_same_v<Rep<std::tuple<I, I, I>>, M1<MetaD, M1<MetaC, Prod<F, Prod<F, F>>>>>);
  static_assert(
      std::is_same_v<Rep<std::tuple<I, I, I, I>>, M1<MetaD, M1<MetaC, Prod<Prod<F, F>, Prod<F, F>>>>>);
  static_assert(std::is_same_v<Rep<std::optional<I>>, M1<MetaD, Sum<M1<MetaC, U1>, M1<MetaC, F>>>>);
  SUCCEED();
}

// Runs a tracing visitor over value and returns its log. The outermost continuation adds top, so
// top at the end shows that it ran after the layout's own callbacks.
template <class T> std::string traceRun(const T& value) {
  Log log = newLog();
  auto v = mkFreeHylo<DefaultHylo1Of<Rep<T>>, Box>(Tracer<Rep<T>>::make(log, ""), [log](Box b) {
    log->push_back("top");
    return pure(std::move(b));
  });
  performHylo(v, value);
  return joined(log);
}

TEST(TupleVisit, CallbackOrder) {
  // An empty optional takes the left side of the sum and a full one the right, matching the Rep
  // checked in TupleLayout.
  EXPECT_EQ(traceRun(std::optional<I>()), "lbegin left Lunit leftK top");
  EXPECT_EQ(traceRun(std::optional<I>(7)), "rbegin right 7 rightK top");
  EXPECT_EQ(traceRun(std::pair<I, I>(1, 2)), "begin left 1 leftK right 2 rightK top");
  // The R in front of a label marks the product nested on the right; the values 2 and 3 are logged
  // without it.
  EXPECT_EQ(traceRun(std::tuple<I, I, I>(1, 2, 3)),
            "begin left 1 leftK right Rbegin Rleft 2 RleftK Rright 3 RrightK rightK top");
  EXPECT_EQ(traceRun(std::tuple<I, I, I, I>(1, 2, 3, 4)),
            "begin left Lbegin Lleft 1 LleftK Lright 2 LrightK leftK right Rbegin Rleft 3 RleftK "
            "Rright 4 RrightK rightK top");
}

TEST(TupleVisit, NestedTuplesAreVisitedDepthFirst) {
  using Inner = std::tuple<I, I, I>;
  using Outer = std::tuple<Inner, I, I, I>;
  Log log = newLog();
  auto v = mkFreeHylo<DefaultHylo1Of<Rep<Outer>>, Box>(Tracer<Rep<Outer>>::make(log, ""),
                                                        [](Box b) { return pure(std::move(b)); });
  // Inner is the first of four components, so it lies at left, then left: its callbacks carry LL(
  // and all run before LleftK. Only then is 4 visited.
  performHylo(v, Outer{Inner{1, 2, 3}, 4, 5, 6});
  EXPECT_EQ(joined(log),
            "begin left Lbegin Lleft LL(begin LL(left 1 LL(leftK LL(right LL(Rbegin LL(Rleft 2 LL(RleftK "
            "LL(Rright 3 LL(RrightK LL(rightK LleftK Lright 4 LrightK leftK right Rbegin Rleft 5 "
            "RleftK Rright 6 RrightK rightK");
}

TEST(TupleVisit, OptionalRunTouchesOnlyItsSide) {
  Log log = newLog();
  auto v = mkFreeHylo<DefaultHylo1Of<Rep<std::optional<I>>>, Box>(
      Tracer<Rep<std::optional<I>>>::make(log, ""), [](Box b) { return pure(std::move(b)); });
  hyloWrappedStep<I, Box>(v, std::optional<I>())();
  EXPECT_EQ(joined(log), "lbegin left Lunit leftK");
  log->clear();
  hyloWrappedStep<I, Box>(v, std::optional<I>(3))();
  EXPECT_EQ(joined(log), "rbegin right 3 rightK");
}

TEST(TupleVisit, BindTwiceOnlyExtendsTheOutermostContinuation) {
  Log log = newLog();
  auto b = buildHylo<std::pair<I, I>>();
  // The logging is inside the returned step, so an entry appears when the step is performed, not
  // when the continuation is called.
  auto k1 = bindHylo<std::pair<I, I>>(b, [log](std::pair<I, I> p) -> Step<I> {
    return [log, p] {
      log->push_back("k1");
      return p.first + p.second;
    };
  });
  auto k2 = bindHylo<std::pair<I, I>>(k1, [log](I s) -> Step<I> {
    return [log, s] {
      log->push_back("k2");
      return s * 10;
    };
  });
  EXPECT_TRUE(k2.layer.valid());
  // k1 gives 2 + 3 = 5, which k2 receives and turns into 5 * 10 = 50. The log order shows that the
  // earlier bound continuation runs first.
  EXPECT_EQ(performHylo(k2, std::pair<I, I>(2, 3)), 50);
  EXPECT_EQ(joined(log), "k1 k2");
}

}  // namespace
}  // namespace zarn::codec
