// The builtin "systems": its keys, and the packages its functions make for each system.
#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

// Adds a source named src to the client's builtins, which the plans in these scripts use as their
// build source.
std::shared_ptr<const ParseBuiltins<BuiltinDef>> systemsBuiltins() {
  return clientBuiltinsWith({{"src", sourceStandIn("src", 1)}});
}

TEST(Systems, OneEntryPerSystemNameEachMakingPackagesOfItsSystem) {
  ScriptWorld w(systemsBuiltins());
  const std::string with = "with { p = !plan { build = <source> !src; }; s = !systems; }; ";
  // A plan displays as "plan:" followed by its id. Cutting that prefix leaves the id for the
  // expected paths; p is bound to the same plan text, so it has the same id.
  std::string id = w.eval("!plan { build = <source> !src; }").substr(std::string("plan:").size());
  auto out = [](const std::string& path) { return "Atom (Out " + path + ")"; };
  struct Case {
    std::string script, want;
  };
  // A bare plan stands for its output main, while p.doc picks doc. The key all leads to paths
  // under any/, yet any itself is no key.
  for (const Case& c : std::vector<Case>{
           {with + "s[\"linux-arm-64\"] p", out("linux-arm-64/" + id + ".main")},
           {with + "s[\"linux-x86-64\"] (p.doc)", out("linux-x86-64/" + id + ".doc")},
           {with + "s.all p", out("any/" + id + ".main")},
           {with + "s.all [p (p.lib)]", std::string("[").append(out("any/" + id + ".main")).append(" ").append(out("any/" + id + ".lib")).append("]")},
           {with + "s.all { a = p; }", "{a = " + out("any/" + id + ".main") + ";}"},
           {with + "s.all 1", "error CustomError \"Invalid package\""},
           {with + "s.any", "error CustomError \"Cannot get field 'any'\""},
           {with + "s.default", "error CustomError \"Cannot get field 'default'\""},
       })
    EXPECT_EQ(w.eval(c.script), c.want) << c.script;
  // The map iterates in sorted order, so joining its keys checks the whole set: an extra or
  // missing system would change the string.
  EXPECT_EQ(w.run("!systems", [](const Term& t) {
    std::string keys;
    for (const auto& [k, v] : forceTerm(t).unMu().attachNode.getIf<TermNode::Dict>()->entries) keys += k + ";";
    return keys;
  }),
            "all;linux-arm-64;linux-x86-64;");
}

TEST(Systems, APackageOfANamedSystemIsADependencyOfThatSystem) {
  ScriptWorld w(systemsBuiltins());
  std::string got = w.run(
      "with { p = !plan { build = <source> !src; }; }; "
      "!plan { build = <source> { component = !src; deps = [((!systems).all p) ((!systems)[\"linux-arm-64\"] (p.x))]; }; }",
      [](const Term& t) {
        const auto* atom = forceTerm(t).unMu().attachNode.getIf<TermNode::Atom>();
        const auto& plan = *std::get<Atom::Pl>(atom->atom.v).plan->value;
        std::string out;
        // Joins system and output name of each dependency of the component main. In the script, p
        // without a field gives any.main and p.x built for linux-arm-64 gives linux-arm-64.x.
        for (const auto& ref : std::get<vorl::SourceBuild>(plan.planBuild).sourceComponents.at("main").second)
          out += std::string(vorl::metaSystemNameText(ref.defaultMapVal.system)) + "." + ref.defaultMapVal.name + ";";
        return out;
      });
  EXPECT_EQ(got, "any.main;linux-arm-64.x;");
}

}  // namespace
}  // namespace zarn::script
