// List and strict-list visitors.
#include "codec/HyloList.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/HyloLeaf.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::joined;
using testing::Log;
using testing::newLog;

using Ints = std::vector<std::int64_t>;

// A visitor that logs every callback and threads the running sum as its state.
List_Hylo<std::int64_t, std::int64_t> summingList(const Log& log) {
  // begin is itself a step, so "begin" is logged when that step is performed. The state is a Box
  // of std::int64_t, and the callbacks below must read it back as that same type.
  return {[log] {
            log->push_back("begin");
            return Box(std::int64_t{0});
          },
          [log](Box s) {
            // The sum so far is copied out and logged as soon as the callback is called, before
            // the element is visited. That is why a hoisted trace shows element(0) ahead of the
            // "c" of its layer.
            std::int64_t acc = s.get<std::int64_t>();
            log->push_back("element(" + std::to_string(acc) + ")");
            return mkFreeHylo<DefaultHyloOf<std::int64_t>, Box>(
                SimpleHylo<std::int64_t, Box>{[log](std::int64_t x) -> Step<Box> {
                  // The boxed x is the layer's result, which walkElements passes to the
                  // continuation below as r.
                  return [log, x] {
                    log->push_back(std::string("x").append(std::to_string(x)));
                    return Box(x);
                  };
                }},
                [log, acc](Box r) -> Step<Box> {
                  // Logged when the continuation is called, not when its step is performed, so
                  // under a hoist "k" comes before the "c" of that step.
                  log->push_back("k");
                  return pure(Box(acc + r.get<std::int64_t>()));
                });
          },
          [log](Box s) -> Step<std::int64_t> {
            std::int64_t acc = s.get<std::int64_t>();
            return [log, acc] {
              log->push_back("end(" + std::to_string(acc) + ")");
              return acc;
            };
          }};
}

TEST(ListVisit, CallbackOrderAndStates) {
  struct Case {
    Ints list;
    std::string trace;
  };
  // Each element(n) shows the sum before that element: for {1, 2, 3} the states are 0, 1 and 3,
  // and end receives 6. An empty list still gets begin and end.
  const Case cases[] = {
      {{}, "begin end(0)"},
      {{5}, "begin element(0) x5 k end(5)"},
      {{1, 2, 3}, "begin element(0) x1 k element(1) x2 k element(3) x3 k end(6)"},
  };
  for (const auto& c : cases) {
    Log log = newLog();
    auto step = runHylo(summingList(log), c.list);
    EXPECT_TRUE(log->empty());
    step();
    EXPECT_EQ(joined(log), c.trace);
  }
}

TEST(ListVisit, FailingElementStopsTheWalk) {
  Log log = newLog();
  auto v = summingList(log);
  // Copied before v.element is replaced, since the new callback calls the old one.
  auto inner = v.element;
  v.element = [inner](Box s) {
    auto l = inner(std::move(s));
    // The layer is kept, so the element is still visited and logged; just the continuation
    // changes.
    return ElementLayer<std::int64_t>{l.layer, [k = l.continuation](Box r) -> Step<Box> {
                                        // r holds the visited element itself. For 2 the original
                                        // continuation is not called, so the trace stops at x2
                                        // without a "k", and neither element 3 nor end is reached.
                                        if (r.get<std::int64_t>() == 2)
                                          return []() -> Box { throw StepFailure("two"); };
                                        return k(std::move(r));
                                      }};
  };
  EXPECT_THROW(performHylo(v, Ints{1, 2, 3}), StepFailure);
  EXPECT_EQ(joined(log), "begin element(0) x1 k element(1) x2");
}

TEST(ListVisit, RebuildAndContract) {
  const Ints cases[] = {{}, {7}, {1, -2, 3, 4}};
  for (const auto& xs : cases) {
    auto b = buildHylo<Ints>();
    EXPECT_EQ(performHylo(b, xs), xs);
    EXPECT_EQ(performHylo(bindHylo<Ints>(b, [](Ints x) { return pure(std::move(x)); }), xs), xs);
    EXPECT_EQ(performHylo(hoistHylo<Ints>(ContextChange::identity(), b), xs), xs);
    StrictList<std::int64_t> sl{xs};
    EXPECT_EQ(performHylo(buildHylo<StrictList<std::int64_t>>(), sl), sl);
  }
  // The element visitor is here a list visitor too, and the empty inner list must keep its place
  // between its neighbours.
  std::vector<Ints> nested{{1}, {}, {2, 3}};
  EXPECT_EQ(performHylo(buildHylo<std::vector<Ints>>(), nested), nested);
}

