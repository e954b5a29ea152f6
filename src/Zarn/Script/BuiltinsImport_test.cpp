// Loading scripts: the loaded script's environment, its directory, re-loading, the failures of
// parsing, reading and cycles, and the "script" builtin's arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "src/Realize/ClientSession.hpp"
#include "src/Realize/System.hpp"
#define ZARN_FAKE_DAEMON
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Script/BuiltinsImport.hpp"
#include "src/Zarn/Script/TermEvalField.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

// A script world whose "count" builtin increments a number the test can read. That shows how often
// a script was really evaluated, which its printed value cannot show.
struct ImportWorld : ScriptWorld {
  std::shared_ptr<int> counted;
  // The base class is initialised before `counted`, so countingId copies `c` before it is moved
  // from. The builtin and the field then share one int.
  explicit ImportWorld(std::shared_ptr<int> c = std::make_shared<int>(0))
      : ScriptWorld(clientBuiltinsWith({{"count", countingId(c)}, {"src", sourceStandIn("src", 0)}})), counted(std::move(c)) {}
};

TEST(ScriptDirectory, IsWhatComesBeforeTheFileName) {
  struct Case {
    std::string path, want;
  };
  // The work is purely textual. For "a//b" the last "/" is at index 2, "a//" is cut out and its
  // trailing slashes dropped, leaving "a". In "//x.scr" nothing but slashes remains, so "//" is
  // returned whole. A ".." stays where it is.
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
  w.write("nested/inner.scr", "(!script \"%D/leaf.scr\")");
  struct Case {
    std::string script, want;
  };
  // In the second case `z` is bound where the import is written, yet lib.scr cannot see it,
  // because a loaded script starts without scopes. The first case reads `x` from the same file
  // without trouble: the unbound `z` matters only once `y` is forced.
  for (const Case& c : std::vector<Case>{
           {"(!script \"%D/lib.scr\").x", "1"},
           {"with { z = 5; }; (!script \"%D/lib.scr\").y", "error UndefinedVariable \"z\" []"},
           {"!script \"%D/leaf.scr\"", "[7 8]"},
           {"!script \"%D/nested/inner.scr\"", "[7 8]"},
           {"!script \"%D/nested/../leaf.scr\"", "[7 8]"},
       })
    EXPECT_EQ(w.eval(c.script), c.want) << c.script;
}

TEST(ScriptLoading, ErrorsInsideALoadedScriptNameItsFileAsTheLoaderBuiltThePath) {
  ImportWorld w;
  w.write("lib.scr", "{ y = z; }");
  std::string path = w.dir.path + "/sub/../lib.scr";
  // The directory has to exist although the path leaves it at once: the kernel resolves "sub/.."
  // step by step, and open would fail without it.
  std::filesystem::create_directories(w.dir.path + "/sub");
  // Each source name is closed with ";" so that the search below matches the end of a name and not
  // just a prefix of a longer one.
  std::string sources = w.run("(!script \"%D/sub/../lib.scr\").y", [](const Term& t) {
    std::string out;
    for (const TraceEntry& e : errorOf(t).trace) out += e.start.sourceName + ";";
    return out;
  });
  EXPECT_NE(sources.find(path + ";"), std::string::npos) << sources;
}

TEST(ScriptLoading, TheDotPathStartsFromTheLoadedScriptsOwnDirectory) {
  ImportWorld w;
  std::string top = w.write("a/b/c.scr", "[(.) (!script ./d/e.scr)]");
  w.write("a/b/d/e.scr", "[(.) (!script ./f.scr) (!script ./../d/./f.scr)]");
  w.write("a/b/d/f.scr", ".");
  std::string b = w.dir.path + "/a/b", d = b + "/d";
  // The last element shows that directories are not normalised. From d, "./../d/./f.scr" becomes d
  // + "/../d/./f.scr", and cutting off the file name leaves d + "/../d/.".
  EXPECT_EQ(w.evalFile(top), "[" + b + " [" + d + " " + d + " " + d + "/../d/.]]");
  // An expression given on the command line starts from ".".
  EXPECT_EQ(w.eval("."), ".");
  EXPECT_EQ(w.eval("(!script \"%D/a/b/d/f.scr\")"), d);
  // A path value built in one script and loaded by another names the file from where it was built.
  w.write("a/pick.scr", "fun p: !script p");
  // "./f.scr" is written in g.scr, so it means the file in a/b/d. Were it resolved where pick.scr
  // applies the import, it would name a/f.scr, which this test never writes.
  EXPECT_EQ(w.evalFile(w.write("a/b/d/g.scr", "(!script ./../../pick.scr) ./f.scr")), d);
}

