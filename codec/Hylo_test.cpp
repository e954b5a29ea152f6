// The core of the visitor framework: steps, boxes, lazy cells, the generic layout of records and
// variants, visitors over small sums and free visitors.
#include "codec/Hylo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <variant>
#include <vector>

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

// ----- Steps

TEST(Step, MakingAStepPerformsNothing) {
  Log log = newLog();
  Step<int> s = [log] {
    log->push_back("s");
    return 1;
  };
  auto t = then(s, [log](int x) -> Step<int> {
    log->push_back("f");
    return pure(x + 1);
  });
  // t gives 1 + 1 = 2 and m turns it into 20. The log stays empty until m is performed, and then
  // each part logs once.
  auto m = mapStep([](int x) { return x * 10; }, t);
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(m(), 20);
  EXPECT_EQ(joined(log), "s f");
}

TEST(Step, ChainPassesThroughBothInOrder) {
  Log log = newLog();
  auto k = [log](int x) -> Step<int> { return [log, x] { log->push_back("k"); return x + 1; }; };
  auto c = [log](int x) -> Step<int> { return [log, x] { log->push_back("c"); return x * 2; }; };
  // k runs first: (3 + 1) * 2 = 8. The other order would give 3 * 2 + 1 = 7, so the number alone
  // tells them apart.
  EXPECT_EQ(chain(k, c)(3)(), 8);
  EXPECT_EQ(joined(log), "k c");
}

TEST(Step, ContextChangeWrapsEveryPerformance) {
  Log log = newLog();
  ContextChange c = testing::countingChange(log);
  // The change is applied once but takes effect at each performance, so performing s twice logs c
  // twice.
  Step<int> s = c(pure(5));
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(s(), 5);
  EXPECT_EQ(s(), 5);
  EXPECT_EQ(joined(log), "c c");
  EXPECT_EQ(ContextChange::identity()(pure(7))(), 7);
}

TEST(Step, ChangeThatSkipsItsStepFails) {
  // The change is given the step as a function to call and never calls it, so there is no result
  // to return; that must surface as StepFailure and not as a made-up value.
  ContextChange skip([](const Fn<void()>&) {});
  EXPECT_THROW(skip(pure(1))(), StepFailure);
}

TEST(Step, FailureStopsThen) {
  Log log = newLog();
  Step<int> bad = []() -> int { throw StepFailure("boom"); };
  auto t = then(bad, [log](int) -> Step<int> {
    log->push_back("after");
    return pure(0);
  });
  EXPECT_THROW(t(), StepFailure);
  EXPECT_TRUE(log->empty());
}

// A callable's captures, counted: copies of the callable, and how many are alive.
struct Tally {
  int copies = 0;
  int alive = 0;
};
// Every constructor raises alive and the destructor lowers it, so alive also counts moved-from
// objects until they are destroyed. A move leaves copies alone, which lets the tests tell sharing
// and moving from copying.
struct Counted {
  explicit Counted(Tally* t) : t(t) { ++t->alive; }
  Counted(const Counted& o) : t(o.t) {
    ++t->copies;
    ++t->alive;
  }
  Counted(Counted&& o) noexcept : t(o.t) { ++t->alive; }
  ~Counted() { --t->alive; }
  Tally* t;
};

