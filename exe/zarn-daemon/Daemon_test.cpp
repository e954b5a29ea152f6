// The program itself: its command line and exit codes, and, inside a private network namespace
// (so that no test meets a daemon of the machine), its listening line, a second instance on a
// port in use, hostile and refused requests answered while it keeps serving, and the interrupt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "src/Daemon/DaemonTesting.hpp"
#include "src/Daemon/Options.hpp"

extern char** environ;

namespace zarn::daemon {
namespace {

using namespace testing;

const std::string kDaemon = std::string(ZARN_BINARY_DIR) + "/exe/zarn-daemon/zarn-daemon";

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A started program whose standard output and error go to files.
struct Started {
  pid_t pid = -1;
  std::string out, err;
  std::string stdoutText() const { return readFile(out); }
  std::string stderrText() const { return readFile(err); }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits (bounded) until standard output holds `text`.
  bool waitForOutput(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (stdoutText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

// Whether this network namespace has a socket listening on 127.0.0.1:7777 (in /proc/net/tcp,
// address and port in hex, state 0A).
bool listeningOnLoopback7777() {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line))
    if (line.find(" 0100007F:1E61 00000000:0000 0A ") != std::string::npos) return true;
  return false;
}

// Waits (bounded) until the daemon has said where it listens and the port is bound. The line
// comes before the bind, so the line alone does not say that a second instance will find the
// port taken: under load it could bind first and serve.
bool waitUntilListening(Started& daemon) {
  if (!daemon.waitForOutput("Listening to address: 127.0.0.1:7777\n")) return false;
  for (int i = 0; i < 400; ++i) {
    if (listeningOnLoopback7777()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

Started start(const std::vector<std::string>& args, const std::string& dir, const std::string& cwd = "") {
  static int serial = 0;
  Started s;
  s.out = dir + "/out" + std::to_string(serial);
  s.err = dir + "/err" + std::to_string(serial++);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), environ), 0) << args[0];
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

struct CommandLineCase {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

TEST(DaemonProgram, CommandLineOutputsAndExitCodes) {
  TempDir d;
  const std::vector<CommandLineCase> cases = {
      {{"--help"}, 0, daemonHelpText(), ""},
      {{"-j", "/w", "-h"}, 0, daemonHelpText(), ""},
      {{"--version"}, 0, "0.6\n", ""},
      {{}, 1, "", daemonUsageErrorText("Missing: (-j|--jail JAIL | -J|--jail-arg JAIL_ARG | -T|--tmp-dir TEMP_DIR)")},
      {{"--tmp", "/x"}, 1, "", daemonUsageErrorText("Invalid option `--tmp'")},
      {{"-T"}, 1, "", daemonUsageErrorText("The option `-T' expects an argument.")},
      {{"-j", "/w", "word"}, 1, "", daemonUsageErrorText("Invalid argument `word'")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kDaemon};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Started s = start(args, d.path);
    EXPECT_EQ(s.wait(), c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.stdoutText(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.stderrText(), c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(DaemonProgram, AWorkingDirectoryThatIsGoneEndsStartUpEvenWithAJail) {
  TempDir d;
  std::string gone = d.path + "/gone";
  std::filesystem::create_directory(gone);
  // The child enters the directory before it is removed.
  Started s;
  {
    s = start({"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$1\" --jail /j", gone, kDaemon}, d.path);
  }
  EXPECT_EQ(s.wait(), 1);
  EXPECT_EQ(s.stdoutText(), "");
  EXPECT_NE(s.stderrText(), "");
}

// ---- Inside a private network namespace ---------------------------------------------------------

constexpr const char* kInside = "ZARN_DAEMON_TEST_INSIDE";

enum class Where { Inside, RanInside, Refused };

// Outside: runs this one test again in a new user and network namespace (with its loopback
// up) and checks that it passed there. Inside: says so, and the test body runs.
Where privateNetwork(std::string* why) {
  if (std::getenv(kInside)) return Where::Inside;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  TempDir d;
  Started probe = start({"/usr/bin/unshare", "-rn", "/bin/true"}, d.path);
  if (probe.wait() != 0) {
    *why = "the kernel refuses a private network namespace here: " + probe.stderrText();
    return Where::Refused;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv(kInside, "1", 1);
  Started inner = start({"/usr/bin/unshare", "-rn", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"", self, filter},
                        d.path);
  ::unsetenv(kInside);
  int code = inner.wait();
  EXPECT_EQ(code, 0) << inner.stdoutText() << inner.stderrText();
  EXPECT_NE(inner.stdoutText().find("[  PASSED  ] 1 test."), std::string::npos) << inner.stdoutText();
  return Where::RanInside;
}

#define IN_PRIVATE_NETWORK()                              \
  do {                                                    \
    std::string why;                                      \
    Where w = privateNetwork(&why);                       \
    if (w == Where::Refused) GTEST_SKIP() << why;         \
    if (w == Where::RanInside) return;                    \
  } while (0)

// The client's side of one request, written by hand: answers the plan question with `reply`.
std::optional<std::string> askDaemon(const vorl::PackageID<vorl::SystemName>& p, const std::string& reply) {
  int fd = connectTo(7777);
  EXPECT_GE(fd, 0);
  writeAllTo(fd, requestBytes(p));
  MessageReader r(fd);
  std::optional<std::string> text;
  try {
    text = r.untilCompleted([&](const vorl::ServerPacket&) { writeAllTo(fd, reply); });
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  ::close(fd);
  return text;
}

TEST(DaemonProgram, ServesOnLoopbackRefusesBadRequestsAndEndsOnAnInterrupt) {
  IN_PRIVATE_NETWORK();
  TempDir d;
  Started daemon = start({kDaemon, "-j", "/bin/false", "-T", d.path}, d.path);
  ASSERT_TRUE(waitUntilListening(daemon)) << daemon.stderrText();

  // A second instance finds the port taken.
  Started second = start({kDaemon, "-J", "x"}, d.path);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.stdoutText(), "Listening to address: 127.0.0.1:7777\n");
  EXPECT_NE(second.stderrText(), "");

  // Garbage: reported, and the connection is closed.
  int fd = connectTo(7777);
  writeAllTo(fd, "\xff\xfe garbage");
  EXPECT_TRUE(closedWithin(fd, std::chrono::seconds(20)));
  ::close(fd);
  EXPECT_TRUE(daemon.waitForOutput("Caught error: "));

  // A plan reply whose digest differs, and a name that leads out of the package root: each
  // client is told the failure's text.
  vorl::Plan plan = samplePlan("program");
  auto mismatch = askDaemon({vorl::SystemName::Linux_X86_64, vorl::planIdOf(plan), "out"},
                            planReply(samplePlan("other")));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->rfind("HashMismatchError", 0), 0u) << *mismatch;
  auto refused = askDaemon({vorl::SystemName::Linux_X86_64, vorl::planIdOf(plan), "../../etc"}, planReply(plan));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("InvalidPathComponent"), std::string::npos) << *refused;

  ::kill(daemon.pid, SIGINT);
  EXPECT_EQ(daemon.wait(), 1);
  std::string out = daemon.stdoutText();
  EXPECT_EQ(out.rfind("Listening to address: 127.0.0.1:7777\n", 0), 0u) << out;
  EXPECT_NE(out.find("Realizing package linux-x86-64/"), std::string::npos) << out;
  EXPECT_GE(out.size(), std::string("Caught error: user interrupt\n").size());
  EXPECT_EQ(out.substr(out.size() - std::string("Caught error: user interrupt\n").size()),
            "Caught error: user interrupt\n")
      << out;
}

TEST(DaemonProgram, AStartingDaemonRaisesItsDescriptorLimitAndSweepsWhatAnEndedOneLeft) {
  IN_PRIVATE_NETWORK();
  TempDir d;
  namespace fs = std::filesystem;
  std::string tmp = d.path + "/tmp";
  fs::create_directories(tmp + "/build-Ab12Cd/zarn/pkg");
  fs::create_directories(tmp + "/build-failed-Ef34Gh");
  std::ofstream(tmp + "/jail-Ij56Kl") << "description";
  std::ofstream(tmp + "/notes") << "someone else's";
  // Started with a low soft limit of descriptors, which it raises to the hard one.
  Started daemon = start({"/usr/bin/prlimit", "--nofile=256:8192", kDaemon, "-j", "/bin/false", "-T", tmp}, d.path);
  ASSERT_TRUE(waitUntilListening(daemon)) << daemon.stderrText();
  {
    std::ifstream limits("/proc/" + std::to_string(daemon.pid) + "/limits");
    std::string line, found;
    while (std::getline(limits, line))
      if (line.rfind("Max open files", 0) == 0) found = line;
    EXPECT_NE(found.find(" 8192 "), std::string::npos) << found;
    EXPECT_EQ(found.find(" 256 "), std::string::npos) << found;
  }
  // Serving a request shows that start-up is over.
  vorl::Plan plan = samplePlan("sweep");
  auto text = askDaemon({vorl::SystemName::Linux_X86_64, vorl::planIdOf(plan), "out"}, planReply(samplePlan("other")));
  EXPECT_TRUE(text);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"build-failed-Ef34Gh", "notes"}));
  ::kill(daemon.pid, SIGINT);
  EXPECT_EQ(daemon.wait(), 1);
}

}  // namespace
}  // namespace zarn::daemon
