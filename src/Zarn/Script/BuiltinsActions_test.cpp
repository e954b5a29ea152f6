// Actions: the combinators' values and what running them does (printing, mapping, joining,
// running again), and the store actions writing plans and metadata to files and named entries,
// with every refusal made before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/StoreCodec.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Script/BuiltinsActions.hpp"
#include "src/Zarn/Script/BuiltinsMeta.hpp"
#include "src/Zarn/Script/Common_Output.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

namespace zarn::script {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// What `body` writes to standard output.
template <class F>
std::string printed(F&& body) {
  ::testing::internal::CaptureStdout();
  body();
  // Output written through writeStandardOutput may still be in a buffer, so it is flushed before
  // the capture ends; otherwise it could be missing here or turn up in a later capture.
  flushStandardOutput();
  return ::testing::internal::GetCapturedStdout();
}

// The two print errors differ because 1 is an atom of the wrong kind, while [1] is not an atom at
// all. An error given as an argument comes through as itself and is not reported as a wrong shape.
TEST(ActionBuiltins, ValuesOfTheApplications) {
  expectScriptDisplays({
      {"!io-join (!io-return 5)", "5"},
      {"!io-join (!io-evaluate \"x\")", "x"},
      {"!io-join (!io-map (!add 1) (!io-return 2))", "3"},
      {"!io-print 1", "error InvalidAtomShape (Some StringPattern)"},
      {"!io-print [1]", "error InvalidShape (Some (AtomPattern StringPattern))"},
      {"!io-map 1 (!io-return 1)", "error InvalidShape (Some FunPattern)"},
      {"!io-map (!add 1) 1", "error InvalidShape (Some ActionPattern)"},
      {"!io-join 3", "error InvalidShape (Some ActionPattern)"},
      {"!io-join (!throw \"no\")", "error CustomError \"no\""},
  });
  // The labels are read without running the actions. In the last row the join has run the outer
  // "io-return", so what remains is the print action itself.
  session([] {
    struct Case {
      const char* script;
      const char* label;
    } cases[] = {
        {"!io-return 1", "pure action"},
        {"!io-evaluate 1", "evaluate term"},
        {"!io-print \"x\"", "print string"},
        {"!io-map (!add 1) (!io-return 1)", "mapped action"},
        {"!io-join (!io-return (!io-print \"x\"))", "print string"},
    };
    for (const Case& c : cases) EXPECT_EQ(actionLabel(evalScript(c.script)), c.label) << c.script;
  });
}

TEST(ActionBuiltins, RunningPrintsMapsAndJoinsAgainAtEveryRun) {
  session([] {
    // Building an action writes nothing.
    Term print = evalScript("!io-print \"ab\"");
    // Printing yields "Ok" as its result; the text goes to standard output alone.
    EXPECT_EQ(printed([&] { EXPECT_EQ(display(runAction(print)), display(taggedV("Ok", {}))); }), "ab");
    // One term run twice prints twice, so the result of a run is not remembered.
    EXPECT_EQ(printed([&] {
                runAction(print);
                runAction(print);
              }),
              "abab");
    EXPECT_EQ(printed([] { runAction(evalScript("!io-print \"\"")); }), "");
    // A path is accepted where text is expected and is printed in its absolute form.
    EXPECT_EQ(printed([] { runAction(evalScript("!io-print ./x")); }), "/work/x");

    // io-map with io-print as the function yields the print action unrun.
    Term mapped = evalScript("!io-map !io-print (!io-return \"hi\")");
    // A placeholder, replaced inside the lambda so that the result can be examined after the
    // capture.
    Term inner = intV(0);
    // Running the mapped action applies "io-print" to "hi", which only builds the print action.
    // Nothing appears until that inner action is run in its turn.
    EXPECT_EQ(printed([&] { inner = runAction(mapped); }), "");
    EXPECT_EQ(actionLabel(inner), "print string");
    EXPECT_EQ(printed([&] { runAction(inner); }), "hi");

    // io-join runs its argument when the application is evaluated, once per application.
    Term joined = intV(0);
    // The join runs the inner mapping once, which turns the returned action into another mapped
    // action. Two more runs would be needed before "in" was printed, so the output stays empty
    // here and in the next run.
    EXPECT_EQ(printed([&] { joined = forceTerm(evalScript("!io-join (!io-map (!io-map !io-print) (!io-return (!io-return \"in\")))")); }),
              "");
    EXPECT_EQ(actionLabel(joined), "mapped action");
    EXPECT_EQ(printed([&] { EXPECT_EQ(actionLabel(runAction(joined)), "print string"); }), "");
    Term viaPrint = intV(0);
    // Here the joined action contains a print, so evaluating the application writes "out". The
    // "Ok" it gives is passed to "io-return", and the action that remains only hands it back.
    EXPECT_EQ(printed([&] { viaPrint = forceTerm(evalScript("!io-join (!io-map !io-return (!io-print \"out\"))")); }),
              "out");
    EXPECT_EQ(actionLabel(viaPrint), "pure action");
    EXPECT_EQ(printed([&] { EXPECT_EQ(display(runAction(viaPrint)), display(taggedV("Ok", {}))); }), "");

    // io-return passes an error value through; io-evaluate forces shallowly.
    EXPECT_EQ(display(runAction(evalScript("!io-return (!throw \"kept\")"))), "error CustomError \"kept\"");
    // Counts how often the list's element is forced. The builtin is applied directly rather than
    // from a script, because the counted term is made in C++.
    auto runs = std::make_shared<int>(0);
    Term lazyElem = listV({countedV(runs, intV(1))});
    Term evaluated = runAction(applyTerm(evaluateBuiltin().value(testEnv()), lazyElem));
    // The list itself has been evaluated, while the count below shows that its element was left
    // alone.
    EXPECT_NE(evaluated.unMu().attachNode.getIf<TermNode::List>(), nullptr);
    EXPECT_EQ(*runs, 0);
  });
}

// ---- store actions ------------------------------------------------------------------------

struct StoreWorld {
  // The members build on one another in this order: the store lives in a folder of the temporary
  // directory, where tests can look at its files, and the environment carries that store in its
  // realize configuration. Without the configuration, the actions that reach the store would throw
  // a logic error.
  realize::testing::TempDir dir;
  std::shared_ptr<realize::ClientStore> store =
      std::make_shared<realize::ClientStore>(realize::localClientStore(dir.path + "/store"));
  Env env = scriptEnv(firstEnv("/tmp", WithSourceIDCache{}, nullptr,
                               std::make_shared<realize::RealizeConfig>(realize::RealizeConfig{store, {}, {}})),
                      dir.path);
  std::string read(const std::string& path) {
    // A file that cannot be opened reads as empty content, so tests that care whether a file
    // exists ask the file system instead.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Term write(const Term& path, const Term& value) {
    // Applies both arguments but does not run anything: the result is either the action or the
    // error that refused the arguments.
    return forceTerm(applyTerm(applyTerm(storeBuiltin().value(env), path), value));
  }
};

Term pathV(std::string root, std::vector<std::string> components) {
  return atomTerm(Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{std::move(root)}}, std::move(components)}});
}