// Sharing must not be visible through the calls: a callable that is not mutable keeps its captures
// unchanged, so one object can serve every copy, while a mutable one needs its own. Tally shows
// which happened.
TEST(Fn, CopiesShareALargeConstCallableAndCopyEveryOther) {
  Tally tally;
  std::array<std::int64_t, 16> large{};  // too large to be held in place
  large[3] = 4;
  {
    // A large lambda that is not mutable: its copies share it, and it goes with the last.
    Fn<std::int64_t(std::int64_t)> f = [c = Counted(&tally), large](std::int64_t x) { return x + large[3]; };
    Fn<std::int64_t(std::int64_t)> g = f;
    Fn<std::int64_t(std::int64_t)> h = std::move(g);
    EXPECT_EQ(tally.copies, 0);
    EXPECT_EQ(tally.alive, 1);
    f = nullptr;
    EXPECT_EQ(tally.alive, 1);
    EXPECT_EQ(h(1), 5);
    EXPECT_FALSE(static_cast<bool>(g));
    h = Fn<std::int64_t(std::int64_t)>();
    EXPECT_EQ(tally.alive, 0);
  }
  {
    // A mutable one keeps its state per copy.
    Fn<int()> f = [c = Counted(&tally), large, n = 0]() mutable { return ++n + static_cast<int>(large[0]); };
    EXPECT_EQ(f(), 1);
    // g is copied when n is 1, so it counts on to 2 by itself while f reaches 3.
    Fn<int()> g = f;
    EXPECT_EQ(tally.copies, 1);
    EXPECT_EQ(f(), 2);
    EXPECT_EQ(f(), 3);
    EXPECT_EQ(g(), 2);
  }
  EXPECT_EQ(tally.alive, 0);
  {
    // A small one, held in place, is copied; so is one that is only its bytes.
    tally = Tally{};
    Fn<int()> f = [c = Counted(&tally)] { return 7; };
    Fn<int()> g = f;
    EXPECT_EQ(tally.copies, 1);
    EXPECT_EQ(tally.alive, 2);
    int n = 40;
    int* p = &n;
    // p follows the variable, while n is captured by value. After n = 1 below, the call adds 1
    // through p, the captured 40 and x = 2, giving 43.
    Fn<int(int)> bytes = [p, n](int x) { return *p + n + x; };
    Fn<int(int)> copy = bytes;
    Fn<int(int)> moved = std::move(bytes);
    n = 1;
    EXPECT_EQ(copy(2), 43);
    EXPECT_EQ(moved(2), 43);
    EXPECT_FALSE(static_cast<bool>(bytes));
    EXPECT_EQ(g(), 7);
  }
  EXPECT_EQ(tally.alive, 0);
}

TEST(Box, HoldsSmallAndLargeValuesAndChecksType) {
  Box small(std::int64_t{42});
  Box large(std::vector<std::string>(100, "x"));
  Box copy = large;
  EXPECT_EQ(small.get<std::int64_t>(), 42);
  EXPECT_EQ(copy.get<std::vector<std::string>>().size(), 100u);
  // The type must match exactly: int is refused though 42 would fit.
  EXPECT_THROW(small.get<int>(), std::logic_error);
  Box moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.take<std::vector<std::string>>().size(), 100u);
  // Taking the vector out of moved leaves large whole, so the earlier copy did not hand over its
  // contents.
  EXPECT_EQ(large.get<std::vector<std::string>>().size(), 100u);
  // Moved by its bytes (a shared pointer), in place by its move (a string), on the heap.
  auto shared = std::make_shared<int>(5);
  Box a(shared), b(std::string("short")), c(std::array<std::int64_t, 8>{1, 2, 3});
  Box a2 = std::move(a), b2 = std::move(b), c2 = std::move(c);
  EXPECT_EQ(*a2.get<std::shared_ptr<int>>(), 5);
  // One reference is held by shared and one by a2; a count of 3 would mean that the move left a
  // reference in a.
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(b2.get<std::string>(), "short");
  EXPECT_EQ((c2.get<std::array<std::int64_t, 8>>()[2]), 3);
  a2 = Box();
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Lazy, WorksOutOnceOnFirstUse) {
  int calls = 0;
  auto l = Lazy<int>::deferred([&] { return ++calls; });
  // The copy is made before the first use, yet both show 1: copies share one cell, and the second
  // get does not call the function again.
  auto l2 = l;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(l.get(), 1);
  EXPECT_EQ(l2.get(), 1);
  EXPECT_EQ(calls, 1);
}

// ----- Layout of generic representations

