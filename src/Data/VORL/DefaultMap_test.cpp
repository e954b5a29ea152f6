/*
 * Checks a map made of one default value plus per-key overrides, keyed by SystemName. Each test
 * builds small maps, default first and overrides second, passes them to free functions and
 * compares the results with literal values. Lookup, mapping, traversal, folds, merging and text
 * display are covered in turn. Many expected results depend on the visiting order: the default,
 * then the overrides in key order (AnySystem, Linux_X86_64, Linux_ARM64), whatever order the
 * initialiser lists them in. The tests share no state, so they can run in any order.
 */
#include "src/Data/VORL/DefaultMap.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/Data/VORL/SystemName.hpp"

namespace zarn::vorl {
namespace {

using S = SystemName;
using IntMap = DefaultMap<SystemName, std::int64_t>;

TEST(DefaultMap, LookupFallsBackToTheDefaultOnly) {
  IntMap none{7, {}};
  IntMap x86{7, {{S::Linux_X86_64, 9}}};
  IntMap any{7, {{S::AnySystem, 1}}};
  IntMap same{7, {{S::Linux_ARM64, 7}}};
  struct Case {
    // Cases point at the maps above instead of copying them, so those maps must stay alive as long
    // as the table.
    const IntMap* m;
    SystemName key;
    std::int64_t want;
  };
  const Case cases[] = {
      {&none, S::AnySystem, 7},    {&none, S::Linux_ARM64, 7},  {&x86, S::Linux_X86_64, 9},
      {&x86, S::AnySystem, 7},     {&x86, S::Linux_ARM64, 7},
      // An AnySystem override is the value for AnySystem alone.
      {&any, S::AnySystem, 1},     {&any, S::Linux_X86_64, 7},
      {&same, S::Linux_ARM64, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(lookupDefaultMap(c.key, *c.m), c.want);
  // An override equal to the default is kept: the two values differ.
  EXPECT_NE(none, same);
}

TEST(DefaultMap, MappingKeepsTheKeys) {
  IntMap m{1, {{S::Linux_ARM64, 3}, {S::AnySystem, 2}}};
  // The callback may change the value type, here from integer to text. The default goes through it
  // as well: 1 becomes "10", just as the overrides 2 and 3 become "20" and "30".
  auto shown = fmapDefaultMap([](std::int64_t v) { return std::to_string(v * 10); }, m);
  EXPECT_EQ(shown.defaultMapVal, "10");
  EXPECT_EQ(shown.defaultMapMap,
            (std::map<SystemName, std::string>{{S::AnySystem, "20"}, {S::Linux_ARM64, "30"}}));
  // The old values are ignored and only the key set survives, so both overrides stay present even
  // though they now equal the default.
  auto replaced = replaceAllDefaultMap(std::string("x"), m);
  EXPECT_EQ(replaced.defaultMapVal, "x");
  EXPECT_EQ(replaced.defaultMapMap,
            (std::map<SystemName, std::string>{{S::AnySystem, "x"}, {S::Linux_ARM64, "x"}}));
}

TEST(DefaultMap, TraversalVisitsDefaultThenKeyOrderAndStopsAtFailure) {
  // The values are numbered by expected visit: the default is 0 and the keys in sorted order hold
  // 1, 2, 3. Visiting in the written order would record 0, 3, 1, 2 instead.
  IntMap m{0, {{S::Linux_ARM64, 3}, {S::AnySystem, 1}, {S::Linux_X86_64, 2}}};
  std::vector<std::int64_t> seen;
  auto r = traverseDefaultMap(
      [&](std::int64_t v) {
        seen.push_back(v);
        return v + 100;
      },
      m);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3}));
  // Each result must land under the key its input came from, so 103 belongs to Linux_ARM64
  // although that key is written first in the input.
  EXPECT_EQ(r, (IntMap{100, {{S::AnySystem, 101}, {S::Linux_X86_64, 102}, {S::Linux_ARM64, 103}}}));

  // The second traversal records into the same vector, so the four earlier entries have to go
  // first.
  seen.clear();
  auto failOnDefault = [&](std::int64_t v) -> std::int64_t {
    seen.push_back(v);
    // The value is recorded before the throw. A final list of just 0 therefore shows that the
    // default was visited and that no override was tried after it failed.
    if (v == 0) throw std::runtime_error("bad");
    return v;
  };
  EXPECT_THROW(traverseDefaultMap(failOnDefault, m), std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0}));
}

