/*
 * Checks both directions of the metadata conversion. A table of metadata goes to script values and
 * back, script sources are read as metadata, and values of other kinds have to fail with an exact
 * shape and depth. Two further tests cover nesting beyond the stack and plan references loaded
 * from a store in a temporary directory. Most tests work inside a session; the nesting test uses
 * an evaluation thread and a small stack instead.
 */
#include "src/Zarn/Script/BuiltinsMeta.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;
using vorl::MetaBool;
using vorl::MetaByteString;
using vorl::MetaDict;
using vorl::MetaList;
using vorl::MetaNumber;
using vorl::MetaPlan;
using vorl::MetaRef;
using vorl::MetaString;

// Fills the whole digest with one byte, so different numbers give different ids without hashing
// any content.
MetaID metaId(std::uint8_t b) {
  MetaID id{};
  id.digest.bytes.fill(b);
  return id;
}
PlanID planId(std::uint8_t b) {
  PlanID id{};
  id.digest.bytes.fill(b);
  return id;
}
// The plan is an empty one and is not what the id was computed from; tests using this value depend
// on the id alone.
Term planV(const PlanID& id) { return atomTerm(Atom{Atom::Pl{{id, std::make_shared<const Plan>()}}}); }

// matchPattern only returns an action; the trailing call runs it. Index 1 of the result is the
// metadata, index 0 the error.
MatchResult<PlanMeta> toMeta(const Term& t) { return matchPattern(metaValuePattern(), t)(); }

