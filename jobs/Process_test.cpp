/*
 * Runs a helper child program, whose first argument picks its behaviour, and checks what the
 * parent and the child can observe: endings, streams, signals, environment, failed starts, stops
 * and ownership. Tests describe the child with child(), then start it through Process, runProcess
 * or runFor. Environment variables, signal handlers and descriptors 0 and 1 belong to the whole
 * test process, so tests that redirect them put them back. Checks that count children, threads or
 * descriptors depend on earlier tests having left none behind; dropped children are ended in the
 * background, so waitReaperIdle() has to come before such counts.
 */
#include "jobs/Process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "jobs/Async.hpp"
#include "jobs/ProcessTesting.hpp"

namespace zarn::jobs {
namespace {

using testing::noChildren;
using testing::openDescriptors;
using testing::threadCount;
using testing::awaitText;
using testing::readAll;

// Copied during static initialisation; childProgram() builds its path on first call, so this does
// not depend on the initialisation order between files.
const std::string kChild = testing::childProgram();

ProcessSpec child(std::vector<std::string> args) {
  ProcessSpec s;
  s.program = kChild;
  s.args = std::move(args);
  return s;
}

// Takes the spec by value because it replaces the output stream. The output is read to its end
// before the wait: a child writing more than the pipe holds would otherwise block and not exit.
std::string runFor(ProcessSpec s, ExitStatus* status = nullptr) {
  s.stdoutStream = Stdio::pipe();
  Process p(s);
  std::string text = readAll(p.stdoutPipe());
  ExitStatus st = p.wait();
  if (status) *status = st;
  return text;
}

TEST(Process, ExitStatusOfEachEnding) {
  // The status pairs "ended by a signal" with a number, and code() folds the two into one integer:
  // an exit with 3 gives 3, signal 9 gives -9.
  struct Case {
    std::vector<std::string> args;
    ExitStatus status;
    int code;
  } cases[] = {
      {{"exit", "0"}, {false, 0}, 0},
      {{"exit", "3"}, {false, 3}, 3},
      {{"exit", "255"}, {false, 255}, 255},
      {{"kill-self", "9"}, {true, 9}, -9},
      {{"kill-self", "15"}, {true, 15}, -15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Process p(child(c.args));
    ExitStatus s = p.wait();
    EXPECT_EQ(s, c.status);
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.success(), c.code == 0);
    EXPECT_TRUE(p.finished());
    EXPECT_EQ(p.wait(), c.status);  // collected once, same status again
  }
}

TEST(Process, PipesCarryBothWays) {
  ProcessSpec s = child({"echo"});
  s.stdinStream = Stdio::pipe();
  s.stdoutStream = Stdio::pipe();
  Process p(s);
  ASSERT_GE(p.stdinPipe(), 0);
  ASSERT_GE(p.stdoutPipe(), 0);
  EXPECT_EQ(p.stderrPipe(), -1);
  std::string text = "through the child and back";
  // These 26 bytes fit into the pipe, so the write completes even before the child reads.
  ASSERT_EQ(::write(p.stdinPipe(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Gives the child the end of its input. Without it an echoing child would go on waiting and
  // readAll() below would not return.
  p.closeStdin();
  EXPECT_EQ(p.stdinPipe(), -1);
  EXPECT_EQ(readAll(p.stdoutPipe()), text);
  EXPECT_TRUE(p.wait().success());
}

TEST(Process, StreamsGoWhereTheyAreGiven) {
  // Both outputs into one file of the caller, which keeps its descriptor.
  char path[] = "/tmp/zarn-process-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ProcessSpec s = child({"say", "log"});
  // Both streams share one file offset, so the second write lands after the first instead of over
  // it.
  s.stdoutStream = Stdio::descriptor(fd);
  s.stderrStream = Stdio::descriptor(fd);
  ASSERT_TRUE(runProcess(s).success());
  // The child moved the shared offset to 6, past both copies of "log"; reading from there would
  // yield nothing.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(readAll(fd), "loglog");
  ::close(fd);

  // Standard error apart, standard output to /dev/null.
  s = child({"say", "apart"});
  s.stdoutStream = Stdio::null();
  s.stderrStream = Stdio::pipe();
  Process p(s);
  EXPECT_EQ(readAll(p.stderrPipe()), "apart");
  EXPECT_TRUE(p.wait().success());

  // The default standard input is /dev/null: it ends at once.
  EXPECT_EQ(runFor(child({"echo"})), "");
}

TEST(Process, SwappedStandardDescriptorsReachTheRightStreams) {
  // The caller's descriptors 0 and 1 given crosswise must not overwrite each other.
  int in[2], out[2];
  // Plain pipe() leaves the ends inheritable. If in[1] reached the child, the child would itself
  // hold its input open and would not see the end.
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  int saved0 = ::dup(0), saved1 = ::dup(1);
  ASSERT_EQ(::dup2(out[1], 0), 0);  // descriptor 0 is now the output pipe's write end
  ASSERT_EQ(::dup2(in[0], 1), 1);   // descriptor 1 is now the input pipe's read end
  // The child needs 1 moved to 0 and 0 moved to 1. Copying 1 onto 0 first would lose the output
  // pipe, and copying 0 onto 1 afterwards would then give the input pipe for both streams.
  ProcessSpec s = child({"echo"});
  s.stdinStream = Stdio::descriptor(1);
  s.stdoutStream = Stdio::descriptor(0);
  // The process has to start while the descriptors are swapped but outlive their restoration,
  // hence the optional.
  std::optional<Process> p;
  // A failed start is kept as text, so that descriptors 0 and 1 are back in place before an
  // assertion prints or leaves the test.
  std::string error;
  try {
    p.emplace(s);
  } catch (const std::exception& e) {
    error = e.what();
  }
  ::dup2(saved0, 0);
  ::dup2(saved1, 1);
  ::close(saved0);
  ::close(saved1);
  ASSERT_EQ(error, "");
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], "x", 1), 1);
  ::close(in[1]);
  EXPECT_EQ(readAll(out[0]), "x");
  ::close(out[0]);
  EXPECT_TRUE(p->wait().success());
}

TEST(Process, ChildGetsOnlyItsThreeStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  // A lower number would be one of the standard streams and would prove nothing about leaks.
  ASSERT_GE(leaked, 3);
  EXPECT_EQ(runFor(child({"fds"})), "0\n1\n2\n");
  ::close(leaked);
}

TEST(Process, ChildGetsSigpipeAtItsDefault) {
  // exec keeps an ignored signal ignored, so the child reports "default" because the start resets
  // SIGPIPE.
  ignoreSigpipe();
  EXPECT_EQ(runFor(child({"sigpipe"})), "default");
}

// The child shares nothing of the parent's signal handling but what exec keeps: a handler of
// the parent's is back at its default, an ignored signal stays ignored (SIGPIPE excepted) and
// nothing is blocked, whatever the starting thread blocks; on a program looked up on PATH too.
TEST(Process, ChildStartsWithCaughtSignalsAtTheirDefaultAndNothingBlocked) {
  ignoreSigpipe();
  struct sigaction caught {}, ignored {}, oldUsr1 {}, oldUsr2 {};
  caught.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &oldUsr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &oldUsr2), 0);
  // The blocked set belongs to the calling thread and survives both fork and exec, so SIGHUP would
  // show up in the child unless the start clears it.
  sigset_t hup, before;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &hup, &before), 0);
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(ZARN_BINARY_DIR) + "/jobs:" + saved).c_str(), 1);
  // Covers a path containing a slash as well as a bare name found through PATH.
  for (const std::string& program : {kChild, std::string("ProcessChild")}) {
    ProcessSpec s = child({"signals"});
    s.program = program;
    EXPECT_EQ(runFor(s), "USR1=default USR2=ignored PIPE=default blocked=none") << program;
  }
  ::setenv("PATH", saved.c_str(), 1);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  ::setenv("ZARN_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(runFor(child({"env", "ZARN_PROCESS_TEST"})), "inherited");
  ProcessSpec s = child({"env", "ZARN_PROCESS_TEST"});
  s.environment = std::vector<std::pair<std::string, std::string>>{{"ZARN_PROCESS_TEST", "given"}};
  EXPECT_EQ(runFor(s), "given");
  // An empty list is different from no list: the child gets an empty environment, not the
  // inherited one.
  s.environment = std::vector<std::pair<std::string, std::string>>{};
  EXPECT_EQ(runFor(s), "(unset)");
  ::unsetenv("ZARN_PROCESS_TEST");

  // A relative program with a slash is taken from the working directory.
  s = child({"cwd"});
  s.workingDirectory = std::string(ZARN_BINARY_DIR) + "/jobs";
  // Resolves if the child changes directory before it executes the program.
  s.program = "./ProcessChild";
  EXPECT_EQ(runFor(s), std::string(ZARN_BINARY_DIR) + "/jobs");
}