TEST(GenericLayout, BalancedSplitPutsTheSmallerHalfLeft) {
  static_assert(std::is_same_v<Rep<Five>, M1<MetaD, M1<MetaC, Prod<Prod<F, F>, Prod<F, Prod<F, F>>>>>>);
  static_assert(std::is_same_v<Rep<Three>, M1<MetaD, M1<MetaC, Prod<F, Prod<F, F>>>>>);
  static_assert(std::is_same_v<Rep<One>, M1<MetaD, M1<MetaC, F>>>);
  static_assert(std::is_same_v<Rep<Nothing>, M1<MetaD, M1<MetaC, U1>>>);
  static_assert(std::is_same_v<Rep<Never>, M1<MetaD, V1>>);
  using C5 = M1<MetaC, Prod<Prod<F, F>, Prod<F, Prod<F, F>>>>;
  using CU = M1<MetaC, U1>;
  using CI = M1<MetaC, F>;
  static_assert(std::is_same_v<Rep<Choice3>, M1<MetaD, Sum<C5, Sum<CU, CI>>>>);
}

// Ends the recursion for whatever is neither M1 nor Sum, adding no letter.
template <class G> void pathOf(const Some<G>&, std::string&) {}
// Both overloads are declared before either is defined: the body for M1 must see the one for Sum,
// or it would pick the catch-all above and drop the rest of the path.
template <class L, class G> void pathOf(const Some<M1<L, G>>& s, std::string& out);
template <class G, class H> void pathOf(const Some<Sum<G, H>>& s, std::string& out);
template <class L, class G> void pathOf(const Some<M1<L, G>>& s, std::string& out) { pathOf(s.inner, out); }
template <class G, class H> void pathOf(const Some<Sum<G, H>>& s, std::string& out) {
  if (s.alt.index() == 0) {
    out += 'L';
    pathOf(std::get<0>(s.alt), out);
  } else {
    out += 'R';
    pathOf(std::get<1>(s.alt), out);
  }
}
template <class T> std::string pathOfValue(const T& v) {
  std::string out;
  pathOf(Generic<T>::from(v), out);
  return out;
}

TEST(GenericLayout, ConstructorPaths) {
  struct Case {
    Eight value;
    std::string path;
  };
  // With eight alternatives each path is the index in three binary digits, L for 0 and R for 1:
  // index 5 is 101, so RLR.
  const Case cases[] = {{Tag<0>{}, "LLL"}, {Tag<1>{}, "LLR"}, {Tag<2>{}, "LRL"}, {Tag<3>{}, "LRR"},
                        {Tag<4>{}, "RLL"}, {Tag<5>{}, "RLR"}, {Tag<6>{}, "RRL"}, {Tag<7>{}, "RRR"}};
  for (const auto& c : cases) EXPECT_EQ(pathOfValue(c.value), c.path) << c.value.index();
  // Three alternatives split one and two, so the first has a path of one letter and the others of
  // two.
  EXPECT_EQ(pathOfValue(Choice3(Five{})), "L");
  EXPECT_EQ(pathOfValue(Choice3(Nothing{})), "RL");
  EXPECT_EQ(pathOfValue(Choice3(std::int64_t{3})), "RR");
}

TEST(GenericLayout, ConversionsAreInverse) {
  Five f{1, 2, 3, 4, 5};
  auto some = Generic<Five>::from(f);
  // The fields are reached through pointers, so f must stay alive while some is read.
  EXPECT_EQ(*some.inner.inner.left.left.inner.value, 1);
  EXPECT_EQ(*some.inner.inner.right.right.right.inner.value, 5);
  Rep<Five> owned{{{{{{1}}, {{2}}}, {{{3}}, {{{4}}, {{5}}}}}}};
  EXPECT_EQ(Generic<Five>::to(std::move(owned)), f);
  Rep<Choice3> r = {Sum<M1<MetaC, Prod<Prod<F, F>, Prod<F, Prod<F, F>>>>,
                        Sum<M1<MetaC, U1>, M1<MetaC, F>>>::R1(
      Sum<M1<MetaC, U1>, M1<MetaC, F>>::R1({{{9}}}))};
  EXPECT_EQ(Generic<Choice3>::to(std::move(r)), Choice3(std::int64_t{9}));
}

