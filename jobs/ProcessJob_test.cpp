// Process jobs: exit codes become failures, a stop terminates the process and runs the failure
// action once, streams are closed for the daemon after the start, and failure texts.
#include "jobs/ProcessJob.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "jobs/JobTable.hpp"
#include "jobs/ProcessTesting.hpp"

namespace zarn::jobs {
namespace {

using testing::awaitText;
using testing::childProgram;
using testing::noChildren;
using testing::readAll;

const MonadAsync<IOContext>& jobIo = ioMonadAsync;

ProcessSpec child(std::vector<std::string> args) {
  ProcessSpec s;
  s.program = childProgram();
  s.args = std::move(args);
  return s;
}

// A failure action that counts its runs.
IO<Unit> counter(std::shared_ptr<std::atomic<int>> n) {
  return [n] {
    ++*n;
    return Unit{};
  };
}

// A pipe whose write end is a shared file for the child and whose read end the test keeps.
struct SharedPipe {
  FileHandle write;
  codec::Fd read;
  SharedPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read = codec::Fd(fds[0]);
    write = std::make_shared<codec::Fd>(fds[1]);
  }
};

std::string shown(const Exception& e, int prec) {
  std::string s;
  e.showsPrec(s, prec);
  return s;
}

TEST(ProcessJob, ExitStatusesBecomeResultsOrFailures) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    int code;
  };
  const Case cases[] = {
      {{"exit", "0"}, true, 0},
      {{"exit", "3"}, false, 3},
      {{"exit", "255"}, false, 255},
      {{"kill-self", "9"}, false, -9},
      {{"kill-self", "15"}, false, -15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto run = runProcessJob(jobIo, counter(failures), child(c.args));
    if (c.ok) {
      EXPECT_NO_THROW(run());
      EXPECT_EQ(*failures, 0);
      continue;
    }
    try {
      run();
      ADD_FAILURE() << "no failure";
    } catch (const ProcessNonZeroExitCode& e) {
      EXPECT_EQ(e.code, c.code);
    }
    EXPECT_EQ(*failures, 1);
  }
  waitReaperIdle();
  EXPECT_TRUE(noChildren());
}

TEST(ProcessJob, FailureTextsAreParenthesisedByPrecedence) {
  struct Case {
    int code;
    int prec;
    const char* text;
  };
  const Case cases[] = {
      {3, 0, "ProcessNonZeroExitCode 3"},
      {2, 11, "(ProcessNonZeroExitCode 2)"},
      {-15, 0, "ProcessNonZeroExitCode (-15)"},
      {-9, 11, "(ProcessNonZeroExitCode (-9))"},
      {2, 10, "ProcessNonZeroExitCode 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(ProcessNonZeroExitCode(c.code), c.prec), c.text);
  EXPECT_STREQ(ProcessNonZeroExitCode(-9).what(), "ProcessNonZeroExitCode (-9)");
}

TEST(ProcessJob, AProgramThatCannotStartFailsWithoutTheFailureAction) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto log = std::make_shared<codec::Fd>(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ProcessSpec s = child({});
  s.program = "/nonexistent/program";
  s.stdoutStream = Stdio::file(log);
  EXPECT_THROW(runProcessJob(jobIo, counter(failures), s)(), std::system_error);
  EXPECT_EQ(*failures, 0);
  EXPECT_GE(log->get(), 0) << "the caller's file stays open after a failed start";
}

TEST(ProcessJob, TheSharedStreamFilesAreClosedAfterTheStart) {
  char path[] = "/tmp/process-job-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  auto log = std::make_shared<codec::Fd>(fd);
  ProcessSpec s = child({"say", "hello"});
  s.stdoutStream = Stdio::file(log);
  s.stderrStream = Stdio::file(log);
  runProcessJob(jobIo, IO<Unit>([] { return Unit{}; }), s)();
  EXPECT_LT(log->get(), 0);
  log->reset();  // a later close by the opener is harmless
  codec::Fd back(::open(path, O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readAll(back.get()), "hellohello");
  ::unlink(path);
}

// Runs the child on a thread of the test's own (joined before the end, so that no thread
// outlives the test), waits until the child is ready, sends that thread a stop and gives what
// the run ended with.
struct StoppedRun {
  std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
  bool stopJobRaised = false;
};

StoppedRun stopWhileRunning(const std::string& mode) {
  StoppedRun r;
  SharedPipe out;
  ProcessSpec s = child({mode});
  s.stdoutStream = Stdio::file(out.write);
  s.killGrace = std::chrono::milliseconds(50);
  auto action = runProcessJob(jobIo, counter(r.failures), s);
  auto runner = MVar<ThreadId>::newEmptyMVar();
  std::thread t([&] {
    runner.put(myThreadId());
    try {
      action();
    } catch (const StopJob&) {
      r.stopJobRaised = true;
    }
  });
  ThreadId id = runner.take();
  awaitText(out.read.get(), "ready");
  throwTo(id, SomeException(std::make_exception_ptr(StopJob())));
  t.join();
  return r;
}

TEST(ProcessJob, AStopTerminatesTheProcessAndRunsTheFailureActionOnce) {
  for (const char* mode : {"sleep", "ignore-term"}) {
    SCOPED_TRACE(mode);
    StoppedRun r = stopWhileRunning(mode);
    EXPECT_TRUE(r.stopJobRaised) << "the stop request is what the job ends with";
    EXPECT_EQ(*r.failures, 1);
    // The process is collected in the background; one that ignores the terminate signal is
    // killed once its grace period has passed.
    waitReaperIdle();
    EXPECT_TRUE(noChildren());
  }
}

TEST(ProcessJob, AStopSentBeforeTheStartTakesEffectOnceTheProcessRuns) {
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto action = runProcessJob(jobIo, counter(failures), child({"sleep"}));
  auto runner = MVar<ThreadId>::newEmptyMVar();
  auto gate = MVar<Unit>::newEmptyMVar();
  bool stopped = false;
  std::thread t([&] {
    // Stops are held off until the run's wait.
    withMaskingState(MaskingState::MaskedInterruptible, [&] {
      runner.put(myThreadId());
      withMaskingState(MaskingState::MaskedUninterruptible, [&] { gate.take(); });
      try {
        action();
      } catch (const StopJob&) {
        stopped = true;
      }
    });
  });
  throwTo(runner.take(), SomeException(std::make_exception_ptr(StopJob())));
  gate.put(Unit{});
  t.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(*failures, 1);
  waitReaperIdle();
  EXPECT_TRUE(noChildren()) << "the started process was ended and collected";
}

}  // namespace
}  // namespace zarn::jobs
