/*
 * Tests the per-system builtin through scripts and by direct calls. The scripts compare a compact
 * text of the resulting value, or the shape and depth of its error; the direct calls check that
 * field values are passed on as the same cells without being forced.
 */
#include "src/Zarn/Script/BuiltinsPerSystem.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

// "default=<d> <system>=<v> ..." of a per-system value, systems in key order; or the display
// text of anything else.
std::string perSystemText(const Term& t) {
  // Scripts may give an unevaluated term, so it is forced before its kind is inspected.
  Term forced = forceTerm(t);
  const auto* ps = forced.unMu().attachNode.getIf<TermNode::PerSystem>();
  if (!ps) return display(forced);
  std::string out = "default=" + display(ps->values.defaultMapVal);
  for (const auto& [system, value] : ps->values.defaultMapMap)
    out.append(" ").append(vorl::systemNameText(system)).append("=").append(display(value));
  return out;
}

// Binds `broken` to an error value, so a script that mentions it shows whether the builtin forces
// that field.
Env brokenEnv() {
  return withScopeEnv({{"broken", errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{"broken"}}})}}, testEnv());
}

TEST(PerSystem, TheDefaultAndTheFieldsNamedAfterSystems) {
  // The field `all` prints as "any", which sorts before the other systems, while a field actually
  // called `any` is ignored. Names are case-sensitive, so `Linux-x86-64` is ignored too. Selecting
  // `linux-arm-64` where only `all` is set gives the default 1, not the 4 of `all`.
  expectScriptDisplays({
      {"!per-system { default = 1; }", "default=1"},
      {"!per-system { default = 1; linux-x86-64 = 2; linux-arm-64 = 3; all = 4; }",
       "default=1 any=4 linux-x86-64=2 linux-arm-64=3"},
      {"!per-system { default = 1; any = 2; Linux-x86-64 = 3; linux-x86 = 4; x = broken; }", "default=1"},
      {"!per-system { default = broken; all = 2; }", "default=error CustomError \"broken\" any=2"},
      {"(!per-system { default = !per-system { default = 0; all = 9; }; }).linux-x86-64", "default=0 any=9"},
      {"(!per-system { default = 1; all = 4; }).all", "4"},
      {"(!per-system { default = 1; all = 4; }).linux-arm-64", "1"},
  }, brokenEnv, perSystemText);
}

TEST(PerSystem, ADictionaryWithoutDefaultOrAnythingElseFails) {
  session([] {
    struct Case {
      std::string script, shape;
      std::int64_t depth;
    };
    // A dictionary lacking "default" fails one level down, at depth 1, and lists the fields it
    // has; an argument that is no dictionary fails at depth 0.
    const Case cases[] = {
        {"!per-system { linux-x86-64 = 1; }", "NotAField \"default\" [\"linux-x86-64\"]", 1},
        {"!per-system {}", "NotAField \"default\" []", 1},
        {"!per-system [1]", "InvalidShape (Some (StructPattern ((WholePattern (MapPattern <fun> (DictPattern AnyTerm))) :+ (default,AnyTerm))))", 0},
        {"!per-system 5", "InvalidShape (Some (StructPattern ((WholePattern (MapPattern <fun> (DictPattern AnyTerm))) :+ (default,AnyTerm))))", 0},
        {"!per-system broken", "CustomError \"broken\"", 0},
    };
    for (const Case& c : cases) {
      TermError e = errorOf(evalScript(c.script, brokenEnv()));
      EXPECT_EQ(shapeText(e), c.shape) << c.script;
      EXPECT_EQ(e.depth, c.depth) << c.script;
    }
  });
}

TEST(PerSystem, ValuesAreKeptUnforcedWithTheirAnnotations) {
  session([] {
    // Counts how often the two lazy values are forced; it has to stay 0 through the whole call.
    auto runs = std::make_shared<int>(0);
    Term lazyDefault = countedV(runs, intV(1), anns({{"d", Sp{2, 3}}}));
    Term lazyX86 = countedV(runs, intV(2));
    Term r = perSystemBuiltin(dictV({{"default", lazyDefault}, {"linux-x86-64", lazyX86}}, anns({{"dict", Sp{1, 9}}})));
    EXPECT_TRUE(r.unMu().attachVal.empty());
    const auto* ps = r.unMu().attachNode.getIf<TermNode::PerSystem>();
    ASSERT_TRUE(ps);
    // Comparing cells checks identity, not equal content: the very same term must be stored.
    EXPECT_EQ(ps->values.defaultMapVal.cell(), lazyDefault.cell());
    EXPECT_EQ(ps->values.defaultMapMap.at(SystemName::Linux_X86_64).cell(), lazyX86.cell());
    EXPECT_EQ(*runs, 0);
    Term def = perSystemBuiltinDef().value(testEnv());
    // Different environments must give the same cell, as the function does not depend on the
    // environment.
    EXPECT_EQ(def.cell(), perSystemBuiltinDef().value(testEnv("/x")).cell());
    EXPECT_EQ(forceTerm(def).unMu().attachNode.getIf<TermNode::Function>()->fn.label.str(), "<!per-system>");
    EXPECT_EQ(perSystemBuiltinDef().label.str(), "builtin:perSystem");
  });
}

}  // namespace
}  // namespace zarn::script