TEST(ScriptLoading, EveryApplicationLoadsTheFileAgain) {
  ImportWorld w;
  w.write("lib.scr", "!count 3");
  EXPECT_EQ(w.eval("[(!script \"%D/lib.scr\") (!script \"%D/lib.scr\")]"), "[3 3]");
  // The parsed tree may be shared between the two imports, but each application evaluates it anew
  // in its own environment, so the count is 2 and not 1.
  EXPECT_EQ(*w.counted, 2);
  *w.counted = 0;
  // Here one application is bound to a name and used twice. Its value is shared, so the file is
  // evaluated once.
  EXPECT_EQ(w.eval("with { l = !script \"%D/lib.scr\"; }; [l l]"), "[3 3]");
  EXPECT_EQ(*w.counted, 1);
}

TEST(ScriptLoading, AFileChangedDuringTheEvaluationIsReadAsItIsNow) {
  ImportWorld w;
  w.write("lib.scr", "{ v = 1; }");
  // The same length each time, and no pause in between: only the text tells the versions apart.
  std::string got = w.run("[((!script \"%D/lib.scr\").v) ((!script \"%D/lib.scr\").v) ((!script \"%D/lib.scr\").v)]",
                          [&](const Term& t) {
                            // Forcing the list leaves its elements unforced. Each import reads the
                            // file when its own element is displayed, which is why the rewrites in
                            // between take effect.
                            const auto& items = forceTerm(t).unMu().attachNode.getIf<TermNode::List>()->elems;
                            std::string out = display(items[0]);
                            w.write("lib.scr", "{ v = 2; }");
                            out += " " + display(items[1]);
                            w.write("lib.scr", "{ v = ; }");
                            try {
                              out += " " + display(items[2]);
                            } catch (const ScriptParseError&) {
                              out += " parse error";
                            }
                            return out;
                          });
  EXPECT_EQ(got, "1 2 parse error");
}