TEST(DefaultMap, FoldsByTable) {
  IntMap none{5, {}};
  IntMap three{2, {{S::Linux_ARM64, 4}, {S::AnySystem, 3}}};
  // The two step functions take their arguments in opposite order: a right fold passes the element
  // first, a left fold passes the accumulator first.
  auto cons = [](std::int64_t x, std::string acc) { return std::to_string(x) + ":" + acc; };
  auto snoc = [](std::string acc, std::int64_t x) { return acc + ":" + std::to_string(x); };
  auto minus = [](std::int64_t a, std::int64_t b) { return a - b; };

  EXPECT_EQ(toListDefaultMap(none), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(toListDefaultMap(three), (std::vector<std::int64_t>{2, 3, 4}));
  // A map without overrides still holds its default as an element, so it is not null and its
  // length is 1.
  EXPECT_FALSE(nullDefaultMap(none));
  EXPECT_EQ(lengthDefaultMap(none), 1u);
  EXPECT_EQ(lengthDefaultMap(three), 3u);
  EXPECT_EQ(foldrDefaultMap(cons, std::string("z"), three), "2:3:4:z");
  EXPECT_EQ(foldlDefaultMap(snoc, std::string("z"), three), "z:2:3:4");
  // Subtraction is not associative, so it exposes the grouping: 2 - (3 - 4) is 3 from the right,
  // while (2 - 3) - 4 is -5 from the left.
  EXPECT_EQ(foldr1DefaultMap(minus, three), 2 - (3 - 4));
  EXPECT_EQ(foldl1DefaultMap(minus, three), (2 - 3) - 4);
  // With a single element there is nothing to combine, so the default comes back unchanged from
  // either side.
  EXPECT_EQ(foldr1DefaultMap(minus, none), 5);
  EXPECT_EQ(foldl1DefaultMap(minus, none), 5);
  // Joining text depends on order, so "234" also confirms that the default's piece comes before
  // those of the overrides.
  EXPECT_EQ(foldMapDefaultMap(std::plus<>{}, std::string(),
                              [](std::int64_t x) { return std::to_string(x); }, three),
            "234");
  EXPECT_EQ(sumDefaultMap(three), 9);
  EXPECT_EQ(productDefaultMap(three), 24);
  // The default counts here too. A fold over the overrides alone would find nothing to add or
  // multiply and could not give 5.
  EXPECT_EQ(sumDefaultMap(none), 5);
  EXPECT_EQ(productDefaultMap(none), 5);
  EXPECT_EQ(maximumDefaultMap(three), 4);
  EXPECT_EQ(minimumDefaultMap(three), 2);
  EXPECT_EQ(maximumDefaultMap(none), 5);
  EXPECT_TRUE(elemDefaultMap(std::int64_t{3}, three));
  EXPECT_FALSE(elemDefaultMap(std::int64_t{5}, three));
}

// Elements that compare by `key` alone, so ties can be told apart by `tag`.
struct Tagged {
  int key;
  char tag;
  // There is no < or > on this type, so the extrema functions have to manage with the comparisons
  // given here.
  bool operator==(const Tagged& o) const { return key == o.key; }
  bool operator<=(const Tagged& o) const { return key <= o.key; }
  bool operator>=(const Tagged& o) const { return key >= o.key; }
};

TEST(DefaultMap, ExtremaPreferTheEarliestOfEqualElements) {
  // The default and the AnySystem override tie at 5. The default is visited first, so 'd' must
  // win; letting a later equal element replace the current best would give 'a'.
  DefaultMap<SystemName, Tagged> m{{5, 'd'}, {{S::AnySystem, {5, 'a'}}, {S::Linux_ARM64, {1, 'r'}}}};
  EXPECT_EQ(maximumDefaultMap(m).tag, 'd');
  // The same tie for the minimum, now at 1, with the larger 5 placed last so that it cannot decide
  // the result.
  DefaultMap<SystemName, Tagged> n{{1, 'd'}, {{S::AnySystem, {1, 'a'}}, {S::Linux_ARM64, {5, 'r'}}}};
  EXPECT_EQ(minimumDefaultMap(n).tag, 'd');
}

TEST(DefaultMap, ElemStopsAtTheFirstEqualElement) {
  int comparisons = 0;
  struct Counted {
    int v;
    // The counter lives outside the object because the comparison is const, and through the
    // pointer copies of an element all add to the same total.
    int* count;
    bool operator==(const Counted& o) const {
      ++*count;
      return v == o.v;
    }
  };
  DefaultMap<SystemName, Counted> m{{1, &comparisons},
                                    {{S::AnySystem, {2, &comparisons}}, {S::Linux_ARM64, {3, &comparisons}}}};
  EXPECT_TRUE(elemDefaultMap(Counted{2, &comparisons}, m));
  // The default 1 is compared and differs, then AnySystem's 2 matches. Going on to Linux_ARM64
  // would make the count 3.
  EXPECT_EQ(comparisons, 2);
}

TEST(DefaultMap, ApplyMergesBothKeySets) {
  using Fn = std::function<std::string(const std::string&)>;
  // Wrapping both lambdas in Fn gives them one common type, which the map needs for its values.
  auto g = Fn([](const std::string& x) { return "g(" + x + ")"; });
  auto f = Fn([](const std::string& x) { return "f(" + x + ")"; });
  DefaultMap<SystemName, Fn> fs{g, {{S::Linux_X86_64, f}}};
  DefaultMap<SystemName, std::string> xs{"x", {{S::Linux_ARM64, "y"}}};
  // A key found on one side only is paired with the other side's default. Linux_X86_64 has a
  // function but no argument, giving f("x"); Linux_ARM64 has an argument but no function, giving
  // g("y").
  auto r = applyDefaultMap(fs, xs);
  EXPECT_EQ(r.defaultMapVal, "g(x)");
  EXPECT_EQ(r.defaultMapMap, (std::map<SystemName, std::string>{{S::Linux_X86_64, "f(x)"},
                                                                {S::Linux_ARM64, "g(y)"}}));
  auto plain = applyDefaultMap(DefaultMap<SystemName, Fn>{g, {}},
                               DefaultMap<SystemName, std::string>{"x", {}});
  EXPECT_TRUE(plain.defaultMapMap.empty());
}

TEST(DefaultMap, CombinationRules) {
  struct Case {
    const char* name;
    IntMap got;
    IntMap want;
  };
  // The overrides of a and c have no key in common, so the keepRight and keepLeft cases show how a
  // missing key is filled in; a and b share AnySystem.
  IntMap a{1, {{S::AnySystem, 10}}};
  IntMap b{2, {{S::AnySystem, 20}, {S::Linux_X86_64, 30}}};
  IntMap c{2, {{S::Linux_X86_64, 30}}};
  // Missing overrides are replaced by that side's default. In "combine", Linux_X86_64 is absent
  // from a, so it becomes 1 + 30 = 31. In "keepRight", AnySystem is absent from c and gets c's
  // default 2. In "uniform", 100 stands on the left for every key, giving 98, 80 and 70.
  const Case cases[] = {
      {"combine", combineDefaultMap(std::plus<>{}, a, b),
       IntMap{3, {{S::AnySystem, 30}, {S::Linux_X86_64, 31}}}},
      {"keepRight", keepRightDefaultMap(a, c), IntMap{2, {{S::AnySystem, 2}, {S::Linux_X86_64, 30}}}},
      {"keepLeft", keepLeftDefaultMap(a, c), IntMap{1, {{S::AnySystem, 10}, {S::Linux_X86_64, 1}}}},
      {"uniform", combineDefaultMap(std::minus<>{}, uniformDefaultMap<SystemName>(std::int64_t{100}), b),
       IntMap{98, {{S::AnySystem, 80}, {S::Linux_X86_64, 70}}}},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.name;
}

TEST(DefaultMap, DisplayByPrecedence) {
  IntMap m{1, {{S::Linux_X86_64, 2}}};
  auto at = [](int prec, const IntMap& v) {
    std::string out;
    showsPrec(out, prec, v);
    return out;
  };
  const std::string text = "DefaultMap {defaultMapVal = 1, defaultMapMap = fromList [(Linux_X86_64,2)]}";
  // Precedence 10 is the last one without parentheses; from 11 on the whole record is wrapped.
  EXPECT_EQ(at(0, m), text);
  EXPECT_EQ(at(10, m), text);
  EXPECT_EQ(at(11, m), "(" + text + ")");
  // Negative values inside the record or its key-value pairs carry no parentheses of their own.
  EXPECT_EQ(at(0, IntMap{-3, {}}),
            "DefaultMap {defaultMapVal = -3, defaultMapMap = fromList []}");
  EXPECT_EQ(at(0, IntMap{0, {{S::Linux_ARM64, -1}, {S::AnySystem, 5}}}),
            "DefaultMap {defaultMapVal = 0, defaultMapMap = fromList [(AnySystem,5),(Linux_ARM64,-1)]}");
  // A custom value display.
  std::string out;
  // The value callback is used for the default as well as for the overrides, so "#" appears in
  // both places, while the keys go through their own callback.
  showsPrecDefaultMap(out, 0, m, [](std::string& o, int p, SystemName k) { showsPrec(o, p, k); },
                      [](std::string& o, int, std::int64_t v) { o.append("#").append(std::to_string(v)); });
  EXPECT_EQ(out, "DefaultMap {defaultMapVal = #1, defaultMapMap = fromList [(Linux_X86_64,#2)]}");
}

}  // namespace
}  // namespace zarn::vorl
