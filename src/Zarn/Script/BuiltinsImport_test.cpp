// Loading scripts: the loaded script's environment, its directory, re-loading, the failures of
// parsing, reading and cycles, and the "script" builtin's arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "src/Zarn/Script/BuiltinsImport.hpp"
#include "src/Zarn/Script/TermEvalField.hpp"
#include "src/Zarn/Script/TermEvalTestSupport.hpp"

namespace zarn::script {
namespace {

using namespace testing;

std::shared_ptr<const ParseBuiltins<BuiltinDef>> importBuiltins(std::shared_ptr<int> counted) {
  ParseBuiltins<BuiltinDef> b;
  b.pbPackage = [](const MetaSystemName&) { return constBuiltin("builtin:package", intV(0)); };
  b.pbSubPath = constBuiltin("builtin:subPath", intV(0));
  b.pbDotPath = constBuiltin("builtin:dotPath", intV(0));
  b.pbEnv = constBuiltin("builtin:env", intV(0));
  b.pbField = fieldBuiltinDef;
  b.pbTag = tagBuiltin;
  b.pbLookup = lookupBuiltin();
  b.pbBuiltins = {{"script", importBuiltin()}, {"count", countingId(std::move(counted))}};
  return std::make_shared<const ParseBuiltins<BuiltinDef>>(std::move(b));
}

struct ImportWorld : ScriptWorld {
  std::shared_ptr<int> counted;
  explicit ImportWorld(std::shared_ptr<int> c = std::make_shared<int>(0))
      : ScriptWorld(importBuiltins(c)), counted(std::move(c)) {}
};

TEST(ScriptDirectory, IsWhatComesBeforeTheFileName) {
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {"build.scr", "."},
           {"./lib/x.scr", "./lib"},
           {"/x.scr", "/"},
           {"//x.scr", "//"},
           {"a//b", "a"},
           {"a/", "a"},
           {"/zarn/pkg/any/H.main/sub/lib.scr", "/zarn/pkg/any/H.main/sub"},
           {"a/../b/c.scr", "a/../b"},
       })
    EXPECT_EQ(scriptDirectory(c.path), c.want) << c.path;
}

TEST(ScriptLoading, ALoadedScriptSeesTheBuiltinsButNoneOfTheLoadersNames) {
  ImportWorld w;
  w.write("lib.scr", "{ x = 1; y = z; }");
  w.write("leaf.scr", "  [7 8]  \n");
  w.write("nested/inner.scr", "(!script \"@/leaf.scr\")");
  struct Case {
    std::string script, want;
  };
  for (const Case& c : std::vector<Case>{
           {"(!script \"@/lib.scr\").x", "1"},
           {"with { z = 5; }; (!script \"@/lib.scr\").y", "error UndefinedVariable \"z\" []"},
           {"!script \"@/leaf.scr\"", "[7 8]"},
           {"!script \"@/nested/inner.scr\"", "[7 8]"},
           {"!script \"@/nested/../leaf.scr\"", "[7 8]"},
       })
    EXPECT_EQ(w.eval(c.script), c.want) << c.script;
}

TEST(ScriptLoading, ErrorsInsideALoadedScriptNameItsFileAsTheLoaderBuiltThePath) {
  ImportWorld w;
  w.write("lib.scr", "{ y = z; }");
  std::string path = w.dir.path + "/sub/../lib.scr";
  std::filesystem::create_directories(w.dir.path + "/sub");
  std::string sources = w.run("(!script \"@/sub/../lib.scr\").y", [](const Term& t) {
    std::string out;
    for (const TraceEntry& e : errorOf(t).trace) out += e.start.sourceName + ";";
    return out;
  });
  EXPECT_NE(sources.find(path + ";"), std::string::npos) << sources;
}

TEST(ScriptLoading, TheScriptsOwnDirectoryIsItsWorkingDirectory) {
  session([] {
    ImportWorld w;
    std::string path = w.write("a/b/c.scr", "1");
    Env env = w.env();
    // The value is the top node evaluated in the loaded environment; its directory is checked
    // through what the loader hands on: a loaded script's loads start from its own directory.
    EXPECT_EQ(scriptEnv(env, scriptDirectory(path)).envCWD, w.dir.path + "/a/b");
    EXPECT_EQ(display(readScriptFile(env, path)), "1");
  });
}

