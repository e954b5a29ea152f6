/*
 * Checks the start-up defaults in child processes and the listening socket against real loopback
 * ports. The defaults depend on the working directory and on TMPDIR, which belong to the whole
 * process, so each case sets them in a child and reports through its exit code. The socket tests
 * bind port 0 and ask for the port the system chose, which avoids clashes with ports in use.
 */
#include "src/Daemon/Listen.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "src/Daemon/DaemonTesting.hpp"

namespace zarn::daemon {
namespace {

using testing::stdoutOf;
using testing::TempDir;

// Runs `body` in a child process (so that changing the working directory or the environment
// touches nothing else) and expects it to exit with 0.
void inChild(const std::function<void()>& body) {
  // A body that returns counts as success. Bodies exit with 2 when their set-up fails and with 3
  // or more when a result is wrong, so the code in the failure message tells which it was.
  // std::exit does not destroy local variables, so leaving the child this way does not run the
  // destructor of a TempDir on the stack.
  EXPECT_EXIT(
      {
        body();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DaemonDefaultsDeathTest, JailIsTheWorkingDirectoryFollowedByTheProgramName) {
  inChild([&] {
    if (::chdir("/") != 0) std::exit(2);
    // From the root directory, "/" + "/zarn-jail" gives a double slash, which pins down that the
    // path is concatenated and not normalised.
    if (defaultDaemonAction().actionJail != std::make_pair(std::string("//zarn-jail"), std::vector<std::string>{}))
      std::exit(3);
  });
  TempDir d;
  inChild([&] {
    if (::chdir(d.path.c_str()) != 0) std::exit(2);
    if (defaultDaemonAction().actionJail.first != d.path + "/zarn-jail") std::exit(3);
  });
}

TEST(DaemonDefaultsDeathTest, TemporaryDirectoryIsTheCanonicalTmpdir) {
  TempDir d;
  std::filesystem::create_directory(d.path + "/real");
  std::filesystem::create_directory_symlink(d.path + "/real", d.path + "/link");
  inChild([&] {
    ::unsetenv("TMPDIR");
    if (defaultDaemonAction().actionTempDir != std::filesystem::canonical("/tmp").string()) std::exit(3);
  });
  inChild([&] {
    ::setenv("TMPDIR", (d.path + "/link/.").c_str(), 1);
    // "link/." goes through a symbolic link and ends in a dot; both must be gone from the
    // canonical result, which names the real directory.
    if (defaultDaemonAction().actionTempDir != std::filesystem::canonical(d.path).string() + "/real") std::exit(3);
  });
  inChild([&] {
    if (::chdir(d.path.c_str()) != 0) std::exit(2);
    ::setenv("TMPDIR", "real", 1);
    // A relative TMPDIR is resolved against the working directory, so "real" has to come out as an
    // absolute path.
    if (defaultDaemonAction().actionTempDir != std::filesystem::canonical(d.path).string() + "/real") std::exit(3);
  });
}

TEST(DaemonDefaultsDeathTest, AMissingWorkingDirectoryOrTemporaryDirectoryFails) {
  TempDir d;
  std::string gone = d.path + "/gone";
  inChild([&] {
    std::filesystem::create_directory(gone);
    if (::chdir(gone.c_str()) != 0) std::exit(2);
    // The child now stands in a directory that has been removed, which makes reading the working
    // directory fail.
    std::filesystem::remove(gone);
    try {
      defaultDaemonAction();
    } catch (const std::exception&) {
      std::exit(0);
    }
    // Reached when nothing was thrown. It must exit explicitly, since simply returning would count
    // as success.
    std::exit(3);
  });
  inChild([&] {
    ::setenv("TMPDIR", gone.c_str(), 1);
    try {
      defaultDaemonAction();
    } catch (const std::exception&) {
      std::exit(0);
    }
    std::exit(3);
  });
}

TEST(DaemonListen, WritesTheAddressLineThenListens) {
  codec::Fd fd;
  std::string out = stdoutOf([&] { fd = openListenSocket("127.0.0.1", "0"); });
  ASSERT_TRUE(fd);
  // The line shows the requested port 0, not the one the system assigned; that is why the port is
  // asked of the socket below.
  EXPECT_EQ(out, "Listening to address: 127.0.0.1:0\n");
  int port = boundPort(fd.get());
  // Connecting works although nobody calls accept: the kernel completes the handshake and queues
  // the connection in the backlog.
  int c = testing::connectTo(port);
  EXPECT_GE(c, 0);
  ::close(c);
}

TEST(DaemonListen, APortInUseFailsAfterTheLineAndLeavesNoDescriptor) {
  codec::Fd first;
  stdoutOf([&] { first = openListenSocket("127.0.0.1", "0"); });
  std::string port = std::to_string(boundPort(first.get()));
  // Counted while `first` is already open, so an equal count afterwards means the failed attempt
  // closed its own socket.
  std::size_t before = jobs::testing::openDescriptors();
  std::string out = stdoutOf([&] { EXPECT_THROW(openListenSocket("127.0.0.1", port), std::system_error); });
  // The line is there despite the failure, because it is written before the bind that fails.
  EXPECT_EQ(out, "Listening to address: 127.0.0.1:" + port + "\n");
  EXPECT_EQ(jobs::testing::openDescriptors(), before);
}

TEST(DaemonListen, AnAddressThatIsNotNumericIsRefused) {
  std::string out = stdoutOf([&] { EXPECT_ANY_THROW(openListenSocket("localhost", "0")); });
  EXPECT_EQ(out, "");
}

TEST(DaemonListen, ARestartBindsWhileConnectionsOfTheLastOneLinger) {
  codec::Fd first;
  stdoutOf([&] { first = openListenSocket("127.0.0.1", "0"); });
  std::string port = std::to_string(boundPort(first.get()));
  // A real connection is needed here: TIME_WAIT arises on the side that closes an established
  // connection first. With the listener closed too, that lingering end is what could still block
  // the port, and the second bind has to succeed regardless.
  int c = testing::connectTo(std::stoi(port));
  int accepted = ::accept(first.get(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the daemon's side closes first: its end lingers in TIME_WAIT
  ::close(c);
  first.reset();
  codec::Fd second;
  stdoutOf([&] { EXPECT_NO_THROW(second = openListenSocket("127.0.0.1", port)); });
  EXPECT_TRUE(second);
}

TEST(DaemonDefaultsDeathTest, ARelativeJailIsMadeAbsolute) {
  TempDir d;
  inChild([&] {
    if (::chdir(d.path.c_str()) != 0) std::exit(2);
    std::string cwd = std::filesystem::current_path().string();
    // One case each for a relative, an absolute and an empty program, with exit codes 3, 4 and 5
    // to tell them apart.
    Action a{{"bin/jail", {"x"}}, "/t"};
    if (absoluteJail(a).actionJail.first != cwd + "/bin/jail") std::exit(3);
    Action b{{"/abs/jail", {}}, "/t"};
    if (absoluteJail(b).actionJail.first != "/abs/jail") std::exit(4);
    Action e{{"", {}}, "/t"};
    if (absoluteJail(e).actionJail.first != "") std::exit(5);
  });
}

}  // namespace
}  // namespace zarn::daemon
