// The client's builtin table as scripts reach it: the definitions shared between syntax forms
// and table entries, and names that do not resolve.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/Zarn/Client/ClientTesting.hpp"
#include "src/Zarn/Client/Main.hpp"
#include "src/Zarn/Script/BuiltinTable.hpp"

namespace zarn::client {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};
Outcome evalText(const std::string& text) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = clientMain({"eval", "-E", text});
  return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

TEST(BuiltinTable, SyntaxFormsAndTheirTableEntriesGiveTheSameResults) {
  testing::Workspace w;
  ::setenv("ZARN_TABLE_TEST", "value of the variable", 1);
  struct Case {
    std::string a, b, want;
  };
  const std::vector<Case> cases = {
      {"$ZARN_TABLE_TEST", "!env \"ZARN_TABLE_TEST\"", "value of the variable\n"},
      {"{ k = 5; }[\"k\"]", "!lookup-in \"k\" { k = 5; }", "5\n"},
      {"{ k = 5; }.k", "!lookup-in \"k\" { k = 5; }", "5\n"},
  };
  for (const Case& c : cases) {
    Outcome x = evalText(c.a), y = evalText(c.b);
    EXPECT_EQ(x.out, c.want) << c.a << x.err;
    EXPECT_EQ(y.out, c.want) << c.b << y.err;
    EXPECT_EQ(x.code, 0);
    EXPECT_EQ(y.code, 0);
  }
  // a table name without "!" is an ordinary variable
  EXPECT_EQ(evalText("with { add = 7; }; [add (!add 1 2)]").out, "[7 3]\n");
}

TEST(BuiltinTable, NamesMustMatchWholeAndCaseSensitively) {
  testing::Workspace w;
  for (const std::string name : {"Env", "io", "envx", "subPath", "dotPath", "package", "field", "tag", "lookup"}) {
    Outcome o = evalText("!" + name + " 1");
    EXPECT_EQ(o.code, 1) << name;
    EXPECT_EQ(o.out, "") << name;
    EXPECT_NE(o.err.find("Unknown builtin '" + name + "'"), std::string::npos) << o.err;
  }
  Outcome blank = evalText("! env \"HOME\"");
  EXPECT_EQ(blank.code, 1);
  EXPECT_EQ(blank.err.rfind("zarn: Parse error: ", 0), 0u) << blank.err;
}

}  // namespace
}  // namespace zarn::client
