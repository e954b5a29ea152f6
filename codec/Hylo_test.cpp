// The core of the visitor framework: steps, generic layout, products, sums, layers.
#include "codec/Hylo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

struct Five {
  std::int64_t a, b, c, d, e;
  friend bool operator==(const Five&, const Five&) = default;
};
struct One {
  std::int64_t x;
  friend bool operator==(const One&, const One&) = default;
};
struct Three {
  std::int64_t x, y, z;
  friend bool operator==(const Three&, const Three&) = default;
};
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Never {};
template <int I> struct Tag {
  std::int64_t v = I;
  friend bool operator==(const Tag&, const Tag&) = default;
};
using Eight = std::variant<Tag<0>, Tag<1>, Tag<2>, Tag<3>, Tag<4>, Tag<5>, Tag<6>, Tag<7>>;
using Choice3 = std::variant<Five, Nothing, std::int64_t>;
struct Tree {
  std::int64_t value = 0;
  std::vector<Tree> kids;
  friend bool operator==(const Tree&, const Tree&) = default;
};
struct Wrapped {
  std::variant<One, Nothing> v;
  friend bool operator==(const Wrapped&, const Wrapped&) = default;
};

}  // namespace

template <> struct Generic<Five> : Record<Five, &Five::a, &Five::b, &Five::c, &Five::d, &Five::e> {};
template <> struct Generic<One> : Record<One, &One::x> {};
template <> struct Generic<Three> : Record<Three, &Three::x, &Three::y, &Three::z> {};
template <> struct Generic<Nothing> : Record<Nothing> {};
template <> struct Generic<Never> : NoConstructors<Never> {};
template <int I> struct Generic<Tag<I>> : Record<Tag<I>, &Tag<I>::v> {};
template <> struct Generic<Eight> : Variant<Eight> {};
template <> struct Generic<Choice3> : Variant<Choice3> {};
template <> struct Generic<Tree> : Record<Tree, &Tree::value, &Tree::kids> {};
template <> struct Generic<Wrapped> : WrappedVariant<Wrapped, &Wrapped::v> {};

namespace {

using testing::joined;
using testing::Log;
using testing::newLog;
using testing::Tracer;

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
  auto m = mapStep([](int x) { return x * 10; }, t);
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(m(), 20);
  EXPECT_EQ(joined(log), "s f");
}

TEST(Step, ChainPassesThroughBothInOrder) {
  Log log = newLog();
  auto k = [log](int x) -> Step<int> { return [log, x] { log->push_back("k"); return x + 1; }; };
  auto c = [log](int x) -> Step<int> { return [log, x] { log->push_back("c"); return x * 2; }; };
  EXPECT_EQ(chain(k, c)(3)(), 8);
  EXPECT_EQ(joined(log), "k c");
}

TEST(Step, ContextChangeWrapsEveryPerformance) {
  Log log = newLog();
  ContextChange c = testing::countingChange(log);
  Step<int> s = c(pure(5));
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(s(), 5);
  EXPECT_EQ(s(), 5);
  EXPECT_EQ(joined(log), "c c");
  EXPECT_EQ(ContextChange::identity()(pure(7))(), 7);
}

TEST(Step, ChangeThatSkipsItsStepFails) {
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

TEST(Box, HoldsSmallAndLargeValuesAndChecksType) {
  Box small(std::int64_t{42});
  Box large(std::vector<std::string>(100, "x"));
  Box copy = large;
  EXPECT_EQ(small.get<std::int64_t>(), 42);
  EXPECT_EQ(copy.get<std::vector<std::string>>().size(), 100u);
  EXPECT_THROW(small.get<int>(), std::logic_error);
  Box moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.take<std::vector<std::string>>().size(), 100u);
  EXPECT_EQ(large.get<std::vector<std::string>>().size(), 100u);
  // Moved by its bytes (a shared pointer), in place by its move (a string), on the heap.
  auto shared = std::make_shared<int>(5);
  Box a(shared), b(std::string("short")), c(std::array<std::int64_t, 8>{1, 2, 3});
  Box a2 = std::move(a), b2 = std::move(b), c2 = std::move(c);
  EXPECT_EQ(*a2.get<std::shared_ptr<int>>(), 5);
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(b2.get<std::string>(), "short");
  EXPECT_EQ((c2.get<std::array<std::int64_t, 8>>()[2]), 3);
  a2 = Box();
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Lazy, WorksOutOnceOnFirstUse) {
  int calls = 0;
  auto l = Lazy<int>::deferred([&] { return ++calls; });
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

template <class G> void pathOf(const Some<G>&, std::string&) {}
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
  const Case cases[] = {{Tag<0>{}, "LLL"}, {Tag<1>{}, "LLR"}, {Tag<2>{}, "LRL"}, {Tag<3>{}, "LRR"},
                        {Tag<4>{}, "RLL"}, {Tag<5>{}, "RLR"}, {Tag<6>{}, "RRL"}, {Tag<7>{}, "RRR"}};
  for (const auto& c : cases) EXPECT_EQ(pathOfValue(c.value), c.path) << c.value.index();
  EXPECT_EQ(pathOfValue(Choice3(Five{})), "L");
  EXPECT_EQ(pathOfValue(Choice3(Nothing{})), "RL");
  EXPECT_EQ(pathOfValue(Choice3(std::int64_t{3})), "RR");
}