TEST(ScriptLoading, EveryApplicationLoadsTheFileAgain) {
  ImportWorld w;
  w.write("lib.scr", "!count 3");
  EXPECT_EQ(w.eval("[(!script \"@/lib.scr\") (!script \"@/lib.scr\")]"), "[3 3]");
  EXPECT_EQ(*w.counted, 2);
  *w.counted = 0;
  EXPECT_EQ(w.eval("with { l = !script \"@/lib.scr\"; }; [l l]"), "[3 3]");
  EXPECT_EQ(*w.counted, 1);
}

TEST(ScriptLoading, NothingIsLoadedUntilTheApplicationIsForced) {
  ImportWorld w;
  w.write("broken.scr", "{");
  EXPECT_EQ(w.eval("(fun x: 1) (!script \"@/broken.scr\")"), "1");
  EXPECT_EQ(w.eval("{ a = !script \"@/missing.scr\"; b = 2; }.b"), "2");
}

TEST(ScriptLoading, FailuresOfReadingAndParsingEndTheEvaluation) {
  ImportWorld w;
  std::string broken = w.write("broken.scr", "{ x = ");
  std::string empty = w.write("empty.scr", "");
  std::string blank = w.write("blank.scr", " \n\t ");
  std::string latin = w.write("latin.scr", "\"caf\xe9\"");
  std::filesystem::create_directories(w.dir.path + "/adir");
  struct Case {
    std::string script, wantPrefix;
  };
  for (const Case& c : std::vector<Case>{
           {"!script \"@/broken.scr\"", "Parse error: \"" + broken + "\" (line 1, column 7):\nunexpected end of input\n"},
           {"!script \"@/empty.scr\"", "Parse error: \"" + empty + "\" (line 1, column 1):\nunexpected end of input\n"},
           {"!script \"@/blank.scr\"", "Parse error: \"" + blank + "\" (line 2, column 10):\nunexpected end of input\n"},
           {"!script \"@/missing.scr\"", w.dir.path + "/missing.scr: No such file or directory"},
           {"!script \"@/adir\"", w.dir.path + "/adir: Is a directory"},
           {"!script \"@/latin.scr\"", latin + ": the script is not valid UTF-8 text"},
       }) {
    std::string got = w.failure(c.script);
    EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.script << "\n" << got;
  }
  EXPECT_EQ(w.failure("!script \"@/broken.scr\"").back(), '\n');
}

TEST(ScriptLoading, AnUnreadableFileNamesItself) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ImportWorld w;
  std::string path = w.write("secret.scr", "1");
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(w.failure("!script \"@/secret.scr\""), path + ": Permission denied");
}

TEST(ScriptLoading, AnArgumentThatIsNoPathIsTheMatchersError) {
  ImportWorld w;
  struct Case {
    std::string script, want;
  };
  for (const Case& c : std::vector<Case>{
           {"!script 1", "error InvalidAtomShape (Some PathPattern)"},
           {"!script [\"@/x.scr\"]", "error InvalidShape (Some (AtomPattern PathPattern))"},
           {"!script { a = 1; }", "error InvalidShape (Some (AtomPattern PathPattern))"},
       })
    EXPECT_EQ(w.eval(c.script), c.want) << c.script;
}

TEST(ImportCycles, EndWithAnErrorNamingTheFile) {
  ImportWorld w;
  std::string self = w.write("self.scr", "!script \"@/self.scr\"");
  std::string a = w.write("a.scr", "{ fromB = (!script \"@/b.scr\").value; value = 1; }");
  std::string b = w.write("b.scr", "{ value = (!script \"@/sub/../a.scr\").value; }");
  std::filesystem::create_directories(w.dir.path + "/sub");
  (void)b;
  struct Case {
    std::string script, want;
  };
  for (const Case& c : std::vector<Case>{
           {"!script \"@/self.scr\"", "Import cycle: " + self + " is already being loaded (as " + self + ")"},
           {"(!script \"@/a.scr\").fromB",
            "Import cycle: " + w.dir.path + "/sub/../a.scr is already being loaded (as " + a + ")"},
       })
    EXPECT_EQ(w.failure(c.script), c.want) << c.script;
  // A file loaded twice side by side is no cycle.
  w.write("leaf.scr", "2");
  w.write("twice.scr", "[(!script \"@/leaf.scr\") (!script \"@/leaf.scr\")]");
  EXPECT_EQ(w.eval("!script \"@/twice.scr\""), "[2 2]");
}

}  // namespace
}  // namespace zarn::script