// Built afresh at each call with the same content, so the expected bytes can be computed apart
// from the value that is written.
vorl::PlanMeta sampleMeta() {
  return vorl::MetaDict{{{"name", vorl::MetaString{"x"}}, {"n", vorl::MetaNumber{3}}}};
}

TEST(StoreActions, WriteFilesThatReadBackToTheValue) {
  StoreWorld w;
  session([&] {
    vorl::Plan plan = vorl::mkPlan(vorl::IndirectBuild{vorl::mkComponentIDCon(vorl::PlanID{}, "c")}, sampleMeta());
    vorl::PlanID planId = vorl::planIdOf(plan);
    // Puts the metadata in the store first, so that the third case can name it by its ID alone.
    MetaID metaId = realize::putValue(w.store->storeMeta, sampleMeta());
    // Shared by two cases: metadata given in a tag and metadata fetched from the store must
    // produce the same file.
    std::string metaBytes = vorl::planMetaBytes(sampleMeta()).toString();
    struct Case {
      const char* name;
      Term path;
      Term value;
      std::string file;
      std::string bytes;
    } cases[] = {
        {"plan", pathV(w.dir.path, {"out", "p.plan"}), atomTerm(Atom{Atom::Pl{{planId, std::make_shared<vorl::Plan>(plan)}}}),
         w.dir.path + "/out/p.plan", vorl::planBytes(plan).toString()},
        {"metadata tag, parents made", textV(w.dir.path + "/x/y/z.meta"), taggedV("meta", {metaToTerm(w.env, sampleMeta())}),
         w.dir.path + "/x/y/z.meta", metaBytes},
        {"stored metadata", pathV(w.dir.path, {"m.meta"}), atomTerm(Atom{Atom::StandaloneMeta{metaId}}),
         w.dir.path + "/m.meta", metaBytes},
    };
    for (const Case& c : cases) {
      Term action = w.write(c.path, c.value);
      // The label carries the full rendered path, whether the path was given as a path atom or as
      // text.
      EXPECT_EQ(actionLabel(action), "store at " + c.file) << c.name;
      EXPECT_FALSE(fs::exists(c.file)) << c.name;  // nothing until it runs
      // Running creates the missing parent directories along with the file.
      EXPECT_EQ(display(runAction(action)), "0") << c.name;
      EXPECT_EQ(w.read(c.file), c.bytes) << c.name;
      EXPECT_EQ(display(runAction(action)), "0") << c.name;  // again: the same bytes
      EXPECT_EQ(w.read(c.file), c.bytes) << c.name;
    }
    // A plan's ID is the SHA-256 of its encoding, so the file's content hashes to the ID.
    EXPECT_TRUE(vorl::sha256Of(std::string_view(w.read(w.dir.path + "/out/p.plan"))) == planId.digest);
  });
}