TEST(GenericLayout, ConversionsAreInverse) {
  Five f{1, 2, 3, 4, 5};
  auto some = Generic<Five>::from(f);
  EXPECT_EQ(*some.inner.inner.left.left.inner.value, 1);
  EXPECT_EQ(*some.inner.inner.right.right.right.inner.value, 5);
  Rep<Five> owned{{{{{{1}}, {{2}}}, {{{3}}, {{{4}}, {{5}}}}}}};
  EXPECT_EQ(Generic<Five>::to(std::move(owned)), f);
  Rep<Choice3> r = {Sum<M1<MetaC, Prod<Prod<F, F>, Prod<F, Prod<F, F>>>>,
                        Sum<M1<MetaC, U1>, M1<MetaC, F>>>::R1(
      Sum<M1<MetaC, U1>, M1<MetaC, F>>::R1({{{9}}}))};
  EXPECT_EQ(Generic<Choice3>::to(std::move(r)), Choice3(std::int64_t{9}));
}

// ----- Callback order through the generic layout

template <class T> std::string traceRun(const T& value) {
  Log log = newLog();
  auto v = mkFreeHylo<DefaultHylo1Of<Rep<T>>, Box>(Tracer<Rep<T>>::make(log, ""),
                                                    [log](Box b) {
                                                      log->push_back("top");
                                                      return pure(std::move(b));
                                                    });
  Step<Box> s = runHylo(v, value);
  EXPECT_TRUE(log->empty()) << "making the step called a callback";
  s();
  return joined(log);
}

TEST(GenericVisit, CallbackOrder) {
  EXPECT_EQ(traceRun(Three{1, 2, 3}),
            "begin left 1 leftK right Rbegin Rleft 2 RleftK Rright 3 RrightK rightK top");
  EXPECT_EQ(traceRun(Five{1, 2, 3, 4, 5}),
            "begin left Lbegin Lleft 1 LleftK Lright 2 LrightK leftK right Rbegin Rleft 3 RleftK "
            "Rright RRbegin RRleft 4 RRleftK RRright 5 RRrightK RrightK rightK top");
  EXPECT_EQ(traceRun(One{7}), "7 top");
  EXPECT_EQ(traceRun(Nothing{}), "unit top");
  EXPECT_EQ(traceRun(Choice3(std::int64_t{4})), "rbegin right Rrbegin Rright 4 RrightK rightK top");
  EXPECT_EQ(traceRun(Choice3(Nothing{})), "rbegin right Rlbegin Rleft RLunit RleftK rightK top");
  EXPECT_EQ(traceRun(Eight(Tag<5>{})),
            "rbegin right Rlbegin Rleft RLrbegin RLright 5 RLrightK RleftK rightK top");
}

TEST(GenericVisit, FailingBeginStopsTheProduct) {
  Log log = newLog();
  auto inner = Tracer<Rep<Three>>::make(log, "");
  inner.layer.get();  // the product's visitor sits two layers down
  using P = Prod<F, Prod<F, F>>;
  Pair_Hylo<F, Prod<F, F>, Box> pair = Tracer<P>::make(log, "");
  pair.begin = []() -> Box { throw StepFailure("no"); };
  Three t{1, 2, 3};
  auto some = Generic<Three>::from(t);
  EXPECT_THROW(performHylo1(pair, some.inner.inner), StepFailure);
  EXPECT_TRUE(log->empty());
  Pair_Hylo<F, Prod<F, F>, Box> pair2 = Tracer<P>::make(log, "");
  pair2.left = [log](Box) -> FreeHylo<DefaultHylo1Of<F>, Box> {
    log->push_back("left");
    return mkFreeHylo<DefaultHylo1Of<F>, Box>(Tracer<F>::make(log, "L"), [](Box) -> Step<Box> {
      return []() -> Box { throw StepFailure("left failed"); };
    });
  };
  EXPECT_THROW(performHylo1(pair2, some.inner.inner), StepFailure);
  EXPECT_EQ(joined(log), "begin left 1");
}

