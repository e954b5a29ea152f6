#include "src/Zarn/Script/TermEnv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "src/Zarn/Script/TermRunner.hpp"
#include "src/Zarn/Script/TermShow.hpp"

namespace zarn::script {
namespace {

Term intTerm(std::int64_t n) { return atomTerm(Atom{Atom::I{n}}); }
std::int64_t intOf(const Term& t) { return std::get<Atom::I>(t.unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value; }

// A stand-in cache accessor over a map held by the test; it counts its write-backs.
struct CacheStore {
  SourceIDCache stored;
  int writes = 0;
  WithSourceIDCache accessor() {
    return WithSourceIDCache{[this](const auto& callback) {
      auto [result, next] = callback(stored);
      stored = std::move(next);
      ++writes;
      return result;
    }};
  }
};

Env baseEnv(CacheStore& store) { return firstEnv("/tmp/zarn", store.accessor(), nullptr, nullptr); }

TEST(Env, FirstEnvironmentHasNoScopesAndTheLabelledHandles) {
  CacheStore store;
  Env e = baseEnv(store);
  EXPECT_TRUE(e.envDicts.empty());
  EXPECT_EQ(e.envCWD(), "");
  EXPECT_EQ(e.envTempDir(), "/tmp/zarn");
  EXPECT_EQ(e.envWithSourceIDCache().label.str(), "<withSourceIDCache>");
  EXPECT_EQ(e.envParseBuiltins().label.str(), "<parseBuiltins>");
  EXPECT_EQ(lookupVariable(e, "x"), std::nullopt);
  EXPECT_EQ(showErrorShape(undefinedVariable(e, "x").shape), R"(UndefinedVariable "x" [])");
}

TEST(Env, LookupTakesTheInnermostBindingAndListsEveryScopesNames) {
  CacheStore store;
  Env outer = pushScope(baseEnv(store), Scope({{"x", intTerm(1)}, {"y", intTerm(2)}}));
  Env inner = pushScope(outer, Scope({{"x", intTerm(10)}, {"a", intTerm(3)}}));
  EXPECT_EQ(intOf(*lookupVariable(inner, "x")), 10);
  EXPECT_EQ(intOf(*lookupVariable(inner, "y")), 2);
  EXPECT_EQ(intOf(*lookupVariable(outer, "x")), 1);  // deriving never changes the original
  EXPECT_EQ(scopeNames(inner), (std::vector<std::string>{"a", "x", "x", "y"}));
  EXPECT_EQ(showErrorShape(undefinedVariable(inner, "q").shape), R"(UndefinedVariable "q" ["a","x","x","y"])");
  auto all = visibleBindings(inner);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(intOf(all.at("x")), 10);
}

TEST(Env, PendingScopesAreReadOnlyWhenALookupReachesThem) {
  CacheStore store;
  int made = 0;
  Env e = pushScope(baseEnv(store), Scope::pending([&] {
                      ++made;
                      return Scope::Map{{"late", intTerm(5)}};
                    }));
  e = pushScope(e, Scope({{"early", intTerm(4)}}));
  EXPECT_EQ(made, 0);
  EXPECT_EQ(intOf(*lookupVariable(e, "early")), 4);
  EXPECT_EQ(made, 0);  // found before the pending scope
  EXPECT_EQ(intOf(*lookupVariable(e, "late")), 5);
  EXPECT_EQ(intOf(*lookupVariable(e, "late")), 5);
  EXPECT_EQ(made, 1);
}

// A view hands out terms of its own for the fields it shows (here each field plus 100); a
// shared map is read where it lies.
TEST(Env, ViewsAndSharedMapsAreReadInPlace) {
  struct Plus100 final : Scope::View {
    Scope::Map held{{"v", intTerm(1)}, {"w", intTerm(2)}};
    mutable int entries = 0;
    const Scope::Map& fields() const override { return held; }
    Term entry(const Term& field) const override {
      ++entries;
      return intTerm(intOf(field) + 100);
    }
  };
  CacheStore store;
  auto view = std::make_shared<Plus100>();
  auto shared = std::make_shared<const Scope::Map>(Scope::Map{{"s", intTerm(7)}, {"v", intTerm(8)}});
  Env e = pushScope(pushScope(baseEnv(store), Scope::shared(shared)), Scope::viewOf(view));
  EXPECT_EQ(intOf(*lookupVariable(e, "w")), 102);
  EXPECT_EQ(intOf(*lookupVariable(e, "v")), 101);  // the view is the inner scope
  EXPECT_EQ(lookupVariable(e, "s")->cell(), shared->at("s").cell());
  EXPECT_EQ(lookupVariable(e, "q"), std::nullopt);
  EXPECT_EQ(view->entries, 2);  // a miss makes no term
  EXPECT_EQ(scopeNames(e), (std::vector<std::string>{"v", "w", "s", "v"}));
  auto all = visibleBindings(e);
  EXPECT_EQ(intOf(all.at("v")), 101);
  EXPECT_EQ(intOf(all.at("s")), 7);
  EXPECT_EQ(view->entries, 4);  // the outer "v" is hidden and not handed out
}

TEST(Env, AScopeThatNeedsItselfFailsAsACycle) {
  CacheStore store;
  auto env = std::make_shared<Env>(baseEnv(store));
  *env = pushScope(*env, Scope::pending([env] {
    lookupVariable(*env, "self");
    return Scope::Map{};
  }));
  EXPECT_THROW(lookupVariable(*env, "self"), CyclicEvaluation);
  *env = Env{};  // break the reference cycle
}

TEST(Env, ALoadedScriptSeesNoneOfTheImportersVariablesButTheSameHandles) {
  CacheStore store;
  Env importer = pushScope(baseEnv(store), Scope({{"secret", intTerm(1)}}));
  importer = changeContext(importer, [](EnvContext& c) { c.envCWD = "/proj"; });
  Env loaded = scriptEnv(importer, "lib");
  EXPECT_TRUE(loaded.envDicts.empty());
  EXPECT_EQ(loaded.envCWD(), "lib");
  EXPECT_EQ(lookupVariable(loaded, "secret"), std::nullopt);
  EXPECT_EQ(loaded.envTempDir(), importer.envTempDir());
  EXPECT_EQ(loaded.envParseBuiltins().value, importer.envParseBuiltins().value);
  EXPECT_EQ(loaded.envRealizeConfig(), importer.envRealizeConfig());
  // The same cache behind both.
  PackageID<SystemName> pkg{SystemName::Linux_X86_64, PlanID{}, "out"};
  loaded.envWithSourceIDCache().value.with<int>([&](const SourceIDCache& c) {
    SourceIDCache next = c;
    next[pkg] = SourceID{};
    return std::pair<int, SourceIDCache>(0, next);
  });
  int seen = importer.envWithSourceIDCache().value.with<int>([](const SourceIDCache& c) {
    return std::pair<int, SourceIDCache>(static_cast<int>(c.size()), c);
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(store.writes, 2);  // an unchanged cache is still written back
}


// A chain of every kind of link: a map of bindings, single bindings, a context of its own and a
// scope over a shared map. Lookups, the names listed and the visible bindings go innermost first
// over all of them, and a context link hides no scope.
TEST(Env, EveryKindOfScopeIsReadInOneOrder) {
  CacheStore store;
  Env maps = pushBindings(baseEnv(store), Scope::Map{{"a", intTerm(1)}, {"b", intTerm(2)}});
  Env one = pushBinding(maps, "a", intTerm(10));
  Env moved = changeContext(one, [](EnvContext& c) { c.envCWD = "/moved"; });
  Env scoped = pushScope(moved, Scope({{"b", intTerm(20)}, {"c", intTerm(30)}}));
  Env inner = pushBinding(scoped, "c", intTerm(300));

  struct Case {
    std::string name;
    std::optional<std::int64_t> want;
  };
  for (const Case& c : std::vector<Case>{{"a", 10}, {"b", 20}, {"c", 300}, {"d", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::optional<Term> found = lookupVariable(inner, c.name);
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(intOf(*found), *c.want);
    }
    const Term* settled = lookupSettled(inner, c.name);
    ASSERT_EQ(settled != nullptr, c.want.has_value());
    if (c.want) {
      EXPECT_EQ(settled->cell(), found->cell());
    }
  }
  EXPECT_EQ(scopeNames(inner), (std::vector<std::string>{"c", "b", "c", "a", "a", "b"}));
  Scope::Map all = visibleBindings(inner);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(intOf(all.at("a")), 10);
  EXPECT_EQ(intOf(all.at("b")), 20);
  EXPECT_EQ(intOf(all.at("c")), 300);
  // Each environment keeps the context it was made in.
  EXPECT_EQ(inner.envCWD(), "/moved");
  EXPECT_EQ(inner.envTempDir(), "/tmp/zarn");
  EXPECT_EQ(one.envCWD(), "");
  EXPECT_EQ(lookupVariable(one, "c"), std::nullopt);  // bound only in environments derived from it
  EXPECT_FALSE(moved.envDicts.empty());
  EXPECT_TRUE(changeContext(baseEnv(store), [](EnvContext&) {}).envDicts.empty());
}

// A single binding keeps its name byte for byte, whatever its length; no other name finds it.
TEST(Env, ABindingsNameIsKeptWhole) {
  CacheStore store;
  const std::string nul("a\0b", 3);
  std::vector<std::string> names = {std::string(), std::string("x"), std::string(15, 'n'), std::string(16, 'n'),
                                    std::string(300, 'q'), nul};
  // Names of every short length, each byte its own, so that a byte copied to the wrong place or
  // not at all shows.
  const std::string distinct = "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t n = 1; n <= 20; ++n) names.push_back(distinct.substr(0, n));
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    Env e = pushBinding(baseEnv(store), name, intTerm(7));
    ASSERT_TRUE(lookupVariable(e, name));
    EXPECT_EQ(intOf(*lookupVariable(e, name)), 7);
    EXPECT_EQ(scopeNames(e), std::vector<std::string>{name});
    EXPECT_EQ(visibleBindings(e).count(name), 1u);
    EXPECT_FALSE(lookupVariable(e, name + "x"));
    if (!name.empty()) {
      EXPECT_FALSE(lookupVariable(e, name.substr(0, name.size() - 1)));
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string other = name;
      other[i] = '#';
      EXPECT_FALSE(lookupVariable(e, other)) << other;
    }
  }
}

// A scope of sorted bindings in one block reads as the scope of a map of the same bindings: each
// name (of any length) finds its own value and no other, a name it lacks is found further out,
// and the names and visible bindings list as the map's; no binding at all is a scope that binds
// nothing.
TEST(Env, ASortedScopeReadsAsAMapOfItsBindings) {
  CacheStore store;
  Env outer = pushBinding(baseEnv(store), "out", intTerm(-1));
  const std::string nul("a\0b", 3);
  const std::vector<std::vector<std::string>> scopes = {
      {},
      {"x"},
      {"", "a", "ab", "b"},
      {nul, "a\x01", std::string(40, 'n'), "out2", std::string(300, 'q')},
      {"a", "b", "c", "d", "e", "f", "g", "h"},
      {"abcde", "abcdef", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnopq"},
  };
  // One reference's kept index, carried from scope to scope and name to name: wherever it points,
  // each lookup finds its own name's binding.
  SlotHint hint;
  for (const std::vector<std::string>& names : scopes) {
    SCOPED_TRACE(names.size());
    std::vector<NamedTerm> bindings;
    Scope::Map map;
    for (std::size_t i = 0; i < names.size(); ++i) {
      bindings.push_back(NamedTerm{names[i], intTerm(static_cast<std::int64_t>(i))});
      map.emplace(names[i], intTerm(static_cast<std::int64_t>(i)));
    }
    ASSERT_TRUE(std::is_sorted(names.begin(), names.end()));
    Env sorted = pushSortedBindings(outer, bindings.data(), bindings.size());
    bindings.clear();  // the scope holds its own names and values
    Env mapped = pushBindings(outer, map);
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(intOf(*lookupVariable(sorted, names[i])), static_cast<std::int64_t>(i));
      ASSERT_NE(lookupSettled(sorted, names[i]), nullptr);
      EXPECT_EQ(intOf(*lookupSettled(sorted, names[i])), static_cast<std::int64_t>(i));
      EXPECT_FALSE(lookupVariable(sorted, names[i] + "z"));
      for (int twice = 0; twice < 2; ++twice) {
        std::optional<Scope::Field> found = lookupField(sorted, names[i], &hint);
        ASSERT_TRUE(found);
        EXPECT_EQ(intOf(*found->field), static_cast<std::int64_t>(i));
        ASSERT_NE(lookupSettled(sorted, names[i], &hint), nullptr);
        EXPECT_EQ(intOf(*lookupSettled(sorted, names[i], &hint)), static_cast<std::int64_t>(i));
      }
      EXPECT_FALSE(lookupField(sorted, names[i] + "z", &hint));
      EXPECT_EQ(intOf(*lookupField(sorted, "out", &hint)->field), -1);
    }
    EXPECT_EQ(intOf(*lookupVariable(sorted, "out")), -1);
    EXPECT_EQ(intOf(*lookupSettled(sorted, "out")), -1);
    EXPECT_FALSE(lookupVariable(sorted, "missing"));
    EXPECT_EQ(scopeNames(sorted), scopeNames(mapped));
    Scope::Map all = visibleBindings(sorted);
    ASSERT_EQ(all.size(), names.size() + 1);
    for (const auto& [name, value] : visibleBindings(mapped)) EXPECT_EQ(intOf(all.at(name)), intOf(value));
  }
  // An inner scope hides an outer binding of the same name, and a chain of such scopes far longer
  // than the stack could unwind is freed in a loop.
  runWithSmallStack([&] {
    Env e = outer;
    for (int i = 0; i < 200000; ++i) {
      NamedTerm two[] = {{"out", intTerm(i)}, {"v", intTerm(-i)}};
      e = pushSortedBindings(e, two, 2);
    }
    EXPECT_EQ(intOf(*lookupVariable(e, "out")), 199999);
    EXPECT_EQ(intOf(*lookupVariable(e, "v")), -199999);
    e = Env{};
  });
}

// Two bindings pushed at once read as the two single bindings they stand for, the inner one
// first: lookups of either name (of any length) and of names further out, the names listed and
// the visible bindings; each value is held as long as the environment, and a chain of such
// pairs far longer than the stack could unwind, shared at a link in the middle, is freed in a
// loop from whichever sharer lets go last.
TEST(Env, APairOfBindingsReadsAsTwoSingleOnes) {
  CacheStore store;
  Env outer = pushBinding(baseEnv(store), "out", intTerm(-1));
  const std::string nul("a\0b", 3);
  struct Case {
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"a", "b"}, {"b", "a"}, {"a", "a"}, {"", "x"}, {"x", ""}, {"out", "y"}, {"y", "out"}, {nul, "a"},
      {"abcdefgh", "abcdefghi"}, {std::string(16, 'n'), std::string(17, 'n')}, {std::string(300, 'q'), "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + "/" + c.second);
    Term firstValue = intTerm(1);
    Term secondValue = intTerm(2);
    Env pair = pushBindingPair(outer, c.first, firstValue, c.second, secondValue);
    Env singles = pushBinding(pushBinding(outer, c.first, firstValue), c.second, secondValue);
    for (const std::string& name : {c.first, c.second, std::string("out"), std::string("missing"), c.first + "z"}) {
      SCOPED_TRACE(name);
      std::optional<Term> want = lookupVariable(singles, name);
      std::optional<Term> got = lookupVariable(pair, name);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(got->cell(), want->cell());
        ASSERT_NE(lookupSettled(pair, name), nullptr);
        EXPECT_EQ(lookupSettled(pair, name)->cell(), want->cell());
        ASSERT_TRUE(lookupField(pair, name));
        EXPECT_EQ(lookupField(pair, name)->field->cell(), want->cell());
      } else {
        EXPECT_EQ(lookupSettled(pair, name), nullptr);
      }
    }
    EXPECT_EQ(scopeNames(pair), scopeNames(singles));
    EXPECT_EQ(showErrorShape(undefinedVariable(pair, "zz").shape), showErrorShape(undefinedVariable(singles, "zz").shape));
    Scope::Map all = visibleBindings(pair);
    Scope::Map wanted = visibleBindings(singles);
    ASSERT_EQ(all.size(), wanted.size());
    for (const auto& [name, value] : wanted) EXPECT_EQ(all.at(name).cell(), value.cell()) << name;
    EXPECT_EQ(pair.envTempDir(), "/tmp/zarn");
    // The values go with the last environment that holds them.
    singles = Env{};
    const long firstHeld = firstValue.cell().use_count();
    const long secondHeld = secondValue.cell().use_count();
    pair = Env{};
    EXPECT_EQ(firstValue.cell().use_count(), firstHeld - 1);
    EXPECT_EQ(secondValue.cell().use_count(), secondHeld - 1);
  }
  runWithSmallStack([&] {
    Env e = outer;
    Env middle;
    for (int i = 0; i < 200000; ++i) {
      e = pushBindingPair(e, "v", intTerm(i), "w", intTerm(-i));
      if (i == 100000) middle = e;
    }
    EXPECT_EQ(intOf(*lookupVariable(e, "v")), 199999);
    EXPECT_EQ(intOf(*lookupVariable(e, "w")), -199999);
    EXPECT_EQ(intOf(*lookupVariable(e, "out")), -1);
    e = Env{};
    EXPECT_EQ(intOf(*lookupVariable(middle, "v")), 100000);
    EXPECT_EQ(intOf(*lookupVariable(middle, "w")), -100000);
    middle = Env{};
  });
}

// Only what is there already is told: a pending scope or a view in front of the binding leaves
// the lookup to later, and is not read for it.
TEST(Env, ASettledLookupReadsNothingThatIsNotThere) {
  CacheStore store;
  int made = 0;
  Env outer = pushBinding(baseEnv(store), "x", intTerm(1));
  Env pending = pushScope(outer, Scope::pending([&] {
                            ++made;
                            return Scope::Map{{"x", intTerm(2)}};
                          }));
  EXPECT_EQ(lookupSettled(pending, "x"), nullptr);
  EXPECT_EQ(lookupSettled(pushBinding(pending, "y", intTerm(3)), "x"), nullptr);
  EXPECT_EQ(intOf(*lookupSettled(pushBinding(pending, "x", intTerm(4)), "x")), 4);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(intOf(*lookupVariable(pending, "x")), 2);  // the pending scope hides the outer binding
  EXPECT_EQ(made, 1);

  struct NoFields final : Scope::View {
    const Scope::Map& fields() const override { throw std::logic_error("read"); }
    Term entry(const Term& field) const override { return field; }
  };
  Env viewed = pushScope(outer, Scope::viewOf(std::make_shared<NoFields>()));
  EXPECT_EQ(lookupSettled(viewed, "x"), nullptr);
  EXPECT_EQ(intOf(*lookupSettled(pushScope(outer, Scope({{"z", intTerm(5)}})), "x")), 1);
}

// A chain far longer than the stack could unwind recursively is freed in a loop, from whichever
// of its sharers lets go last.
TEST(Env, ALongChainIsFreedFlat) {
  runWithSmallStack([] {
    CacheStore store;
    Env e = baseEnv(store);
    for (int i = 0; i < 200000; ++i) {
      switch (i % 3) {
        case 0: e = pushBinding(e, "v", intTerm(i)); break;
        case 1: e = pushBindings(e, Scope::Map{{"m", intTerm(i)}}); break;
        default: e = pushScope(e, Scope({{"s", intTerm(i)}})); break;
      }
    }
    Env shared = e;
    e = Env{};
    EXPECT_EQ(intOf(*lookupVariable(shared, "v")), 199998);
    shared = Env{};
  });
}

// Environments shared by threads: each derives its own chains from one base and drops them,
// and the base's last handle goes on one of them.
TEST(Env, ThreadsShareAnEnvironment) {
  CacheStore store;
  Env base = pushBinding(baseEnv(store), "base", intTerm(1));
  std::vector<std::thread> threads;
  std::vector<std::int64_t> sums(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sums, t, mine = base] {
      for (int round = 0; round < 200; ++round) {
        Env e = mine;
        for (int i = 0; i < 50; ++i) e = pushBinding(e, "i", intTerm(i));
        sums[t] += intOf(*lookupVariable(e, "i")) + intOf(*lookupVariable(e, "base"));
      }
    });
  }
  base = Env{};
  for (std::thread& th : threads) th.join();
  for (std::int64_t s : sums) EXPECT_EQ(s, 200 * 50);
}

}  // namespace
}  // namespace zarn::script