// Every alternative but plan references, alone and nested.
const std::vector<std::pair<PlanMeta, std::string>>& roundTrips() {
  // The integer limits would show any narrowing on the way. The byte string passes its length of 3
  // explicitly, since its first byte is NUL and would otherwise end the text. In the larger
  // dictionary "b" is written before "a" but displayed after it, because the map sorts its keys.
  static const std::vector<std::pair<PlanMeta, std::string>> cases = {
      {MetaDict{}, "{}"},
      {MetaList{}, "[]"},
      {MetaString{""}, ""},
      {MetaString{"text with \"quotes\""}, "text with \"quotes\""},
      {MetaNumber{0}, "0"},
      {MetaNumber{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {MetaNumber{std::numeric_limits<std::int64_t>::max()}, "9223372036854775807"},
      {MetaBool{true}, "(<True> )"},
      {MetaBool{false}, "(<False> )"},
      {MetaRef{metaId(7)}, "meta:" + vorl::encodeBase64Text(metaId(7).digest)},
      {MetaByteString{codec::Bytes::copy(std::string_view("\0\377\n", 3))}, "Atom (BS \"\\NUL\\255\\n\")"},
      {MetaDict{{{"b", MetaNumber{2}}, {"a", MetaList{{MetaString{"x"}, MetaBool{true}, MetaDict{}}}}}},
       "{a = [x (<True> ) {}]; b = 2;}"},
      {MetaList{{MetaList{{MetaList{}}}, MetaRef{metaId(1)}, MetaByteString{}}},
       "[[[]] meta:" + vorl::encodeBase64Text(metaId(1).digest) + " Atom (BS \"\")]"},
  };
  return cases;
}

TEST(Metadata, EveryKindButPlansConvertsToAScriptValueAndBack) {
  session([] {
    for (const auto& [meta, text] : roundTrips()) {
      Term t = metaToTerm(testEnv(), meta);
      EXPECT_TRUE(t.unMu().attachVal.empty());
      EXPECT_EQ(display(t), text);
      MatchResult<PlanMeta> back = toMeta(t);
      // Must stop the test on a failed match, as std::get<1> below would throw. The message reads
      // the error alternative, which is fine because it is evaluated only when the assertion
      // fails.
      ASSERT_EQ(back.index(), 1u) << text << ": " << shapeText(std::get<0>(back));
      EXPECT_EQ(std::get<1>(back), meta) << text;
    }
  });
}

TEST(Metadata, ScriptValuesReadAsMetadata) {
  session([] {
    const PlanID id = planId(9);
    // The value `broken` is an error with depth 4, so `<True> 1 broken` can only read as true if
    // the tag's arguments stay unforced. The base directory "/work" is what turns `./x/y` into
    // "/work/x/y".
    Env env = withScopeEnv({{"p", planV(id)},
                            {"broken", errorTerm(TermError{4, {}, ErrorShape{ErrorShape::CustomError{"broken"}}})}},
                           testEnv("/work"));
    const std::pair<std::string, PlanMeta> cases[] = {
        {"<True> 1 broken", MetaBool{true}},
        {"<False>", MetaBool{false}},
        {"./x/y", MetaString{"/work/x/y"}},
        {"p", MetaPlan{id}},
        {"{ plans = [p]; n = 3; }", MetaDict{{{"n", MetaNumber{3}}, {"plans", MetaList{{MetaPlan{id}}}}}}},
    };
    for (const auto& [script, want] : cases) {
      MatchResult<PlanMeta> r = toMeta(evalScript(script, env));
      ASSERT_EQ(r.index(), 1u) << script << ": " << shapeText(std::get<0>(r));
      EXPECT_EQ(std::get<1>(r), want) << script;
    }
  });
}

TEST(Metadata, ValuesThatAreNoMetadataFail) {
  session([] {
    const std::string notMeta =
        "InvalidShape (Some (DictPattern <meta>))";
    Env env = withScopeEnv({{"p", planV(planId(2))},
                            {"broken", errorTerm(TermError{4, {}, ErrorShape{ErrorShape::CustomError{"broken"}}})}},
                           testEnv("/work"));
    struct Case {
      std::string script, shape;
      std::int64_t depth;
    };
    // Tags are compared by exact text, so `<true>` is no boolean. Each container adds one to the
    // depth of an element's error: the function in `[1 (fun x: x)]` fails at 0 + 1 = 1, and
    // `broken` inside a list inside a dictionary at 4 + 2 = 6.
    const Case cases[] = {
        {"<true>", notMeta, 0},
        {"<Maybe> 1", notMeta, 0},
        {"<Plan> p", notMeta, 0},
        {"p.lib", notMeta, 0},
        {"p/bin", notMeta, 0},
        {"p@default", notMeta, 0},
        {"fun x: x", notMeta, 0},
        {"!per-system { default = 1; }", notMeta, 0},
        {"broken", "CustomError \"broken\"", 4},
        {"[1 (fun x: x)]", notMeta, 1},
        {"{ a = [broken]; }", "CustomError \"broken\"", 6},
    };
    for (const Case& c : cases) {
      MatchResult<PlanMeta> r = toMeta(evalScript(c.script, env));
      ASSERT_EQ(r.index(), 0u) << c.script;
      EXPECT_EQ(shapeText(std::get<0>(r)), c.shape) << c.script;
      EXPECT_EQ(std::get<0>(r).depth, c.depth) << c.script;
    }
  });
}

TEST(Metadata, MetadataNestedDeeperThanTheStackAllowsEndsInAClearFailure) {
  // Built and dropped on the evaluation thread's large stack: dropping nested metadata recurses.
  runEvaluation([] {
    PlanMeta deep = MetaList{};
    // Each round moves the previous value into a new list, so reaching 20000 levels makes no deep
    // copies.
    for (int i = 0; i < 20000; ++i) {
      MetaList outer;
      outer.metaList.push_back(std::move(deep));
      deep = std::move(outer);
    }
    // Only the conversion runs on the small stack; the value was built outside it, so the
    // exception comes from metaToTerm's own recursion.
    EXPECT_THROW(runWithSmallStack([&] { metaToTerm(testEnv(), deep); }), EvaluationTooDeep);
  });
}

TEST(Metadata, PlanReferencesLoadFromTheStoreAtEveryForcing) {
  // Declared first and therefore destroyed last, after the store and the environment that use the
  // directory.
  realize::testing::TempDir dir;
  auto store = std::make_shared<const realize::ClientStore>(realize::localClientStore(dir.path));
  const Plan plan{};
  // This id comes from the store and has an entry behind it; planId(3) further down has none.
  const PlanID stored = realize::putStoredPlan(*store, plan);
  auto config = std::make_shared<realize::RealizeConfig>();
  config->rcStore = store;
  Env env = changeContext(testEnv(), [&](EnvContext& c) { c.envRealizeConfig = config; });
  session([&] {
    // The conversion itself succeeds for both ids, since neither plan is looked up before its
    // thunk is forced.
    Term t = metaToTerm(env, MetaList{{MetaPlan{stored}, MetaPlan{planId(3)}}});
    const auto& elems = t.unMu().attachNode.getIf<TermNode::List>()->elems;
    ASSERT_EQ(elems.size(), 2u);
    const auto* tag = elems[0].unMu().attachNode.getIf<TermNode::Tagged>();
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->tag, "Plan");
    ASSERT_EQ(tag->args.size(), 1u);
    const auto* deferred = tag->args[0].unMu().attachNode.getIf<TermNode::TThunk>();
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->thunk.label.str(), "<plan>");
    // The thunk displays as the plan it loads, labelled with the id the metadata named.
    EXPECT_EQ(display(tag->args[0]), "plan:" + vorl::encodeBase64Text(stored.digest));
    Term forced = forceTerm(tag->args[0]);
    const auto* loaded = forced.unMu().attachNode.getIf<TermNode::Atom>();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*std::get<Atom::Pl>(loaded->atom.v).plan->value, plan);
    // The tag is not metadata; the plan value inside it is.
    EXPECT_EQ(toMeta(elems[0]).index(), 0u);
    // Matching forces the thunk, then keeps just the id of the loaded plan, which gives back the
    // original reference.
    MatchResult<PlanMeta> back = toMeta(tag->args[0]);
    ASSERT_EQ(back.index(), 1u);
    EXPECT_EQ(std::get<1>(back), (PlanMeta{MetaPlan{stored}}));
    // A reference the store lacks converts; forcing it raises the store's failure, each time.
    const Term& missing = elems[1].unMu().attachNode.getIf<TermNode::Tagged>()->args[0];
    EXPECT_ANY_THROW(forceTerm(missing));
    EXPECT_ANY_THROW(forceTerm(missing));
    // Nothing keeps a loaded plan: once the entry is gone, forcing again fails.
    std::filesystem::remove_all(dir.path + "/plan");
    EXPECT_ANY_THROW(forceTerm(tag->args[0]));
  });
}

}  // namespace
}  // namespace zarn::script
