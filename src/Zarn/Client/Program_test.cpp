// The zarn program itself, started as a process on the bundled examples and a few command lines:
// its standard output, standard error and exit status.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "src/Zarn/Client/ClientTesting.hpp"
#include "src/Zarn/Script/BuiltinTable.hpp"

extern char** environ;

namespace zarn::client {
namespace {

using testing::fileContent;
using testing::TempDir;

const std::string kZarn = std::string(ZARN_BINARY_DIR) + "/exe/zarn/zarn";
const std::string kExamples = std::string(ZARN_SOURCE_DIR) + "/examples";

struct Finished {
  int status;
  std::string out;
  std::string err;
};

// Runs the program in `dir` with `args`, its standard output and error in files. With
// `stdoutPath`, standard output goes there instead and is not read back.
Finished runProgram(const TempDir& dir, std::vector<std::string> args, const std::string& stdoutPath = "") {
  testing::Workspace::clearSettings();
  args.insert(args.begin(), kZarn);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = stdoutPath.empty() ? testing::inDir(dir, "stdout") : stdoutPath;
  std::string err = testing::inDir(dir, "stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kZarn.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << kZarn;
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : -1, stdoutPath.empty() ? fileContent(out) : "",
                  fileContent(err)};
}

TEST(Program, AResultThatCannotBeWrittenFailsTheRun) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  for (const char* command : {"eval", "run"}) {
    Finished f = runProgram(dir, {command, kExamples + (command[0] == 'e' ? "/hello.zarn" : "/hello-run.zarn")},
                            "/dev/full");
    EXPECT_EQ(f.status, 1) << command;
    EXPECT_EQ(f.err, "zarn: write to standard output: No space left on device\n") << command;
  }
}

TEST(Program, EvaluatesTheBundledExample) {
  TempDir dir;
  Finished f = runProgram(dir, {"eval", kExamples + "/hello.zarn"});
  EXPECT_EQ(f.out, "{greeting = Hello, zarn!; parts = [1 2 3]; total = 6;}\n");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.status, 0);
}

TEST(Program, RunsTheBundledActionExample) {
  const auto& table = script::builtinTable();
  if (std::none_of(table.begin(), table.end(), [](const auto& e) { return e.first == "io-print"; }))
    GTEST_SKIP() << "the table has no io-print yet";
  TempDir dir;
  Finished f = runProgram(dir, {"run", kExamples + "/hello-run.zarn"});
  EXPECT_EQ(f.out, "Hello, zarn!\n");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.status, 0);
}

// The program leaves its script's value to its exit instead of freeing it (except under the
// address sanitizer): values that hold recursive scopes, functions and a long list still end
// in their whole output, nothing on standard error and status 0.
TEST(Program, ValuesLeftToTheExitEndTheRunAsUsual) {
  TempDir dir;
  std::string doublings = "def l0 = [1 2];\n";
  std::string expected;
  for (int i = 1; i <= 10; ++i)
    doublings += "def l" + std::to_string(i) + " = !add l" + std::to_string(i - 1) + " l" + std::to_string(i - 1) + ";\n";
  for (int i = 0; i < 1024; ++i) expected += i ? " 2 3" : "2 3";
  const std::string script = testing::inDir(dir, "long.zarn");
  std::ofstream(script) << doublings << "!map (fun x: !add x 1) l10\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"eval", "-E", "def* n = 3; and xs = [n (!add n 1) (fun z: xs)]; !map (fun x: 0) xs"}, "[0 0 0]\n"},
      {{"eval", "-E", "def* n = 3; and d = { a = n; f = fun z: d; }; d.a"}, "3\n"},
      {{"eval", script}, "[" + expected + "]\n"},
      {{"run", "-E", "def* m = \"left\\n\"; and p = !io-print m; p"}, "left\n"},
  };
  const auto& table = script::builtinTable();
  const bool canPrint = std::any_of(table.begin(), table.end(), [](const auto& e) { return e.first == "io-print"; });
  for (const Case& c : cases) {
    if (c.args[0] == "run" && !canPrint) continue;
    Finished f = runProgram(dir, c.args);
    EXPECT_EQ(f.status, 0) << c.args.back();
    EXPECT_EQ(f.out, c.out) << c.args.back();
    EXPECT_EQ(f.err, "") << c.args.back();
  }
}

TEST(Program, ExitStatusesOfCommandLinesAndFailures) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outPrefix, errPrefix;
  };
  const std::vector<Case> cases = {
      {{}, 1, "", "Missing: COMMAND\n\nUsage: zarn "},
      {{"--version"}, 0, "zarn ", ""},
      {{"--help"}, 0, "Usage: zarn ", ""},
      {{"eval", "-E", "(1"}, 1, "", "zarn: Parse error: \"<command-line>\" (line 1, column 3):\n"},
      {{"eval", "-E", "!throw \"x\""}, 1, "Error: <command-line>: 1,1-1,11, in ", ""},
      {{"eval", "nonexistent"}, 1, "", "zarn: nonexistent: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    Finished f = runProgram(dir, c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(f.status, c.status) << what;
    EXPECT_EQ(f.out.substr(0, c.outPrefix.size()), c.outPrefix) << what << ": " << f.out;
    EXPECT_EQ(f.err.substr(0, c.errPrefix.size()), c.errPrefix) << what << ": " << f.err;
    if (c.outPrefix.empty()) {
      EXPECT_EQ(f.out, "") << what;
    }
    if (c.errPrefix.empty()) {
      EXPECT_EQ(f.err, "") << what;
    }
  }
}

}  // namespace
}  // namespace zarn::client
