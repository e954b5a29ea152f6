#include "src/Zarn/Script/TermEnv.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarn::script
