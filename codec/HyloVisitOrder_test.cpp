// The order in which the generic layout calls a visitor's callbacks, alone, hoisted and bound.
#include "codec/Hylo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::joined;
using testing::Log;
using testing::newLog;
using testing::Tracer;
using namespace testing::shapes;

using F = M1<MetaS, K1<std::int64_t>>;

// ----- Callback order through the generic layout

template <class T> std::string traceRun(const T& value) {
  Log log = newLog();
  auto v = mkFreeHylo<DefaultHylo1Of<Rep<T>>, Box>(Tracer<Rep<T>>::make(log, ""),
                                                    [log](Box b) {
                                                      log->push_back("top");
                                                      return pure(std::move(b));
                                                    });
  // Making and performing the step are kept apart so that the empty log in between shows that
  // runHylo alone calls no callback.
  Step<Box> s = runHylo(v, value);
  EXPECT_TRUE(log->empty()) << "making the step called a callback";
  s();
  return joined(log);
}

TEST(GenericVisit, CallbackOrder) {
  EXPECT_EQ(traceRun(Three{1, 2, 3}),
            "begin left 1 leftK right Rbegin Rleft 2 RleftK Rright 3 RrightK rightK top");
  // Five fields split into two and three, and the three into one and two, so 4 and 5 carry the
  // prefix RR.
  EXPECT_EQ(traceRun(Five{1, 2, 3, 4, 5}),
            "begin left Lbegin Lleft 1 LleftK Lright 2 LrightK leftK right Rbegin Rleft 3 RleftK "
            "Rright RRbegin RRleft 4 RRleftK RRright 5 RRrightK RrightK rightK top");
  EXPECT_EQ(traceRun(One{7}), "7 top");
  EXPECT_EQ(traceRun(Nothing{}), "unit top");
  // An int64 is the last of three alternatives, reached by right and then Rright; Nothing, in the
  // middle, goes right and then Rleft.
  EXPECT_EQ(traceRun(Choice3(std::int64_t{4})), "rbegin right Rrbegin Rright 4 RrightK rightK top");
  EXPECT_EQ(traceRun(Choice3(Nothing{})), "rbegin right Rlbegin Rleft RLunit RleftK rightK top");
  // Index 5 is 101 in binary, and the log follows it: right, Rleft, RLright.
  EXPECT_EQ(traceRun(Eight(Tag<5>{})),
            "rbegin right Rlbegin Rleft RLrbegin RLright 5 RLrightK RleftK rightK top");
}

// A failure in a product must stop the callbacks after it. First begin itself throws, then the
// continuation of the left side does.
TEST(GenericVisit, FailingBeginStopsTheProduct) {
  Log log = newLog();
  auto inner = Tracer<Rep<Three>>::make(log, "");
  inner.layer.get();  // the product's visitor sits two layers down
  using P = Prod<F, Prod<F, F>>;
  Pair_Hylo<F, Prod<F, F>, Box> pair = Tracer<P>::make(log, "");
  pair.begin = []() -> Box { throw StepFailure("no"); };
  Three t{1, 2, 3};
  // some refers to the fields of t, so t must outlive it; the two inner steps strip the type and
  // constructor layers down to the product that pair visits.
  auto some = Generic<Three>::from(t);
  EXPECT_THROW(performHylo1(pair, some.inner.inner), StepFailure);
  EXPECT_TRUE(log->empty());
  Pair_Hylo<F, Prod<F, F>, Box> pair2 = Tracer<P>::make(log, "");
  // Replaces left by a visitor that still visits the leaf but whose continuation throws. The log
  // then ends at 1: neither leftK nor right is reached.
  pair2.left = [log](Box) -> FreeHylo<DefaultHylo1Of<F>, Box> {
    log->push_back("left");
    return mkFreeHylo<DefaultHylo1Of<F>, Box>(Tracer<F>::make(log, "L"), [](Box) -> Step<Box> {
      return []() -> Box { throw StepFailure("left failed"); };
    });
  };
  EXPECT_THROW(performHylo1(pair2, some.inner.inner), StepFailure);
  EXPECT_EQ(joined(log), "begin left 1");
}

TEST(GenericVisit, HoistPassesEveryStepThroughTheChange) {
  Log log = newLog();
  auto traced = mkFreeHylo<DefaultHylo1Of<Rep<Three>>, Box>(Tracer<Rep<Three>>::make(log, ""),
                                                             [](Box b) { return pure(std::move(b)); });
  auto hoisted = hoistHylo<Three>(testing::countingChange(log), traced);
  EXPECT_TRUE(log->empty());
  // left and right have no c of their own because they return a visitor, not a step. After rightK
  // come four: its own step, then the constructor, type and outermost continuations.
  performHylo(hoisted, Three{1, 2, 3});
  std::string got = joined(log);
  // The callbacks run in the original order, each step preceded by the change.
  // Per field: the leaf's step, then the K1 and field-level continuations; each product
  // continuation is called, then its step passes through the change; the constructor, type and
  // outermost continuations close the run.
  EXPECT_EQ(got,
            "c begin left c 1 c c leftK c right c Rbegin Rleft c 2 c c RleftK c Rright c 3 c c "
            "RrightK c rightK c c c c");
}

// Covers both orders of composing: five is hoisted and then bound, choice is bound and then
// hoisted. Both runs yield 1, since k ignores the box it is given.
TEST(GenericVisit, MakingHoistingAndBindingCallNothing) {
  Log log = newLog();
  auto five = mkFreeHylo<DefaultHylo1Of<Rep<Five>>, Box>(Tracer<Rep<Five>>::make(log, ""),
                                                          [log](Box b) {
                                                            log->push_back("top");
                                                            return pure(std::move(b));
                                                          });
  auto choice = mkFreeHylo<DefaultHylo1Of<Rep<Choice3>>, Box>(Tracer<Rep<Choice3>>::make(log, ""),
                                                               [](Box b) { return pure(std::move(b)); });
  auto k = [log](Box) -> Step<int> {
    log->push_back("k");
    return pure(1);
  };
  auto h5 = bindHylo<Five>(hoistHylo<Five>(testing::countingChange(log), five), k);
  auto hc = hoistHylo<Choice3>(testing::countingChange(log), bindHylo<Choice3>(choice, k));
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(performHylo(h5, Five{1, 2, 3, 4, 5}), 1);
  EXPECT_EQ(performHylo(hc, Choice3(Nothing{})), 1);
  // The entries come from the performances above, so the earlier empty log was not due to a
  // visitor that never logs.
  EXPECT_FALSE(log->empty());
}

}  // namespace
}  // namespace zarn::codec