// Drives a rebuilding visitor's element callback with x from state s.
template <class V> Box push(const V& v, Box s, std::int64_t x) {
  // One turn of walkElements done by hand, which lets a test keep and reuse the states in between.
  // It calls the layer's callback directly, so it suits elements whose visitor is a single
  // callback, such as integers.
  auto layer = v.element(std::move(s));
  Box r = layer.layer.get().callback(x)();
  return layer.continuation(std::move(r))();
}

TEST(ListVisit, RebuildingStatesAreValues) {
  auto b = buildHylo<Ints>();
  Box s0 = b.begin();
  Box s1 = push(b, s0, 1);
  Box s2 = push(b, s1, 2);
  // The store already holds 2 at index 1, so tryAppend(1) fails and push copies s1's single
  // element into a new store before adding 9. Without that copy, s2 and fork would share one slot.
  Box fork = push(b, s1, 9);  // s1 handed on a second time
  Box s3 = push(b, s2, 3);
  EXPECT_EQ(b.end(s0)(), Ints{});
  // s1, s2 and s3 share a store, so end has to copy the elements; moving them out would spoil the
  // later checks.
  EXPECT_EQ(b.end(s1)(), Ints{1});
  EXPECT_EQ(b.end(s2)(), (Ints{1, 2}));
  EXPECT_EQ(b.end(fork)(), (Ints{1, 9}));
  EXPECT_EQ(b.end(s3)(), (Ints{1, 2, 3}));
  EXPECT_EQ(b.end(push(b, fork, 10))(), (Ints{1, 9, 10}));
}

TEST(ListVisit, HoistAndBind) {
  Log log = newLog();
  auto v = hoistHylo<Ints>(testing::countingChange(log), summingList(log));
  performHylo(v, Ints{1, 2});
  // A "c" precedes begin, each layer's step, each continuation's step and end, which makes 2n + 2
  // in all: 6 for two elements.
  EXPECT_EQ(joined(log), "c begin element(0) c x1 k c element(1) c x2 k c c end(3)");
  log->clear();
  auto k1 = bindHylo<Ints>(summingList(log), [log](std::int64_t s) -> Step<std::int64_t> {
    return [log, s] {
      log->push_back("f");
      return s * 10;
    };
  });
  // bindList changes end alone, so f and g run once each after the whole walk: 4, then 40, then
  // "40".
  auto k2 = bindHylo<Ints>(k1, [log](std::int64_t s) -> Step<std::string> {
    return [log, s] {
      log->push_back("g");
      return std::to_string(s);
    };
  });
  EXPECT_EQ(performHylo(k2, Ints{4}), "40");
  EXPECT_EQ(joined(log), "begin element(0) x4 k end(4) f g");
}

TEST(StrictListVisit, BeginReceivesTheCount) {
  for (std::size_t n : {0u, 1u, 3u}) {
    Log log = newLog();
    auto plain = summingList(log);
    StrictList_Hylo<std::int64_t, std::int64_t> v{
        [log, b = plain.begin](std::int64_t count) {
          log->push_back("count=" + std::to_string(count));
          return b;
        },
        plain.element, plain.end};
    auto h = hoistHylo<StrictList<std::int64_t>>(ContextChange::identity(), v);
    // The parentheses make n elements of value 1, whose sum is n; braces would make the two
    // elements n and 1.
    StrictList<std::int64_t> sl{Ints(n, 1)};
    EXPECT_EQ(performHylo(h, sl), static_cast<std::int64_t>(n));
    EXPECT_EQ(log->front(), "count=" + std::to_string(n));
  }
}

TEST(StrictListVisit, RebuildIgnoresTheCount) {
  auto b = buildHylo<StrictList<std::int64_t>>();
  // The announced count disagrees with the pushes on purpose, here 5 against 2 and below 0 against
  // 3. The result follows the pushes, since the rebuilding begin drops its argument.
  Box s = b.begin(5)();
  s = push(b, std::move(s), 1);
  s = push(b, std::move(s), 2);
  EXPECT_EQ(b.end(s)().list, (Ints{1, 2}));
  Box t = b.begin(0)();
  for (int i = 0; i < 3; ++i) t = push(b, std::move(t), i);
  EXPECT_EQ(b.end(t)().list, (Ints{0, 1, 2}));
}

TEST(ListVisit, LongListsRunInALoop) {
  // Deep recursion per element would overflow the stack long before this length.
  Ints big(100000);
  // Distinct values make a lost or swapped element visible. The last index, 99999, falls in block
  // 12 of the log (99999 / 16 + 1 = 6250, between 4096 and 8192), so the comparison also covers
  // the block arithmetic.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int64_t>(i);
  auto rebuilt = performHylo(buildHylo<Ints>(), big);
  EXPECT_EQ(rebuilt, big);
  auto hoisted = hoistHylo<Ints>(ContextChange::identity(), buildHylo<Ints>());
  EXPECT_EQ(performHylo(hoisted, big).size(), big.size());
}

}  // namespace
}  // namespace zarn::codec