// A regular file is read straight through, in as many reads as its size takes; a pipe waits for
// its writer between reads.
TEST(ScriptLoading, ReadsTheWholeTextOfRegularFilesAndOfPipes) {
  ImportWorld w;
  // Longer than any one read: a dictionary of 20,000 fields, over 200 KiB, read at its last.
  std::string big = "{";
  for (int i = 0; i < 20000; ++i) big += " field" + std::to_string(i) + " = " + std::to_string(i) + ";";
  big += " }";
  // Over 200,000 bytes fill the 65536-byte buffer of readWholeFile three times and leave a rest,
  // so the text cannot arrive in fewer than four reads.
  ASSERT_GT(big.size(), 200'000u);
  w.write("big.scr", big);
  EXPECT_EQ(w.eval("(!script \"%D/big.scr\").field19999"), "19999");
  // Texts that end just before, at and just after the end of a read, and a text that is
  // only its last byte: each is read to its last character.
  for (std::size_t size : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{131072}}) {
    // The value is the very last byte. Losing it would leave blanks only, which do not parse.
    std::string text = std::string(size - 1, ' ') + "7";
    w.write("sized.scr", text);
    EXPECT_EQ(w.eval("!script \"%D/sized.scr\""), "7") << size;
  }

  std::string fifo = w.dir.path + "/pipe.scr";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe blocks until the other end is opened too, so the writer needs a thread of its
  // own, and the evaluation has to run before the join.
  std::thread writer([&] {
    FILE* out = std::fopen(fifo.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // In two pieces, the second after a pause, so that the reader waits between them.
    std::fputs("{ v = !add 40 ", out);
    // Without the flush, stdio would hold the first piece back until the file is closed, and both
    // would arrive together.
    std::fflush(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::fputs("2; }", out);
    std::fclose(out);
  });
  EXPECT_EQ(w.eval("(!script \"%D/pipe.scr\").v"), "42");
  writer.join();
}

// A file that changes to another text of the same length is parsed again, small or large.
TEST(ScriptLoading, AChangedTextOfTheSameLengthIsParsedAgainAtAnySize) {
  // With 100,000 blanks the text no longer fits one read. The versions differ in a single byte at
  // offset 6, so neither the length nor the tail tells them apart.
  for (std::size_t padding : {std::size_t{0}, std::size_t{100'000}}) {
    ImportWorld w;
    std::string blank(padding, ' ');
    w.write("lib.scr", "{ v = 1; }" + blank);
    std::string got = w.run("[((!script \"%D/lib.scr\").v) ((!script \"%D/lib.scr\").v) ((!script \"%D/lib.scr\").v)]",
                            [&](const Term& t) {
                              const auto& items = forceTerm(t).unMu().attachNode.getIf<TermNode::List>()->elems;
                              std::string out = display(items[0]);
                              out += " " + display(items[1]);
                              w.write("lib.scr", "{ v = 2; }" + blank);
                              out += " " + display(items[2]);
                              return out;
                            });
    EXPECT_EQ(got, "1 1 2") << padding;
  }
}

TEST(ScriptLoading, NothingIsLoadedUntilTheApplicationIsForced) {
  ImportWorld w;
  w.write("broken.scr", "{");
  EXPECT_EQ(w.eval("(fun x: 1) (!script \"%D/broken.scr\")"), "1");
  EXPECT_EQ(w.eval("{ a = !script \"%D/missing.scr\"; b = 2; }.b"), "2");
}

TEST(ScriptLoading, FailuresOfReadingAndParsingEndTheEvaluation) {
  ImportWorld w;
  std::string broken = w.write("broken.scr", "{ x = ");
  std::string empty = w.write("empty.scr", "");
  std::string blank = w.write("blank.scr", " \n\t ");
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a quote follows instead of a
  // continuation byte, so the check fails before any parsing.
  std::string latin = w.write("latin.scr", "\"caf\xe9\"");
  std::string huge = w.write("huge.scr", "1");
  // This makes the file 67108865 bytes long, one over the bound. The size from fstat is enough to
  // refuse it, before anything is read.
  std::filesystem::resize_file(huge, kMaxScriptBytes + 1);
  std::filesystem::create_directories(w.dir.path + "/adir");
  struct Case {
    std::string script, wantPrefix;
  };
  // Columns count from 1, so the six characters of "{ x = " put the end at column 7. In blank.scr
  // the tab leads from column 1 to 9 and the blank after it to 10. A directory can be opened for
  // reading; it is the read that fails.
  for (const Case& c : std::vector<Case>{
           {"!script \"%D/broken.scr\"", "Parse error: \"" + broken + "\" (line 1, column 7):\nunexpected end of input\n"},
           {"!script \"%D/empty.scr\"", "Parse error: \"" + empty + "\" (line 1, column 1):\nunexpected end of input\n"},
           {"!script \"%D/blank.scr\"", "Parse error: \"" + blank + "\" (line 2, column 10):\nunexpected end of input\n"},
           {"!script \"%D/missing.scr\"", w.dir.path + "/missing.scr: No such file or directory"},
           {"!script \"%D/adir\"", w.dir.path + "/adir: Is a directory"},
           {"!script \"%D/latin.scr\"", latin + ": the script is not valid UTF-8 text"},
           {"!script \"%D/huge.scr\"", huge + ": the script is larger than 67108864 bytes"},
       }) {
    std::string got = w.failure(c.script);
    EXPECT_EQ(got.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.script << "\n" << got;
  }
  EXPECT_EQ(w.failure("!script \"%D/broken.scr\"").back(), '\n');
}

TEST(ScriptLoading, AnUnreadableFileNamesItself) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ImportWorld w;
  std::string path = w.write("secret.scr", "1");
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(w.failure("!script \"%D/secret.scr\""), path + ": Permission denied");
}

TEST(ScriptLoading, AnArgumentThatIsNoPathIsTheMatchersError) {
  ImportWorld w;
  struct Case {
    std::string script, want;
  };
  // A number is an atom of the wrong kind, while a list or a dictionary is no atom at all, even
  // when a path is inside it. These are error values, hence `eval` and not `failure`.
  for (const Case& c : std::vector<Case>{
           {"!script 1", "error InvalidAtomShape (Some PathPattern)"},
           {"!script [\"%D/x.scr\"]", "error InvalidShape (Some (AtomPattern PathPattern))"},
           {"!script { a = 1; }", "error InvalidShape (Some (AtomPattern PathPattern))"},
       })
    EXPECT_EQ(w.eval(c.script), c.want) << c.script;
}

TEST(ImportCycles, EndWithAnErrorNamingTheFile) {
  ImportWorld w;
  std::string self = w.write("self.scr", "!script \"%D/self.scr\"");
  // Without the cycle check this would finish: fromB asks b.scr for `value`, which asks a.scr for
  // its `value`, 1. The error therefore comes from loading a file again while it is on the way,
  // not from endless evaluation.
  std::string a = w.write("a.scr", "{ fromB = (!script \"%D/b.scr\").value; value = 1; }");
  // The path to a.scr is spelled differently here, so comparing names would miss the cycle. Device
  // and inode match, and the message gives both spellings.
  std::string b = w.write("b.scr", "{ value = (!script \"%D/sub/../a.scr\").value; }");
  std::filesystem::create_directories(w.dir.path + "/sub");
  (void)b;
  struct Case {
    std::string script, want;
  };
  for (const Case& c : std::vector<Case>{
           {"!script \"%D/self.scr\"", "Import cycle: " + self + " is already being loaded (as " + self + ")"},
           {"(!script \"%D/a.scr\").fromB",
            "Import cycle: " + w.dir.path + "/sub/../a.scr is already being loaded (as " + a + ")"},
       })
    EXPECT_EQ(w.failure(c.script), c.want) << c.script;
  // A file loaded twice side by side is no cycle.
  w.write("leaf.scr", "2");
  // The list of files being loaded is extended only in the environment of the script being loaded,
  // so neither import of leaf.scr sees the other.
  w.write("twice.scr", "[(!script \"%D/leaf.scr\") (!script \"%D/leaf.scr\")]");
  EXPECT_EQ(w.eval("!script \"%D/twice.scr\""), "[2 2]");
}

// A daemon that installs what it is asked for below a package root of the test's own: for each
// session it checks that the client's store answers for the requested plan, writes `files`
// into the package's directory (unless the install is to fail) and completes with `outcome`.
struct PackageWorld : ImportWorld {
  realize::testing::Listener listener;
  realize::testing::TempDir root;
  // Filled by the daemon thread and read by the test without a lock. This relies on each request
  // being recorded before its session completes, and on reading only after the evaluation has
  // returned.
  std::vector<vorl::PackageID<vorl::SystemName>> requests;
  std::thread daemon;
  std::string savedRoot = realize::systemRoot();

  PackageWorld(std::vector<std::pair<std::string, std::string>> files, std::optional<std::string> outcome) {
    // The system root is shared state outside this object. The old value was saved by the
    // initialiser of `savedRoot`, which runs before this body.
    realize::setSystemRoot(root.path);
    realize::ShowProgress show{[](const realize::ClientPackage&) {}, [](const realize::ClientPackage&, const vorl::Progress&) {},
                               [](const realize::ClientPackage&, const std::optional<std::string>& r) { return r; }};
    *config = realize::resolveServerAddress(store, show, "127.0.0.1", std::to_string(listener.port));
    daemon = std::thread([this, files = std::move(files), outcome = std::move(outcome)] {
      for (;;) {
        int fd = listener.accept();
        if (fd < 0) return;
        realize::testing::FakeDaemon d(fd);
        vorl::PackageID<vorl::SystemName> p = d.request();
        // Leaving here without completing the session is how the destructor ends the loop, which
        // would otherwise wait in accept.
        if (p.name == "stop") return;
        requests.push_back(p);
        d.askPlan(p.plan)();
        // No outcome means success. The files must be in place before `complete`, since the client
        // reads the script as soon as the install returns.
        if (!outcome)
          for (const auto& [name, text] : files) {
            std::string path = realize::packagePath(p) + "/" + name;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::ofstream(path) << text;
          }
        d.complete(outcome);
      }
    });
  }
  ~PackageWorld() {
    try {
      // The session is cut off by the daemon's exit and may throw; an exception leaving a
      // destructor would end the program, so it is swallowed.
      realize::runRealizeClient(*config, vorl::PackageID<vorl::SystemName>{SystemName::AnySystem, {}, "stop"});
    } catch (...) {
    }
    // The join comes before the root is restored, because the thread uses the root through
    // packagePath. Destroying a thread that is still joinable would terminate the program.
    daemon.join();
    realize::setSystemRoot(savedRoot);
  }
};

const std::string kLibPlan = "with { p = !plan { build = <source> !src; }; }; ";

TEST(PackagePaths, AreInstalledFirstAndReadBelowThePackageRoot) {
  PackageWorld w({{"lib.scr", "{ v = 41; me = .; }"}, {"sub/deeper.scr", "!script ./../lib.scr"}}, std::nullopt);
  EXPECT_EQ(w.eval(kLibPlan + "(!script p/lib.scr).v"), "41");
  ASSERT_EQ(w.requests.size(), 1u);
  // Kept for the last check, where `p` without further components names this directory itself.
  std::string dir = realize::packagePath(w.requests[0]);
  EXPECT_EQ(w.requests[0].system, SystemName::AnySystem);
  EXPECT_EQ(w.requests[0].name, "main");
  std::string me = w.eval(kLibPlan + "(!script (p.doc)/lib.scr).me");
  ASSERT_EQ(w.requests.size(), 2u);
  EXPECT_EQ(me, realize::packagePath(w.requests[1]));
  EXPECT_EQ(w.requests[1].name, "doc");
  EXPECT_EQ(w.eval(kLibPlan + "(!script p/sub/deeper.scr).v"), "41");
  // The package itself is a directory, not a script.
  EXPECT_EQ(w.failure(kLibPlan + "!script p"), dir + ": Is a directory");
}

TEST(PackagePaths, AFailedInstallEndsTheEvaluationWithTheDaemonsMessage) {
  PackageWorld w({{"lib.scr", "1"}}, std::string("build of lib failed"));
  // lib.scr is not written when the outcome is a failure. Getting the daemon's message rather than
  // a missing file shows that the import stops before it reads.
  EXPECT_EQ(w.failure(kLibPlan + "!script p/lib.scr"), "build of lib failed");
  EXPECT_EQ(w.requests.size(), 1u);
}

}  // namespace
}  // namespace zarn::script
