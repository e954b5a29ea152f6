/*
 * Runs build bodies through `bcWithBuildLog`, which hands each one a descriptor for the package's
 * log, and then checks the result on disk through `bcLogSize` or by reading the file at
 * `realize::logPath`. Every test first creates a `TempRoot`, so its logs land in a fresh directory
 * and no test sees another's files. The cases cover creating and emptying logs, bodies that throw,
 * refused names, obstacles in the file system, the size bound, and a child process that still
 * holds the descriptor after the body has returned.
 */
#include "src/Daemon/BuildLog.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/Daemon/DaemonTesting.hpp"

namespace zarn::daemon {
namespace {

using testing::TempRoot;

// The digest is that of the fixed text "plan", so only the name and the system tell packages
// apart: two calls with equal arguments mean the same log.
vorl::PackageID<vorl::SystemName> pkg(std::string name, vorl::SystemName s = vorl::SystemName::Linux_X86_64) {
  return {s, vorl::PlanID{vorl::sha256Of(std::string_view("plan"))}, std::move(name)};
}

// `ASSERT_EQ` leaves only this helper, so after a short write the calling body goes on with the
// failure recorded.
void writeTo(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(DaemonBuildLog, TheFirstLogCreatesItsDirectoriesAndARebuildEmptiesIt) {
  TempRoot root;
  auto p = pkg("out");
  EXPECT_FALSE(std::filesystem::exists(root.dir.path + "/log"));
  bcWithBuildLog(p, [](int fd) { writeTo(fd, std::string(10000, 'x')); });
  std::string path = realize::logPath(p);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(path.rfind(root.dir.path + "/log/linux-x86-64/", 0), 0u);
  EXPECT_EQ(bcLogSize(p), 10000);
  // The size is read inside the second body, which writes nothing: the log must be emptied before
  // the body runs, not at its first write.
  bcWithBuildLog(p, [&](int) { EXPECT_EQ(bcLogSize(p), 0); });
  EXPECT_EQ(bcLogSize(p), 0);
}

TEST(DaemonBuildLog, ALogThatWasNeverWrittenHasNoSize) {
  TempRoot root;
  try {
    bcLogSize(pkg("never"));
    FAIL();
  } catch (const std::system_error& e) {
    // A missing log must be told apart from an empty one, whose size is 0.
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(DaemonBuildLog, AFailingBodyClosesTheLogAndKeepsWhatItWrote) {
  TempRoot root;
  auto p = pkg("out");
  std::size_t before = jobs::testing::openDescriptors();
  EXPECT_THROW(bcWithBuildLog(p,
                              [](int fd) {
                                writeTo(fd, "half");
                                throw std::runtime_error("build failed");
                              }),
               std::runtime_error);
  EXPECT_EQ(jobs::testing::openDescriptors(), before);
  EXPECT_EQ(bcLogSize(p), 4);
}

TEST(DaemonBuildLog, ComponentNamesGiveTheirOwnLogsAndSlashesGoDeeper) {
  TempRoot root;
  bcWithBuildLog(pkg("a"), [](int fd) { writeTo(fd, "a"); });
  bcWithBuildLog(pkg("b"), [](int fd) { writeTo(fd, "bb"); });
  bcWithBuildLog(pkg("sub/dir/c"), [](int fd) { writeTo(fd, "ccc"); });
  EXPECT_EQ(bcLogSize(pkg("a")), 1);
  EXPECT_EQ(bcLogSize(pkg("b")), 2);
  EXPECT_EQ(bcLogSize(pkg("sub/dir/c")), 3);
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(realize::logPath(pkg("sub/dir/c"))).parent_path()));
}

TEST(DaemonBuildLog, NamesThatLeadOutOfTheRootAreRefusedBeforeAnythingIsTouched) {
  TempRoot root;
  // Each of these has ".." as a whole component after a slash. "a/../b" is refused as well,
  // although its ".." only cancels the component before it.
  for (std::string name : {"/../../../etc/x", "a/../../b", "x/..", "a/../b", "/.."}) {
    auto p = pkg(name);
    bool ran = false;
    EXPECT_THROW(bcWithBuildLog(p, [&](int) { ran = true; }), RefusedPackagePath) << name;
    EXPECT_THROW(bcLogSize(p), RefusedPackagePath) << name;
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(std::filesystem::exists(root.dir.path + "/log"));
  // The digest and the name share the first component, so a bare ".." stays inside.
  for (std::string name : {"..", "../x", "..x", "x..", "a/.../b", ".hidden"}) {
    // Here no component is exactly "..": for "../x" the first component is the digest joined with
    // "..", and "..." is an ordinary name.
    EXPECT_NO_THROW(bcWithBuildLog(pkg(name), [](int) {})) << name;
  }
}

TEST(DaemonBuildLog, ThingsInTheWayAreTheSystemsErrors) {
  TempRoot root;
  std::filesystem::create_directories(root.dir.path + "/log");
  { std::ofstream(root.dir.path + "/log/linux-arm-64") << "file"; }
  // The package must be an ARM64 one, because the plain file stands where that system's log
  // directory would go.
  auto p = pkg("out", vorl::SystemName::Linux_ARM64);
  bool ran = false;
  EXPECT_THROW(bcWithBuildLog(p, [&](int) { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
  // This time the directories above are fine, but the log's own path is a directory and cannot be
  // opened for writing.
  std::filesystem::create_directories(realize::logPath(pkg("dir")));
  EXPECT_THROW(bcWithBuildLog(pkg("dir"), [&](int) { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// With a bound of 1000, 300000 bytes keep 1000 and report 299000 dropped. A newline goes before
// the report only when the kept part does not end in one: 999 x's and a newline fill the bound
// exactly, so the report for the 5 y's follows directly. Exactly 1000 bytes drop nothing and get
// no report.
TEST(DaemonBuildLog, PastItsBoundALogEndsWithOneLineSayingWhatWasDropped) {
  TempRoot root;
  struct Case {
    std::string written;
    std::string kept;
  } cases[] = {
      {std::string(999, 'x'), std::string(999, 'x')},
      {std::string(1000, 'x'), std::string(1000, 'x')},
      {std::string(300000, 'x'), std::string(1000, 'x') + "\n" + droppedLine(1000, 299000)},
      {std::string(999, 'x') + "\n" + std::string(5, 'y'), std::string(999, 'x') + "\n" + droppedLine(1000, 5)},
  };
  for (const auto& c : cases) {
    auto p = pkg("out");
    bcWithBuildLog(p, [&](int fd) { writeTo(fd, c.written); }, 1000);
    EXPECT_EQ(readFile(realize::logPath(p)), c.kept) << c.written.size();
  }
  EXPECT_EQ(droppedLine(1000, 5), "zarn-daemon: 5 more bytes of output dropped: the log keeps its first 1000 bytes\n");
}

TEST(DaemonBuildLog, AProcessThatOutlivesItsBuildCannotKeepWritingTheLog) {
  TempRoot root;
  auto p = pkg("out");
  std::size_t before = jobs::testing::openDescriptors();
  pid_t pid = -1;
  bcWithBuildLog(
      p,
      [&](int fd) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The duplicate on descriptor 1 belongs to the shell, so closing the daemon's own copy
        // does not take it away.
        posix_spawn_file_actions_adddup2(&fa, fd, 1);
        const char* argv[] = {"/bin/sh", "-c", "while :; do echo left behind || exit 1; done", nullptr};
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
      },
      4096);
  // The writer is cut off (it ends by the broken pipe) and the log stays within its bound.
  int status = 0;
  // The shell loops until an `echo` fails, so this wait returns only if its writes are really cut
  // off.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Either the broken pipe's signal kills the shell, or, where that signal is ignored, `echo`
  // fails and the shell exits with 1.
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) << status;
  std::string log = readFile(realize::logPath(p));
  // The 200 bytes leave room for the line that reports the dropped output.
  EXPECT_LE(log.size(), 4096u + 200u);
  EXPECT_EQ(jobs::testing::openDescriptors(), before);
}

TEST(DaemonBuildLog, ARemovedLogDirectoryIsMadeAgain) {
  TempRoot root;
  bcWithBuildLog(pkg("out"), [](int) {});
  std::filesystem::remove_all(root.dir.path + "/log");
  bcWithBuildLog(pkg("out"), [](int fd) { writeTo(fd, "again"); });
  EXPECT_EQ(bcLogSize(pkg("out")), 5);
}

}  // namespace
}  // namespace zarn::daemon