TEST(GenericVisit, VoidVisitorOperationsNeedNothing) {
  auto b = buildHylo1<V1>();
  auto h = hoistHylo1<V1>(ContextChange::identity(), b);
  auto k = bindHylo1<V1>(h, [](V1) -> Step<int> { return pure(1); });
  (void)k;
  SUCCEED();
}

TEST(GenericVisit, SumTakesOnlyTheChosenSide) {
  Log log = newLog();
  auto v = Tracer<Sum<F, F>>::make(log, "");
  std::int64_t x = 3;
  // Both alternatives have the same type, so the side has to be chosen by index; a plain
  // conversion would be ambiguous.
  Some<Sum<F, F>> left{std::variant<Some<F>, Some<F>>(std::in_place_index<0>, Some<F>{{&x}})};
  Some<Sum<F, F>> right{std::variant<Some<F>, Some<F>>(std::in_place_index<1>, Some<F>{{&x}})};
  performHylo1(v, left);
  EXPECT_EQ(joined(log), "lbegin left 3 leftK");
  log->clear();
  performHylo1(v, right);
  EXPECT_EQ(joined(log), "rbegin right 3 rightK");
}

TEST(GenericVisit, BuildOfSumIsDrivenByTheCaller) {
  using S = Sum<F, Sum<M1<MetaC, U1>, F>>;
  auto b = buildHylo1<S>();
  // Drive the right side, then the right side of the nested sum, as a decoder would.
  auto outer = b.right(b.rightBegin());
  auto inner = outer.layer.get().right(outer.layer.get().rightBegin());
  auto field = inner.layer.get();  // M1<MetaS, K1<int64>>: a layer over the field
  auto k1 = field.layer.get();
  Box leaf = k1.layer.get().callback(42)();
  // The continuations run from the innermost layer outwards, each taking the result of the one
  // before.
  Box fieldResult = k1.continuation(std::move(leaf))();
  Box innerResult = field.continuation(std::move(fieldResult))();
  Box sumResult = inner.continuation(std::move(innerResult))();
  S rebuilt = outer.continuation(std::move(sumResult))();
  // ASSERT stops the test here if the left side was built, before std::get would throw.
  ASSERT_FALSE(rebuilt.isL1());
  const auto& nested = std::get<1>(rebuilt.alt);
  ASSERT_FALSE(nested.isL1());
  EXPECT_EQ(std::get<1>(nested.alt).unM1.unK1, 42);
}

TEST(FreeHylo, MappingKeepsTheLayer) {
  Log log = newLog();
  auto v = freeHyloFrom<DefaultHyloOf<std::int64_t>>(
      SimpleHylo<std::int64_t, std::int64_t>{[log](std::int64_t x) -> Step<std::int64_t> {
        return [log, x] {
          log->push_back("leaf");
          return x * 2;
        };
      }},
      [](std::int64_t y) { return pure(y + 1); });
  // For 5 the leaf gives 10 and the continuation 11, which mapped turns into text. replaced
  // ignores the result but still runs the leaf, so three performances log leaf three times.
  auto mapped = fmapFreeHylo([](std::int64_t y) { return std::to_string(y); }, v);
  auto replaced = replaceFreeHylo(std::string("c"), v);
  auto same = fmapFreeHylo([](std::int64_t y) { return y; }, v);
  using FH = Hylomorphism<FreeHyloOf<DefaultHyloOf<std::int64_t>>>;
  EXPECT_EQ(FH::perform(mapped, 5), "11");
  EXPECT_EQ(FH::perform(replaced, 5), "c");
  EXPECT_EQ(FH::perform(same, 5), 11);
  EXPECT_EQ(joined(log), "leaf leaf leaf");
  EXPECT_EQ(mapped.layer.get().callback ? 1 : 0, 1);
  auto built = FH::build();
  EXPECT_EQ(FH::perform(built, 8), 8);
}

}  // namespace
}  // namespace zarn::codec