TEST(Process, ProgramLookedUpOnPath) {
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(ZARN_BINARY_DIR) + "/jobs:" + saved).c_str(), 1);
  ProcessSpec s = child({"exit", "7"});
  s.program = "ProcessChild";
  // The result is kept and checked after PATH has been restored.
  ExitStatus st = runProcess(s);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(st.code(), 7);
}

TEST(Process, StartFailureLeavesNothingOpen) {
  // In the last case the program exists and the directory is what is missing, yet the message must
  // still name the program.
  struct Case {
    std::string program;
    std::optional<std::string> dir;
    int error;
  } cases[] = {
      {"/nonexistent/program", std::nullopt, ENOENT},
      {"zarn-no-such-program-on-path", std::nullopt, ENOENT},
      {"/dev/null", std::nullopt, EACCES},
      {kChild, std::string("/nonexistent/dir"), ENOENT},
  };
  // Counted once before the loop, so that leaks from all four failed starts add up.
  std::size_t before = openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessSpec s = child({"exit", "0"});
    s.program = c.program;
    s.workingDirectory = c.dir;
    // Two pipes give a failed start descriptors to close; without them a leak could go unseen.
    s.stdinStream = Stdio::pipe();
    s.stdoutStream = Stdio::pipe();
    try {
      Process p(s);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error);
      EXPECT_NE(std::string(e.what()).find(c.program), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(noChildren());
}

TEST(Process, StopEndsAChildThatIgnoresTerm) {
  struct Case {
    const char* mode;
    int code;
  } cases[] = {{"sleep", -SIGTERM}, {"ignore-term", -SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ProcessSpec s = child({c.mode});
    s.stdoutStream = Stdio::pipe();
    s.killGrace = std::chrono::milliseconds(200);
    Process p(s);
    // A TERM sent before the child has set itself to ignore it would end the child and give
    // -SIGTERM in the second case.
    awaitText(p.stdoutPipe(), "ready");
    EXPECT_EQ(p.stop().code(), c.code);
    EXPECT_TRUE(p.finished());
    // A second stop returns the status already collected.
    EXPECT_EQ(p.stop().code(), c.code);
  }
  EXPECT_TRUE(noChildren());
}

TEST(Process, StopRequestInterruptsTheWait) {
  // Taken before the fork, as the number the test must come back to.
  const std::size_t threads = threadCount();
  ProcessSpec s = child({"ignore-term"});
  s.stdoutStream = Stdio::pipe();
  s.killGrace = std::chrono::milliseconds(100);
  Process p(s);
  awaitText(p.stdoutPipe(), "ready");

  MVar<std::string> outcome = MVar<std::string>::newEmptyMVar();
  MVar<Unit> waiting = MVar<Unit>::newEmptyMVar();
  ThreadId t = forkThread(MaskingState::Unmasked, [&] {
    waiting.put(Unit{});
    try {
      p.wait();
      outcome.put("returned");
    } catch (const ThreadKilled&) {
      outcome.put("stopped");
    }
  });
  waiting.take();
  killThread(t);
  EXPECT_EQ(outcome.take(), "stopped");
  // The interrupted wait gives up waiting but leaves the child running and still owned by p, so
  // the stop below has something to end.
  EXPECT_FALSE(p.finished());
  EXPECT_EQ(p.stop().code(), -SIGKILL);
  EXPECT_TRUE(testing::awaitThreadCount(threads));  // the stopped thread has ended
}

TEST(Process, RunProcessStopsTheChildWhenItsWaitIsStopped) {
  const std::size_t threads = threadCount();
  char path[] = "/tmp/zarn-process-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  MVar<std::string> outcome = MVar<std::string>::newEmptyMVar();
  ThreadId t = forkThread(MaskingState::Unmasked, [&] {
    ProcessSpec s = child({"ignore-term"});
    // The Process is local to runProcess, out of this thread's reach, so readiness is read from a
    // file both sides share.
    s.stdoutStream = Stdio::descriptor(fd);
    s.killGrace = std::chrono::milliseconds(100);
    try {
      runProcess(s);
      outcome.put("returned");
    } catch (const ThreadKilled&) {
      outcome.put("stopped");
    }
  });
  // Stop it once the child is up and waited for.
  for (;;) {
    char buf[8] = {};
    // "ready" is 5 bytes long. pread leaves the shared offset alone, so polling does not disturb
    // where the child writes.
    if (::pread(fd, buf, 5, 0) == 5) break;
    ::usleep(1000);
  }
  killThread(t);
  EXPECT_EQ(outcome.take(), "stopped");
  ::close(fd);
  // There is no waitReaperIdle() before this check: runProcess must have ended and collected the
  // child before the stop left it.
  EXPECT_TRUE(noChildren());
  EXPECT_TRUE(testing::awaitThreadCount(threads));  // the stopped thread has ended
}

TEST(Process, DroppedChildrenAreEndedAndCollected) {
  // Children dropped by earlier tests must be gone before the baselines are taken.
  waitReaperIdle();
  codec::myThreadId();  // this thread's own wake-up descriptor, made on its first wait
  std::size_t threadsBefore = threadCount();
  std::size_t fdsBefore = openDescriptors();
  for (int i = 0; i < 20; ++i) {
    // Ten children end on TERM, and the ten odd ones have to be killed after their grace period.
    ProcessSpec s = child({i % 2 ? "ignore-term" : "sleep"});
    s.stdoutStream = Stdio::pipe();
    s.killGrace = std::chrono::milliseconds(300);
    Process p(s);
    awaitText(p.stdoutPipe(), "ready");
  }  // each dropped while it runs
  EXPECT_LE(threadCount(), threadsBefore + 1);  // the one shared reaper at most
  waitReaperIdle();
  EXPECT_EQ(reaperPending(), 0u);
  EXPECT_TRUE(noChildren());
  (void)testing::awaitThreadCount(threadsBefore);
  // The wait's result is discarded because this comparison reports the actual count on failure.
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

TEST(Process, MovedProcessKeepsOneOwner) {
  ProcessSpec s = child({"exit", "4"});
  Process a(s);
  Process b(std::move(a));
  // The moved-from object holds no process, so dropping it must not touch the child that b now
  // owns.
  EXPECT_EQ(a.pid(), -1);
  Process c(child({"exit", "5"}));
  c = std::move(b);  // c's own child is handed to the reaper
  // Code 4 rather than 5 shows that c took over the first child.
  EXPECT_EQ(c.wait().code(), 4);
  waitReaperIdle();
  EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace zarn::jobs