TEST(StoreActions, RefusalsLeaveEarlierFilesAsTheyWere) {
  StoreWorld w;
  std::string target = w.dir.path + "/keep.meta";
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before any action runs.
  std::ofstream(target) << "earlier";
  // A plain file standing where one of the cases below needs a directory.
  std::ofstream(w.dir.path + "/file") << "a file";
  session([&] {
    Term meta = metaToTerm(w.env, sampleMeta());
    // An ID under which this test stores nothing.
    MetaID absent;
    absent.digest.bytes[0] = 1;
    MetaID damaged = realize::putValue(w.store->storeMeta, sampleMeta());
    // Overwrites the entry on disk after storing it, so the ID is still found but its content no
    // longer matches.
    std::ofstream(w.dir.path + "/store/meta/" + vorl::encodeBase64Text(damaged.digest)) << "junk";
    struct Case {
      const char* name;
      Term path;
      Term value;
      std::string failure;  // a part of the IOError's text
    } cases[] = {
        {"meta tag without argument", textV(target), taggedV("meta", {}), metaArgumentCountMessage(0)},
        {"meta tag with two", textV(target), taggedV("meta", {meta, meta}),
         "Wrong number of arguments for <meta> tag (expected 1, got 2)"},
        {"metadata not in the store", textV(target), atomTerm(Atom{Atom::StandaloneMeta{absent}}), "No such file"},
        {"damaged metadata entry", textV(target), atomTerm(Atom{Atom::StandaloneMeta{damaged}}), ""},
        {"parent is a file", pathV(w.dir.path, {"file", "x.meta"}), taggedV("meta", {meta}), ""},
        {"target is a directory", textV(w.dir.path), taggedV("meta", {meta}), ""},
    };
    for (const Case& c : cases) {
      // The action is built without trouble in each of these cases; the failure comes out of the
      // run as an error value, not as an exception.
      Term result = runAction(w.write(c.path, c.value));
      TermError e = errorOf(result);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(shapeText(e).rfind("IOError", 0), 0u) << c.name << ": " << shapeText(e);
      EXPECT_NE(shapeText(e).find(c.failure), std::string::npos) << c.name << ": " << shapeText(e);
      // Checked after each case, including those whose action aims at another path.
      EXPECT_EQ(w.read(target), "earlier") << c.name;
    }
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(w.dir.path))
      EXPECT_EQ(entry.path().filename().string().find(".keep"), std::string::npos) << entry.path();

    // Refused at application, before any action.
    Term component = atomTerm(Atom{Atom::PlComponent{{vorl::mkComponentIDCon(vorl::PlanID{}, "c"), nullptr}}});
    // No runAction here: the error is the value of the application itself.
    EXPECT_EQ(shapeText(errorOf(w.write(component, taggedV("meta", {meta})))),
              "CustomError \"Cannot store to a readonly path\"");
    EXPECT_EQ(shapeText(errorOf(w.write(intV(1), taggedV("meta", {meta})))), "InvalidAtomShape (Some PathPattern)");
    // Depth 0 places the mismatch at the argument itself and not inside it.
    EXPECT_EQ(errorOf(w.write(textV(target), intV(1))).depth, 0);
  });
}

TEST(StoreActions, StoreNamedPutsTheMetadataUnderTheRenderedName) {
  StoreWorld w;
  session([&] {
    // The first argument alone gives a stage that still waits for the metadata. It is applied
    // twice in this test, here to a good value and below to a bad one.
    Term stage = forceTerm(applyTerm(storeNamedBuiltin().value(w.env), intV(42)));
    Term action = forceTerm(applyTerm(stage, metaToTerm(w.env, sampleMeta())));
    EXPECT_EQ(actionLabel(action), "store named");
    // Building the action leaves the store untouched; the entry appears with the run.
    EXPECT_FALSE(fs::exists(w.dir.path + "/store/by-name/42"));
    EXPECT_EQ(display(runAction(action)), display(taggedV("Ok", {})));
    EXPECT_EQ(w.read(w.dir.path + "/store/by-name/42"), vorl::planMetaBytes(sampleMeta()).toString());
    // The list is acceptable but its element is not, so the error is reported one level down.
    Term bad = forceTerm(applyTerm(stage, listV({atomTerm(Atom{Atom::P{SourceID{}}})})));
    EXPECT_EQ(errorOf(bad).depth, 1);
  });
}

}  // namespace
}  // namespace zarn::script
