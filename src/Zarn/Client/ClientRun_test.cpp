// Whole runs of the client through its library entry point: the exact standard output, standard
// error and exit code of eval, run and build for tables of scripts, the directories and store a
// run sets up, and build against a fake daemon.
#define ZARN_FAKE_DAEMON
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "src/Data/VORL/HashUtils.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Client/ClientTesting.hpp"
#include "src/Zarn/Client/Main.hpp"
#include "src/Zarn/Client/Progress.hpp"
#include "src/Zarn/Client/Session.hpp"
#include "src/Zarn/Script/BuiltinTable.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"

namespace zarn::client {
namespace {

using namespace script;
using Args = std::vector<std::string>;
using testing::Workspace;
using testing::writeFile;

// Shared by all packages of these tests. Nothing here stores a plan under it; the fake daemon
// answers with the outcome a test gives it.
const vorl::PlanID kPlan{vorl::sha256Of(std::string_view("test plan"))};

// Makes a package reference directly, without evaluating a plan. The system may be left open with
// DefaultSystem, to be filled in by the build's target, or fixed with OtherSystem.
Term outAtom(vorl::MetaSystemName system, std::string name) {
  return atomTerm(Atom{Atom::Out{{RawString("<test-package>"), vorl::PackageID<vorl::MetaSystemName>{system, kPlan, name}}}});
}
// The body is called when the action is run, not when the term is made. The term it returns is the
// action's result and may itself be an error.
Term actionTerm(std::function<Term()> body) { return plainTerm(TermNode::Action{{RawString("<test-action>"), body}}); }

// The environment is ignored, so the name stands for the same value wherever a script uses it.
BuiltinDef constDef(std::string name, Term value) {
  return BuiltinDef{RawString("builtin:" + name), [value](const Env&) { return value; }};
}

// The client's builtins and a few of the tests' own: actions that print and that yield an error
// value, and package references.
std::shared_ptr<const ParseBuiltins<BuiltinDef>> testBuiltins() {
  // Built once, on the first call, and then shared by all runs. Working on a copy leaves the
  // client's own record without the test names.
  static const auto record = [] {
    ParseBuiltins<BuiltinDef> b = *clientParseBuiltins();
    b.pbBuiltins.emplace_back(
        "test-print", constDef("test-print", builtinFunction(RawString("<!test-print>"), [](const Term& x) -> TermAction {
                                 return [x] {
                                   // matchPattern gives a deferred step, hence the second call.
                                   // Alternative 0 of its result is the error and alternative 1
                                   // the string.
                                   auto text = matchPattern(atomPattern<AtomPattern::StringPattern>(), x)();
                                   // A wrong argument turns into an error term before any action
                                   // exists, so "!test-print 5" is reported as a failed evaluation
                                   // with its source lines.
                                   if (text.index() == 0) return errorTerm(std::get<0>(text));
                                   std::string s = std::get<1>(text);
                                   // The text is captured by value, because the action runs after
                                   // this function has returned.
                                   return actionTerm([s] {
                                     // Writing by length passes the bytes through unformatted,
                                     // percent signs included.
                                     std::fwrite(s.data(), 1, s.size(), stdout);
                                     // An action has to return some term; the run command does not
                                     // print this one, so "hi" is the whole output.
                                     return atomTerm(Atom{Atom::I{0}});
                                   });
                                 };
                               })));
    b.pbBuiltins.emplace_back("test-broken-action",
                              constDef("test-broken-action", actionTerm([] { return customErrorTerm("broken result"); })));
    b.pbBuiltins.emplace_back("test-package", constDef("test-package", outAtom(vorl::DefaultSystem{}, "main")));
    b.pbBuiltins.emplace_back("test-arm-package",
                              constDef("test-arm-package", outAtom(vorl::OtherSystem{vorl::SystemName::Linux_ARM64}, "lib")));
    return std::make_shared<const ParseBuiltins<BuiltinDef>>(std::move(b));
  }();
  return record;
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// The port is a parameter so that a build can be pointed at a fake daemon; runs that open no
// session leave it at the default.
Outcome runClient(const Args& args, const std::string& port = "7777") {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = clientRun(args, ClientSetup{port, testBuiltins()});
  Outcome o{code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return o;
}

struct Case {
  Args args;
  std::string out;
  std::string err;
  int code;
};

void expectRuns(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Outcome o = runClient(c.args);
    // The last argument is normally the script or its file name, which is enough to find the
    // failing row.
    std::string what = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(o.out, c.out) << what;
    EXPECT_EQ(o.err, c.err) << what;
    EXPECT_EQ(o.code, c.code) << what;
  }
}

TEST(EvalCommand, PrintsTheDisplayTextOfTheValue) {
  Workspace w;
  // Display text is not script syntax: strings lose their quotes even inside lists, and attributes
  // come out sorted by name, so b before a prints as a, b. The percent signs show that a value is
  // not taken as a format string.
  expectRuns({
      {{"eval", "-E", "\"hello\""}, "hello\n", "", 0},
      {{"eval", "-E", "!add 1 2"}, "3\n", "", 0},
      {{"eval", "-E", "[1 \"a\" [2]]"}, "[1 a [2]]\n", "", 0},
      {{"eval", "-E", "{ b = 2; a = 1; }"}, "{a = 1; b = 2;}\n", "", 0},
      {{"eval", "-E", "<Some> 1 \"x\""}, "(<Some> 1 x)\n", "", 0},
      {{"eval", "-E", "\"\""}, "\n", "", 0},
      {{"eval", "-E", "\"100%s %d\""}, "100%s %d\n", "", 0},
  });
}

TEST(EvalCommand, ScriptFilesAreLoadedFromTheirPathAsTyped) {
  Workspace w;
  std::filesystem::create_directories("sub/dir");
  writeFile("sub/dir/build", "with { x = 40; };\n!add x 2\n");
  writeFile("hello.zarn", "\"hello from a file\"\n");
  // A path works without an extension and without a leading "./". The first script gives 40 + 2 =
  // 42.
  expectRuns({
      {{"eval", "sub/dir/build"}, "42\n", "", 0},
      {{"eval", "hello.zarn"}, "hello from a file\n", "", 0},
      {{"eval", "./hello.zarn"}, "hello from a file\n", "", 0},
  });
}

TEST(EvalCommand, ErrorValuesAreReportedWithTheirSourceLines) {
  Workspace w;
  writeFile("f.zarn", "with { x = 1; };\n!add\n  x\n  \"two\"\n");
  // Error values go to standard output, outermost position first, with exit code 1. The end column
  // is one past the last character: the first script has 13 characters, hence 1,1-1,14 and 13
  // carets. A region over several lines is framed by arrows instead of being underlined.
  expectRuns({
      {{"eval", "-E", "!throw \"boom\""},
       "Error: <command-line>: 1,1-1,14, in evaluation of an application\n"
       "  !throw \"boom\"\n"
       "  ^^^^^^^^^^^^^\n"
       "CustomError \"boom\"\n",
       "", 1},
      {{"eval", "f.zarn"},
       "Error: f.zarn: 2,1-4,8, in evaluation of an application\n"
       "  <-----\n"
       "  !add\n"
       "    x\n"
       "    \"two\"\n"
       "-------->\n"
       "Error: f.zarn: 4,3-4,8, in atom\n"
       "    \"two\"\n"
       "    ^^^^^\n"
       "InvalidAtomShape (Some IntPattern)\n",
       "", 1},
  });
}

TEST(Loading, ParseErrorsAndUnreadableFilesGoToStandardErrorAndPrintNothing) {
  Workspace w;
  writeFile("bad.zarn", "[1\n");
  // The column is the one after the last character consumed: "(1" ends in column 2, so the error
  // is at 3.
  expectRuns({
      {{"eval", "-E", "(1"},
       "",
       "zarn: Parse error: \"<command-line>\" (line 1, column 3):\nunexpected end of input\n"
       "expecting digit, \".\", \"[\", \"/\", \"@\", \"#\", \"|\" or \")\"\n",
       1},
      {{"run", "-E", "!nosuch 1"}, "", "zarn: Parse error: \"<command-line>\" (line 1, column 8):\nunexpected \" \"\nexpecting letter or digit\n"
       "Unknown builtin 'nosuch'\n", 1},
      {{"eval", "missing.zarn"}, "", "zarn: missing.zarn: No such file or directory\n", 1},
  });
  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the file does not
  // decode. Only the file name is looked for in the message.
  writeFile("latin1.zarn", "\"caf\xe9\"\n");
  Outcome notText = runClient({"eval", "latin1.zarn"});
  EXPECT_EQ(notText.out, "");
  EXPECT_NE(notText.err.find("latin1.zarn"), std::string::npos) << notText.err;
  EXPECT_EQ(notText.code, 1);
  Outcome o = runClient({"build", "bad.zarn"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("zarn: Parse error: \"bad.zarn\" (line 2, column 1):\n", 0), 0u) << o.err;
  EXPECT_EQ(o.code, 1);
}

TEST(RunCommand, RunsTheActionAndReportsAnErrorResult) {
  Workspace w;
  writeFile("act.zarn", "!test-broken-action\n");
  // Failure can come at three stages. The value 1 is no action, "!test-print 5" fails while being
  // evaluated, and the broken action fails only once it has run, so its error carries no source
  // position.
  expectRuns({
      {{"run", "-E", "!test-print \"hi\\n\""}, "hi\n", "", 0},
      {{"run", "-E", "1"}, "Error: <command-line>: 1,1-1,2, in atom\n  1\n  ^\nInvalidShape (Some ActionPattern)\n", "", 1},
      {{"run", "-E", "!test-print 5"},
       "Error: <command-line>: 1,1-1,14, in evaluation of an application\n  !test-print 5\n  ^^^^^^^^^^^^^\n"
       "Error: <command-line>: 1,13-1,14, in atom\n  !test-print 5\n              ^\n"
       "InvalidAtomShape (Some StringPattern)\n",
       "", 1},
      {{"run", "-E", "!test-broken-action"}, "CustomError \"broken result\"\n", "", 1},
      {{"run", "act.zarn"}, "CustomError \"broken result\"\n", "", 1},
  });
}

// The two rows fail at different depths: a string is an atom of the wrong kind, while a list is no
// atom at all, so its error names the atom pattern around the package pattern.
TEST(BuildCommand, ValuesThatAreNoPackageAreReportedAndNoSessionStarts) {
  Workspace w;
  // No daemon listens on port 1: a session would fail on standard error.
  for (const Case& c : std::vector<Case>{
           {{"build", "-E", "\"x\""},
            "Error: <command-line>: 1,1-1,4, in atom\n  \"x\"\n  ^^^\nInvalidAtomShape (Some PackagePattern)\n", "", 1},
           {{"build", "-E", "[1]"},
            "Error: <command-line>: 1,1-1,4, in list\n  [1]\n  ^^^\nInvalidShape (Some (AtomPattern PackagePattern))\n",
            "", 1},
       }) {
    Outcome o = runClient(c.args, "1");
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.code, c.code);
  }
}

// The lines of the two ends of a conversation that opens: the client's and the fake daemon's.
std::string openingLines(const realize::ClientPackage& p) {
  // Client and fake daemon share one process, so both lines land in the same captured output. The
  // client's comes first.
  return vorl::clientConnectedLine(p) + vorl::receivedRequestLine(p);
}

// One connection of a fake daemon on its own thread: reads the request, sends the reports and
// completes with `result`.
struct DaemonRun {
  // The listener and requested are declared ahead of the thread because the thread uses both; they
  // must be ready before it starts.
  realize::testing::Listener listener;
  // Written by the daemon's thread, so read it only after joining that thread.
  vorl::PackageID<vorl::SystemName> requested{};
  std::thread thread;
  DaemonRun(std::vector<vorl::Progress> reports, std::optional<std::string> result) {
    // The reports and the result are copied into the thread, but the object is reached through
    // this and must stay where it is until the join.
    thread = std::thread([this, reports, result] {
      int fd = listener.accept();
      // Without a connection the thread just ends, and requested keeps its initial value.
      if (fd < 0) return;
      realize::testing::FakeDaemon d(fd);
      requested = d.request();
      for (const vorl::Progress& p : reports) d.progress(p);
      // No value means success; a string, even an empty one, means failure with that message.
      d.complete(result);
    });
  }
  ~DaemonRun() {
    // Tests that join for themselves leave nothing to do here. Otherwise this join is required,
    // since destroying a joinable std::thread terminates the process.
    if (thread.joinable()) thread.join();
  }
  std::string port() const { return std::to_string(listener.port); }
};

TEST(BuildCommand, SuccessPrintsTheProgressTheInstallLineAndTheInstalledPath) {
  Workspace w;
  vorl::Progress report = vorl::mkMainProgress(1.0, 0.5, "running");
  DaemonRun daemon({report}, std::nullopt);
  Outcome o = runClient({"build", "-E", "!test-package"}, daemon.port());
  daemon.thread.join();
  // The reference leaves its system open and no target is given, so the request is expected to
  // carry Linux_X86_64.
  realize::ClientPackage want{vorl::SystemName::Linux_X86_64, kPlan, "main"};
  EXPECT_EQ(daemon.requested, want);
  EXPECT_EQ(o.out, openingLines(want) + progressScreen(want, report) + "Completed install of " + vorl::packageIdToPath(want) +
                       "\nSuccess for /zarn/pkg/" + vorl::packageIdToPath(want) + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.code, 0);
}

TEST(BuildCommand, ThePackagesOwnSystemWinsOverTheTarget) {
  Workspace w;
  DaemonRun daemon({}, std::nullopt);
  // The target asks for x86-64, but the reference fixes ARM64 itself, so the request and the
  // printed paths carry ARM64.
  Outcome o = runClient({"build", "-t", "linux-x86-64", "-E", "!test-arm-package"}, daemon.port());
  daemon.thread.join();
  realize::ClientPackage want{vorl::SystemName::Linux_ARM64, kPlan, "lib"};
  EXPECT_EQ(daemon.requested, want);
  EXPECT_EQ(o.out, openingLines(want) + "Completed install of " + vorl::packageIdToPath(want) + "\nSuccess for /zarn/pkg/" +
                       vorl::packageIdToPath(want) + "\n");
  EXPECT_EQ(o.code, 0);
}

TEST(BuildCommand, TheTargetFillsInAPackageWithoutASystem) {
  Workspace w;
  DaemonRun daemon({}, std::nullopt);
  // On the command line "all" stands for AnySystem.
  Outcome o = runClient({"build", "-t", "all", "-E", "!test-package"}, daemon.port());
  daemon.thread.join();
  EXPECT_EQ(daemon.requested, (realize::ClientPackage{vorl::SystemName::AnySystem, kPlan, "main"}));
  EXPECT_EQ(o.code, 0);
}

TEST(BuildCommand, AFailureTheDaemonReportsPrintsItsMessageAndExitsWithOne) {
  // The text with percent signs must be printed as it is, and the empty one must still count as a
  // failure: an outcome line ending in " : " and exit code 1.
  for (const std::string& message : {std::string("no space left"), std::string("50% done %s"), std::string()}) {
    Workspace w;
    DaemonRun daemon({}, message);
    Outcome o = runClient({"build", "-E", "!test-package"}, daemon.port());
    daemon.thread.join();
    realize::ClientPackage p{vorl::SystemName::Linux_X86_64, kPlan, "main"};
    // The message appears twice on standard output, once in the session's outcome line and once
    // after "Error: ", while standard error stays empty.
    EXPECT_EQ(o.out, openingLines(p) + "Failed install of " + vorl::packageIdToPath(p) + " : " + message + "\nError: " + message + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.code, 1);
  }
}

TEST(BuildCommand, NoDaemonIsAFailureOnStandardErrorWithoutAnOutcomeLine) {
  Workspace w;
  std::string port;
  {
    // The listener lives only for this block, which leaves behind a port number that nothing
    // listens on.
    realize::testing::Listener l;
    port = std::to_string(l.port);
  }
  Outcome o = runClient({"build", "-E", "!test-package"}, port);
  // The connection fails before the client prints its opening line, so standard output stays
  // empty.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("zarn: ", 0), 0u) << o.err;
  EXPECT_EQ(o.code, 1);
}

TEST(StartUp, DefaultDirectoriesAreCreatedInTheWorkingDirectory) {
  Workspace w;
  // Even an eval of a plain number sets up both directories.
  EXPECT_EQ(runClient({"eval", "-E", "1"}).code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(".zarn/tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(".zarn/cache"));
}

TEST(StartUp, SettingsNameTheDirectoriesAndAPipeSettingPrintsItsBanner) {
  Workspace w;
  ::setenv("ZARN_TEMP", "t//x/", 1);
  ::setenv("ZARN_CACHE", "pipe:some store", 1);
  Outcome o = runClient({"eval", "-E", "\"v\""});
  // The banner shows what follows "pipe:", yet the whole setting, prefix included, is still used
  // as a directory name. The prefix is case-sensitive, so "Pipe:x" below prints no banner. The
  // temp setting "t//x/" ends up as t/x.
  EXPECT_EQ(o.out, "program store some store\nv\n");
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(std::filesystem::is_directory("t/x"));
  EXPECT_TRUE(std::filesystem::is_directory("pipe:some store"));
  ::setenv("ZARN_CACHE", "Pipe:x", 1);
  EXPECT_EQ(runClient({"eval", "-E", "\"v\""}).out, "v\n");
  EXPECT_TRUE(std::filesystem::is_directory("Pipe:x"));
}

TEST(StartUp, ABadCommandLineCreatesNothing) {
  Workspace w;
  // The command line is parsed before any directory is made, so neither a bad option nor --help
  // leaves a trace on disk.
  Outcome o = runClient({"--frob"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Invalid option `--frob'\n\nUsage: zarn [-s|--server SERVER] COMMAND\n");
  EXPECT_EQ(runClient({"--help"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(".zarn"));
}

TEST(StartUp, ACacheDirectoryThatCannotBeMadeEndsTheRunOnStandardError) {
  Workspace w;
  // A regular file in the place of a parent directory makes the creation fail whatever rights the
  // user has.
  writeFile("plainfile", "");
  ::setenv("ZARN_CACHE", "plainfile/cache", 1);
  Outcome o = runClient({"eval", "-E", "1"});
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("plainfile"), std::string::npos) << o.err;
  EXPECT_EQ(o.code, 1);
  ::setenv("ZARN_CACHE", "", 1);
  EXPECT_EQ(runClient({"eval", "-E", "1"}).code, 1);
}

TEST(StartUp, AServerThatDoesNotResolveEndsEvenAnEval) {
  Workspace w;
  // Names under .invalid are reserved and do not resolve. The server is looked up during start-up
  // and not when a session opens, so an eval, which needs no daemon, fails as well.
  Outcome o = runClient({"-s", "no-such-host.invalid", "eval", "-E", "1"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("zarn: ", 0), 0u) << o.err;
  EXPECT_EQ(o.code, 1);
  // what was printed before the failure stays printed
  ::setenv("ZARN_CACHE", "pipe:store", 1);
  // The banner is printed while the cache is set up, which comes before the lookup, so it appears
  // although the run fails.
  Outcome banner = runClient({"-s", "no-such-host.invalid", "eval", "-E", "1"});
  EXPECT_EQ(banner.out, "program store store\n");
  EXPECT_EQ(banner.err.rfind("zarn: ", 0), 0u) << banner.err;
  EXPECT_EQ(banner.code, 1);
}

}  // namespace
}  // namespace zarn::client
