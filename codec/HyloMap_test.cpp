// Map visitor.
#include "codec/HyloMap.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec/HyloLeaf.hpp"
#include "codec/CodecTesting.hpp"
#include "codec/HyloText.hpp"

namespace zarn::codec {
namespace {

// A key whose ordering looks at `k` only, so that equal keys can still be told apart.
struct Key {
  std::int64_t k = 0;
  // Ignored by ByK, so it tells which of two equivalent keys ended up in the map.
  std::string tag;
};
struct ByK {
  // Keys are equivalent when neither is less, so {2, "first"} and {2, "second"} compete for one
  // entry.
  bool operator()(const Key& a, const Key& b) const { return a.k < b.k; }
};

}  // namespace
// An explicit specialization must be declared in a namespace that encloses its template, so the
// unnamed namespace is closed around this line and reopened after it.
template <> struct Generic<Key> : Record<Key, &Key::k, &Key::tag> {};
namespace {

using testing::joined;
using testing::Log;
using testing::newLog;
using IntMap = std::map<std::int64_t, std::string>;

// Logs each callback with the state it receives; the state counts the callbacks so far.
Map_Hylo<std::int64_t, std::string, std::string> tracingMap(const Log& log) {
  // The label is captured as a bare pointer, so it must outlive the visitor; a string literal
  // does.
  auto intLeaf = [log](const char* what) {
    return SimpleHylo<std::int64_t, Box>{[log, what](std::int64_t x) -> Step<Box> {
      return [log, what, x] {
        log->push_back(std::string(what) + std::to_string(x));
        return Box(x);
      };
    }};
  };
  return {[log](std::int64_t n) -> Step<Box> {
            return [log, n] {
              log->push_back("begin" + std::to_string(n));
              // The state is a plain int, and the callbacks below read it with get<int>; another
              // type here would break them.
              return Box(0);
            };
          },
          [log, intLeaf](Box s) {
            log->push_back("key@" + std::to_string(s.get<int>()));
            return mkFreeHylo<DefaultHyloOf<std::int64_t>, Box>(
                intLeaf("k"), [n = s.get<int>()](Box) { return pure(Box(n + 1)); });
          },
          [log](Box t) {
            log->push_back("value@" + std::to_string(t.get<int>()));
            return mkFreeHylo<DefaultHyloOf<std::string>, Box>(
                STXT_Hylo<Box>{[log](Bytes b) -> Step<Box> {
                  // b is captured by value because the step runs after the callback has returned.
                  return [log, b] {
                    log->push_back(b.toString());
                    // An empty Box will do, as the continuation below does not read it.
                    return Box();
                  };
                }},
                [n = t.get<int>()](Box) { return pure(Box(n + 1)); });
          },
          [log](Box s) -> Step<std::string> {
            // Logged when end is called, so a hoisted trace shows end@2 before the "c" of the end
            // step.
            log->push_back("end@" + std::to_string(s.get<int>()));
            return pure(std::string("done"));
          }};
}

TEST(MapVisit, EntriesInKeyOrderWithStatesThreaded) {
  struct Case {
    IntMap map;
    std::string trace;
  };
  // The third map is written out of order but visited as 1, 2, 3. Each entry adds two to the
  // state, so three entries reach end@6.
  const Case cases[] = {
      {{}, "begin0 end@0"},
      {{{5, "a"}}, "begin1 key@0 k5 value@1 a end@2"},
      {{{3, "c"}, {1, "a"}, {2, "b"}},
       "begin3 key@0 k1 value@1 a key@2 k2 value@3 b key@4 k3 value@5 c end@6"},
  };
  for (const auto& c : cases) {
    Log log = newLog();
    auto s = runHylo(tracingMap(log), c.map);
    EXPECT_TRUE(log->empty());
    EXPECT_EQ(s(), "done");
    EXPECT_EQ(joined(log), c.trace);
  }
}

TEST(MapVisit, FailingValueStopsTheWalk) {
  Log log = newLog();
  auto v = tracingMap(log);
  auto value = v.value;
  v.value = [value](Box t) {
    auto l = value(std::move(t));
    // The value's layer is kept, so "a" is logged before the replaced continuation's step throws.
    // The second key and end are then never reached.
    return FreeHylo<DefaultHyloOf<std::string>, Box>{l.layer, [](Box) -> Step<Box> {
                                                       return []() -> Box { throw StepFailure("x"); };
                                                     }};
  };
  EXPECT_THROW(performHylo(v, IntMap{{1, "a"}, {2, "b"}}), StepFailure);
  EXPECT_EQ(joined(log), "begin2 key@0 k1 value@1 a");
}

// Drives a rebuilding map visitor with one pair.
template <class V, class K, class Val> Box insert(const V& v, Box s, const K& k, const Val& x) {
  // One turn of performMapLoop by hand: the key's continuation yields the state t, which carries
  // the key until the value arrives. Tests can thus send keys out of order or repeated, which a
  // real std::map could not supply.
  auto kl = v.key(std::move(s));
  Box t = kl.continuation(performHylo(kl.layer.get(), k))();
  auto vl = v.value(std::move(t));
  return vl.continuation(performHylo(vl.layer.get(), x))();
}

TEST(MapVisit, RebuildLaterEqualKeyWinsKeyAndValue) {
  using M = std::map<Key, std::string, ByK>;
  auto b = buildHylo<M>();
  // The count is ignored by the rebuilding visitor: 5 is announced and three pairs follow.
  Box s = b.begin(5)();
  s = insert(b, std::move(s), Key{2, "first"}, std::string("A"));
  s = insert(b, std::move(s), Key{1, "one"}, std::string("B"));
  s = insert(b, std::move(s), Key{2, "second"}, std::string("C"));
  M m = b.end(s)();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->second, "B");
  // The pairs are kept in arrival order and inserted by end, where insertReplacing erases the {2,
  // "first"} entry before adding the later one. Assigning to the found entry would update the
  // value but leave the tag "first".
  EXPECT_EQ(m.rbegin()->first.tag, "second");
  EXPECT_EQ(m.rbegin()->second, "C");
  EXPECT_TRUE(b.end(b.begin(3)())().empty());
}

TEST(MapVisit, RebuildStatesAreValues) {
  auto b = buildHylo<IntMap>();
  Box s0 = b.begin(0)();
  Box s1 = insert(b, s0, std::int64_t{1}, std::string("a"));
  // s1 is the newest log of its store, so this pair is appended in place.
  Box x = insert(b, s1, std::int64_t{2}, std::string("b"));
  // Index 1 is now taken by x's pair, so the push copies s1's one pair to a new store. Neither
  // branch sees the other's entry.
  Box y = insert(b, s1, std::int64_t{3}, std::string("c"));
  EXPECT_EQ(b.end(s0)(), IntMap{});
  EXPECT_EQ(b.end(x)(), (IntMap{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(b.end(y)(), (IntMap{{1, "a"}, {3, "c"}}));
}

TEST(MapVisit, RoundTripHoistAndBind) {
  const IntMap cases[] = {{}, {{1, "x"}}, {{-5, ""}, {0, "é"}, {9, "nine"}}};
  for (const auto& m : cases) {
    auto b = buildHylo<IntMap>();
    EXPECT_EQ(performHylo(b, m), m);
    EXPECT_EQ(performHylo(hoistHylo<IntMap>(ContextChange::identity(), b), m), m);
    EXPECT_EQ(performHylo(bindHylo<IntMap>(b, [](IntMap x) { return pure(std::move(x)); }), m), m);
  }
  Log log = newLog();
  auto h = hoistHylo<IntMap>(testing::countingChange(log), tracingMap(log));
  // Bound after the hoist, so the step that logs "f" gets no "c" of its own. The result 4 is the
  // length of "done".
  auto k = bindHylo<IntMap>(h, [log](std::string s) -> Step<std::size_t> {
    return [log, s] {
      log->push_back("f");
      return s.size();
    };
  });
  EXPECT_EQ(performHylo(k, IntMap{{1, "a"}}), 4u);
  // There is one "c" for begin, four per entry (the layer and the continuation of both key and
  // value) and one for end, so one entry gives 6.
  EXPECT_EQ(joined(log), "c begin1 key@0 c k1 c value@1 c a c end@2 c f");
}

TEST(MapVisit, LargeMapsRunInALoop) {
  std::map<std::int64_t, std::int64_t> m;
  // Values differ from their keys except at 0, so a pair put together wrongly would show in the
  // comparison.
  for (std::int64_t i = 0; i < 20000; ++i) m.emplace(i, -i);
  EXPECT_EQ(performHylo(buildHylo<decltype(m)>(), m), m);
}

}  // namespace
}  // namespace zarn::codec
