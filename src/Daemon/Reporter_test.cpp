/*
 * Drives the reporter with scripted looks and with real jobs, and records what it sends and
 * prints. The scripted tests fix the exact result of each poll, so messages can be compared one by
 * one. The tests with real jobs hold the work on an MVar and release it from inside the reporter's
 * own callbacks, which fixes the order of events without timed waits.
 */
#include "src/Daemon/Reporter.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "src/Daemon/DaemonTesting.hpp"

namespace zarn::daemon {
namespace {

using testing::stdoutOf;

vorl::Progress running(std::string text) { return vorl::mkMainProgress(std::nullopt, std::nullopt, std::move(text)); }

jobs::SomeException failureOf(std::string text) {
  return jobs::SomeException(std::make_exception_ptr(codec::MessageException(std::move(text))));
}

// One scripted look per poll; an entry without a value is a failing look.
struct Script {
  std::deque<std::optional<JobLook>> looks;
  int polls = 0;
  LookFn fn() {
    // The function keeps a pointer to this script, so the script must outlive it.
    return [this]() -> JobLook {
      ++polls;
      std::optional<JobLook> l = looks.front();
      // The last entry is never removed, so further polls repeat it and the queue does not run
      // empty. The value was copied out before the pop, which destroys the front element.
      if (looks.size() > 1) looks.pop_front();
      if (!l) throw std::runtime_error("progress failed");
      return *l;
    };
  }
};

struct Sent {
  std::vector<vorl::Progress> progress;
  std::vector<std::optional<std::string>> completed;
  SendProgressFn progressFn() {
    return [this](const vorl::Progress& p) { progress.push_back(p); };
  }
  SendCompletedFn completedFn() {
    return [this](const std::optional<std::string>& t) { completed.push_back(t); };
  }
};

// Without a pause the scripted polls follow each other directly, instead of waiting the default
// 100 ms after each look.
constexpr std::chrono::microseconds kNoPause{0};

struct Case {
  std::string name;
  std::deque<std::optional<JobLook>> looks;
  // One message is expected for each look that finds the job running. In the failing-look case
  // five looks give two messages: two looks throw and the last one finds the end.
  std::vector<vorl::Progress> progress;
  std::optional<std::string> completion;
  std::string out;
};

TEST(DaemonReporter, SendsEveryRunningLookThenOneCompletion) {
  const std::vector<Case> cases = {
      {"done at once", {JobLook{JobEnded{}}}, {}, std::nullopt, ""},
      {"failed at once", {JobLook{JobEnded{failureOf("boom")}}}, {}, "boom", "Received error : boom\n"},
      {"unchanged values are sent again",
       {JobLook{JobRunningNow{running("a")}}, JobLook{JobRunningNow{running("a")}}, JobLook{JobRunningNow{running("b")}},
        JobLook{JobEnded{}}},
       {running("a"), running("a"), running("b")},
       std::nullopt,
       ""},
      {"a failing look is skipped",
       {JobLook{JobRunningNow{running("a")}}, std::nullopt, std::nullopt, JobLook{JobRunningNow{running("b")}},
        JobLook{JobEnded{failureOf("late")}}},
       {running("a"), running("b")},
       "late",
       "Received error : late\n"},
      {"a failure text is printed without its control characters",
       {JobLook{JobEnded{failureOf("bad\nname\x1b")}}},
       {},
       "bad\nname\x1b",
       "Received error : bad?name?\n"},
  };
  for (const auto& c : cases) {
    // The script gets its own copy of the looks, since polling removes entries and the table is
    // const.
    Script s{c.looks};
    Sent sent;
    std::string out = stdoutOf([&] { completionReporter(s.fn(), sent.progressFn(), sent.completedFn(), kNoPause); });
    EXPECT_EQ(sent.progress, c.progress) << c.name;
    ASSERT_EQ(sent.completed.size(), 1u) << c.name;
    // The completion carries the failure's text unchanged, while the printed line is filtered: the
    // line feed and the escape in the last case stay in the former and become '?' in the latter.
    EXPECT_EQ(sent.completed[0], c.completion) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(DaemonReporter, AFailedSendEndsTheReporterWithoutACompletion) {
  // The only look says running and would repeat forever, so nothing but the failed send can end
  // this loop.
  Script s{{JobLook{JobRunningNow{running("a")}}}};
  std::vector<std::optional<std::string>> completed;
  EXPECT_THROW(completionReporter(
                   s.fn(), [](const vorl::Progress&) { throw std::runtime_error("peer gone"); },
                   [&](const std::optional<std::string>& t) { completed.push_back(t); }, kNoPause),
               std::runtime_error);
  EXPECT_TRUE(completed.empty());
  // The send is not tried again and the job is not looked at again after the failure.
  EXPECT_EQ(s.polls, 1);
}

TEST(DaemonReporter, FollowsARealJobUntilItEnds) {
  using Ctx = jobs::IOContext;
  auto release = jobs::MVar<codec::Unit>::newEmptyMVar();
  jobs::IO<vorl::Progress> progress = [] { return running("building"); };
  // The work blocks until the test releases it, so the job cannot end before then.
  jobs::IO<codec::Unit> work = [release]() -> codec::Unit {
    release.take();
    throw codec::MessageException("jail failed");
  };
  auto job = jobs::startJob<vorl::Progress, Ctx, codec::Unit>(jobs::ioMonadAsync, progress, work)();
  Sent sent;
  int polls = 0;
  LookFn look = [&, inner = lookAtJob(job, [](const auto& a) { return a; })]() {
    // The first two looks happen before the release and so must find the job running. The third
    // may see either state, because the job ends on its own thread.
    if (++polls == 3) release.put(codec::Unit{});
    return inner();
  };
  std::string out = stdoutOf([&] { completionReporter(look, sent.progressFn(), sent.completedFn(), kNoPause); });
  // Only a lower bound holds: the looks after the release may still find the job running before
  // its failure is recorded.
  EXPECT_GE(sent.progress.size(), 2u);
  for (const auto& p : sent.progress) EXPECT_EQ(p, running("building"));
  EXPECT_EQ(sent.completed, (std::vector<std::optional<std::string>>{"jail failed"}));
  EXPECT_EQ(out, "Received error : jail failed\n");
}

// The pause after a message does not outlast the job: with a pause far longer than any test
// run, the reporter still sends the completion as soon as the job has ended.
TEST(DaemonReporter, TheEndOfAJobCutsThePauseShort) {
  using Ctx = jobs::IOContext;
  auto release = jobs::MVar<codec::Unit>::newEmptyMVar();
  jobs::IO<vorl::Progress> progress = [] { return running("building"); };
  jobs::IO<codec::Unit> work = [release]() -> codec::Unit {
    release.take();
    return codec::Unit{};
  };
  auto job = jobs::startJob<vorl::Progress, Ctx, codec::Unit>(jobs::ioMonadAsync, progress, work)();
  Sent sent;
  bool released = false;
  // The release comes from within the first send, so the job has been seen running once before it
  // can end.
  SendProgressFn sendProgress = [&](const vorl::Progress& p) {
    sent.progress.push_back(p);
    if (!released) release.put(codec::Unit{});
    released = true;
  };
  // The look is passed without a wrapper, so the reporter finds its wait for the job's end.
  // Otherwise it would sleep the full 24 hours.
  completionReporter(lookAtJob(job, [](const auto& a) { return a; }), sendProgress, sent.completedFn(),
                     std::chrono::hours(24));
  // There is exactly one message, because the pause after it lasts until the job has ended and the
  // next look finds that end.
  EXPECT_EQ(sent.progress, std::vector<vorl::Progress>{running("building")});
  EXPECT_EQ(sent.completed, (std::vector<std::optional<std::string>>{std::nullopt}));
}

}  // namespace
}  // namespace zarn::daemon