// ----- The contract of the four operations over records and variants

template <class T> void expectRoundTrip(const T& value) {
  auto build = buildHylo<T>();
  EXPECT_EQ(performHylo(build, value), value);
  // Binding with pure changes nothing; hoisting with the identity behaves like the original.
  auto bound = bindHylo<T>(build, [](T x) { return pure(std::move(x)); });
  EXPECT_EQ(performHylo(bound, value), value);
  auto hoisted = hoistHylo<T>(ContextChange::identity(), build);
  EXPECT_EQ(performHylo(hoisted, value), value);
}

TEST(GenericVisit, BuildRebuildsEqualValues) {
  expectRoundTrip(Five{1, -2, 3, 4, 5});
  expectRoundTrip(One{9});
  expectRoundTrip(Three{7, 8, 9});
  expectRoundTrip(Nothing{});
  for (std::size_t i = 0; i < 8; ++i) {
    Eight e = Tag<0>{};
    switch (i) {
      case 1: e = Tag<1>{}; break;
      case 2: e = Tag<2>{}; break;
      case 3: e = Tag<3>{}; break;
      case 4: e = Tag<4>{}; break;
      case 5: e = Tag<5>{}; break;
      case 6: e = Tag<6>{}; break;
      case 7: e = Tag<7>{}; break;
      default: break;
    }
    expectRoundTrip(e);
  }
  expectRoundTrip(Choice3(Five{5, 4, 3, 2, 1}));
  expectRoundTrip(Choice3(Nothing{}));
  expectRoundTrip(Wrapped{One{3}});
  expectRoundTrip(Wrapped{Nothing{}});
  expectRoundTrip(Tree{1, {Tree{2, {}}, Tree{3, {Tree{4, {}}}}}});
}

TEST(GenericVisit, BindTwiceComposesInOrder) {
  Log log = newLog();
  auto b1 = bindHylo<Three>(buildHylo<Three>(), [log](Three t) -> Step<std::int64_t> {
    return [log, t] {
      log->push_back("k1");
      return t.x + t.y + t.z;
    };
  });
  auto b2 = bindHylo<Three>(b1, [log](std::int64_t s) -> Step<std::string> {
    return [log, s] {
      log->push_back("k2");
      return std::to_string(s);
    };
  });
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(performHylo(b2, Three{1, 2, 3}), "6");
  EXPECT_EQ(joined(log), "k1 k2");
}

TEST(GenericVisit, HoistPassesEveryStepThroughTheChange) {
  Log log = newLog();
  auto traced = mkFreeHylo<DefaultHylo1Of<Rep<Three>>, Box>(Tracer<Rep<Three>>::make(log, ""),
                                                             [](Box b) { return pure(std::move(b)); });
  auto hoisted = hoistHylo<Three>(testing::countingChange(log), traced);
  EXPECT_TRUE(log->empty());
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
  EXPECT_FALSE(log->empty());
}

TEST(GenericVisit, SharedRebuildingVisitorAcrossThreads) {
  std::vector<Five> xs;
  for (std::int64_t i = 0; i < 200; ++i) xs.push_back(Five{i, i + 1, i + 2, i + 3, i + 4});
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { ok[t] = performHylo(buildHylo<std::vector<Five>>(), xs) == xs; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST(GenericVisit, RecursiveTypeVisitorsAreFinite) {
  // Making, hoisting and binding the visitor of a recursive type terminates, and the nested
  // visitors are made only when reached.
  auto b = freeHyloFold<Tree>();  // a fresh rebuilding visitor, not the shared one
  EXPECT_FALSE(b.layer.forced());
  auto h = hoistHylo<Tree>(ContextChange::identity(), b);
  auto k = bindHylo<Tree>(h, [](Tree t) { return pure(t.kids.size()); });
  EXPECT_FALSE(b.layer.forced());
  Tree deep{0, {}};
  for (int i = 1; i < 50; ++i) deep = Tree{i, {deep}};
  EXPECT_EQ(performHylo(k, deep), 1u);
  EXPECT_EQ(performHylo(b, deep), deep);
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
  Box fieldResult = k1.continuation(std::move(leaf))();
  Box innerResult = field.continuation(std::move(fieldResult))();
  Box sumResult = inner.continuation(std::move(innerResult))();
  S rebuilt = outer.continuation(std::move(sumResult))();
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
