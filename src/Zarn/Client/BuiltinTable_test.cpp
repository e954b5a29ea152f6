// The client's builtin table as scripts reach it: every name with its label in order, the
// definitions shared between syntax forms and table entries, and names that do not resolve.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/Zarn/Client/ClientTesting.hpp"
#include "src/Zarn/Client/Main.hpp"
#include "src/Zarn/Script/BuiltinTable.hpp"

namespace zarn::client {
namespace {

// The pairs are compared in order, so a name that is added, dropped, moved or bound to another
// definition fails here. Name and label are separate things: a script writes the name after "!",
// while the label identifies the definition, so "script" carries builtin:import.
TEST(ClientBuiltinTable, EveryNameWithItsLabelInTheTablesOrder) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"env", "builtin:env"},
      {"context", "builtin:context"},
      {"script", "builtin:import"},
      {"case", "builtin:case"},
      {"format", "builtin:format"},
      {"trace", "builtin:trace"},
      {"throw", "builtin:throw"},
      {"lookup-in", "builtin:lookup"},
      {"add", "builtin:add"},
      {"sub", "builtin:sub"},
      {"mul", "builtin:mul"},
      {"div", "builtin:div"},
      {"mod", "builtin:mod"},
      {"map", "builtin:map"},
      {"under", "builtin:under"},
      {"io-join", "builtin:joinAction"},
      {"io-map", "builtin:mapAction"},
      {"io-return", "builtin:returnAction"},
      {"io-evaluate", "builtin:evaluate"},
      {"io-print", "builtin:print"},
      {"io-write", "builtin:store"},
      {"io-new-private-key", "builtin:cryptoNewPrivateKey"},
      {"io-sign", "builtin:cryptoSign"},
      {"public-key", "builtin:cryptoPublicKey"},
      {"signature-is-valid", "builtin:cryptoVerify"},
      {"systems", "builtin:systems"},
      {"per-system", "builtin:perSystem"},
      {"plan", "builtin:plan"},
      {"plan-meta", "builtin:meta"},
      {"meta-id", "builtin:store-meta"},
      {"meta-load", "builtin:load-meta"},
      {"io-store-as", "builtin:storeNamed"},
      {"source-path", "builtin:source"},
      {"source-text", "builtin:sourceText"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [name, def] : script::builtinTable()) got.emplace_back(name, def.label.str());
  EXPECT_EQ(got, want);
  const auto& record = *script::clientParseBuiltins();
  // The record's table has as many entries as the list above. The definitions behind syntax forms
  // sit in fields of their own: pbField and pbTag build the label from their argument, so "name"
  // gives builtin:field:name, while the package label is the same for both systems tried.
  EXPECT_EQ(record.pbBuiltins.size(), want.size());
  EXPECT_EQ(record.pbEnv.label.str(), "builtin:env");
  EXPECT_EQ(record.pbLookup.label.str(), "builtin:lookup");
  EXPECT_EQ(record.pbSubPath.label.str(), "builtin:subPath");
  EXPECT_EQ(record.pbDotPath.label.str(), "builtin:dotPath");
  EXPECT_EQ(record.pbPackage(vorl::DefaultSystem{}).label.str(), "builtin:package");
  EXPECT_EQ(record.pbPackage(vorl::OtherSystem{vorl::SystemName::Linux_ARM64}).label.str(), "builtin:package");
  EXPECT_EQ(record.pbField("name").label.str(), "builtin:field:name");
  EXPECT_EQ(record.pbTag("Some").label.str(), "builtin:tag:Some");
}

struct Outcome {
  int code;
  std::string out, err;
};
// Runs a complete eval command inside the test process and returns its exit code with all it wrote
// to the two streams.
Outcome evalText(const std::string& text) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = clientMain({"eval", "-E", text});
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

TEST(ClientBuiltinTable, SyntaxFormsAndTheirTableEntriesGiveTheSameResults) {
  testing::Workspace w;
  ::setenv("ZARN_TABLE_TEST", "value of the variable", 1);
  struct Case {
    // a uses the syntax form and b the table entry; both must print want.
    std::string a, b, want;
  };
  const std::vector<Case> cases = {
      {"$ZARN_TABLE_TEST", "!env \"ZARN_TABLE_TEST\"", "value of the variable\n"},
      {"{ k = 5; }[\"k\"]", "!lookup-in \"k\" { k = 5; }", "5\n"},
      {"{ k = 5; }.k", "!lookup-in \"k\" { k = 5; }", "5\n"},
  };
  for (const Case& c : cases) {
    Outcome x = evalText(c.a), y = evalText(c.b);
    // The error text is attached to the message, so a failing script shows its reason.
    EXPECT_EQ(x.out, c.want) << c.a << x.err;
    EXPECT_EQ(y.out, c.want) << c.b << y.err;
    EXPECT_EQ(x.code, 0);
    EXPECT_EQ(y.code, 0);
  }
  // a table name without "!" is an ordinary variable
  EXPECT_EQ(evalText("with { add = 7; }; [add (!add 1 2)]").out, "[7 3]\n");
}

TEST(ClientBuiltinTable, NamesMustMatchWholeAndCaseSensitively) {
  testing::Workspace w;
  // These cover wrong case, a mere prefix ("io"), a longer name ("envx") and words that occur only
  // in labels: "lookup" is the label of the entry named "lookup-in", and "subPath" or "package"
  // belong to syntax forms.
  for (const std::string name : {"Env", "io", "envx", "subPath", "dotPath", "package", "field", "tag", "lookup"}) {
    Outcome o = evalText("!" + name + " 1");
    EXPECT_EQ(o.code, 1) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_NE(o.err.find("Unknown builtin '" + name + "'"), std::string::npos) << o.err;
  }
  // A space after "!" is a syntax error and not an unknown name. Calling rfind with position 0
  // tests for a prefix.
  Outcome blank = evalText("! env \"HOME\"");
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.err.rfind("zarn: Parse error: ", 0), 0u) << blank.err;
}

TEST(ClientBuiltinTable, ImportedScriptsResolveTheirNamesAgainstTheSameTable) {
  testing::Workspace w;
  testing::writeFile("lib.zarn", "!add 1 2\n");
  testing::writeFile("badlib.zarn", "!nosuch 2\n");
  Outcome good = evalText("!script ./lib.zarn");
  EXPECT_EQ(good.out, "3\n");
  EXPECT_EQ(good.code, 0);
  Outcome bad = evalText("!script ./badlib.zarn");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  // The error names the imported file with the path the script used. "!nosuch" fills columns 1 to
  // 7, so the parser stands at column 8.
  EXPECT_EQ(bad.err.rfind("zarn: Parse error: \"./badlib.zarn\" (line 1, column 8):\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("Unknown builtin 'nosuch'"), std::string::npos) << bad.err;
}

TEST(ClientBuiltinTable, AReferenceShowsAsItsDefinitionsLabel) {
  testing::Workspace w;
  // The function is shown without being applied, so its body appears in the output. The reference
  // in it is already resolved: the label is there and the name that was typed is not.
  Outcome o = evalText("fun x: !script x");
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("SBuiltin builtin:import"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("\"script\""), std::string::npos) << o.out;
}

}  // namespace
}  // namespace zarn::client
