// Jobs: outcomes shared by pollers and waiters, stops, progress pulled per poll.
#include "jobs/Job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jobs/JobTable.hpp"
#include "jobs/ProcessTesting.hpp"

namespace zarn::jobs {
namespace {

struct Boom : Exception {
  void showsPrec(std::string& out, int) const override { out += "Boom"; }
};

// In the plain IO context an action takes no environment, so a single `()` runs it.
const MonadAsync<IOContext>& io = ioMonadAsync;
using J = Job<std::string, IOContext, int>;

// Counts how often the progress action runs, which shows which operations poll a running job.
IO<std::string> counting(std::shared_ptr<std::atomic<int>> n) {
  return [n] {
    ++*n;
    return std::string("working");
  };
}

// The failure releaseJob also stops jobs with, wrapped so that it can be raised in the job and
// recognised by type.
SomeException stopFailure() { return SomeException(std::make_exception_ptr(StopJob())); }

TEST(Job, EndedJobYieldsItsOutcomeWithoutRunningProgress) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  J j = startJob<std::string, IOContext, int>(io, counting(polls), [] { return 7; })();
  // Waiting first guarantees that the polls below meet an ended job; the second wait shows that
  // waiting does not use up the outcome.
  EXPECT_EQ(j.jobWait(), 7);
  EXPECT_EQ(j.jobWait(), 7);
  auto s1 = j.jobStatus();
  auto s2 = j.jobStatus();
  ASSERT_EQ(s1.index(), 0u);
  ASSERT_EQ(s2.index(), 0u);
  EXPECT_EQ(std::get<0>(s1).outcome, std::get<0>(s2).outcome);  // the same shared outcome
  // Two variants are nested here: a status is 0 when ended and 1 when running, and an outcome is 0
  // for a failure and 1 for a result.
  EXPECT_EQ(std::get<1>(*std::get<0>(s1).outcome), 7);
  EXPECT_EQ(*polls, 0);
  stopJob(io, j, stopFailure())();  // nothing to stop
  EXPECT_EQ(j.jobWait(), 7);
}

TEST(Job, FailureIsRaisedAgainUnchangedOnEveryWait) {
  J j = startJob<std::string, IOContext, int>(io, counting(std::make_shared<std::atomic<int>>(0)),
                                               []() -> int { throw Boom(); })();
  // Comparing exception_ptrs compares which exception object they refer to, so equality below
  // rules out a copy.
  std::exception_ptr first, second;
  try { j.jobWait(); } catch (const Boom&) { first = std::current_exception(); }
  try { j.jobWait(); } catch (const Boom&) { second = std::current_exception(); }
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);  // the very object, not a copy or a wrapper
  auto s = j.jobStatus();
  ASSERT_EQ(s.index(), 0u);
  // fromException yields a null pointer when the failure is of another type.
  EXPECT_NE(fromException<Boom>(std::get<0>(*std::get<0>(s).outcome)), nullptr);
}

TEST(Job, StopReleasesEveryWaiterWithTheStopFailure) {
  auto started = MVar<Unit>::newEmptyMVar();
  auto never = MVar<int>::newEmptyMVar();
  auto polls = std::make_shared<std::atomic<int>>(0);
  J j = startJob<std::string, IOContext, int>(io, counting(polls), [=] {
    started.put(Unit{});
    return never.take();
  })();
  // Makes sure that the action is running before the job is polled and stopped.
  started.take();
  std::atomic<int> stopped{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      try { j.jobWait(); } catch (const StopJob&) { ++stopped; }
    });
  auto s = j.jobStatus();
  ASSERT_EQ(s.index(), 1u);
  EXPECT_EQ(std::get<1>(s).progress, "working");
  // Just the explicit poll ran progress; waiting does not.
  EXPECT_EQ(*polls, 1);
  stopJob(io, j, stopFailure())();
  EXPECT_EQ(*polls, 2);  // stopJob polls once
  for (auto& t : waiters) t.join();
  EXPECT_EQ(stopped, 8);
  auto after = j.jobStatus();
  ASSERT_EQ(after.index(), 0u);
  EXPECT_NE(fromException<StopJob>(std::get<0>(*std::get<0>(after).outcome)), nullptr);
  // A stop function taken while it ran does nothing now.
  std::get<1>(s).stop(SomeException(std::make_exception_ptr(Boom())))();
  // The late Boom did not replace the outcome.
  EXPECT_THROW(j.jobWait(), StopJob);
}

// A stop is an exception raised in the action, not a forced end: the action catches it and returns
// 42, and that becomes the outcome.
TEST(Job, ActionThatHandlesTheStopEndsItsOwnWay) {
  auto started = MVar<Unit>::newEmptyMVar();
  J j = startJob<std::string, IOContext, int>(io, [] { return std::string("p"); }, [=]() -> int {
    try {
      started.put(Unit{});
      MVar<int>::newEmptyMVar().take();
    } catch (const StopJob&) {
      return 42;
    }
    return 0;
  })();
  started.take();
  stopJob(io, j, stopFailure())();
  EXPECT_EQ(j.jobWait(), 42);
}

// Progress runs on behalf of whoever polls, so its failure reaches that caller and leaves the job
// running. stopJob gets its stop function from a poll, so it fails the same way.
TEST(Job, FailingProgressFailsThePollOnly) {
  auto release = MVar<int>::newEmptyMVar();
  auto fail = std::make_shared<std::atomic<bool>>(true);
  J j = startJob<std::string, IOContext, int>(io, [fail]() -> std::string {
    if (*fail) throw Boom();
    return "fine";
  }, [=] { return release.take(); })();
  EXPECT_THROW(j.jobStatus(), Boom);
  EXPECT_THROW(stopJob(io, j, stopFailure())(), Boom);  // the poll fails, nothing is stopped
  *fail = false;
  // Still running after the failed stop, and polls work again once progress does.
  auto s = j.jobStatus();
  ASSERT_EQ(s.index(), 1u);
  EXPECT_EQ(std::get<1>(s).progress, "fine");
  release.put(5);
  EXPECT_EQ(j.jobWait(), 5);
}

TEST(Job, EndedJobDropsItsProgressAction) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto release = MVar<int>::newEmptyMVar();
  // The progress closure shares ownership of `held`. After the reset below it is what keeps the
  // value alive, and the weak_ptr can tell when it is dropped.
  J j = startJob<std::string, IOContext, int>(io, [held] { return std::to_string(*held); },
                                               [=] { return release.take(); })();
  held.reset();
  EXPECT_FALSE(watch.expired());
  release.put(1);
  EXPECT_EQ(j.jobWait(), 1);
  EXPECT_TRUE(watch.expired());  // the handle no longer keeps what progress referred to
}

TEST(Job, ActionKeepsTheStartersEnvironment) {
  using C = EnvContext<std::string, IOContext>;
  auto env = envMonadAsync<std::string>(io);
  C::Action<std::string> progress = [](const std::string& e) { return IO<std::string>([e] { return "p:" + e; }); };
  C::Action<std::string> action = [](const std::string& e) { return IO<std::string>([e] { return "a:" + e; }); };
  // The environment given at the start is the one the action runs with. Waiting with "other" still
  // yields "a:conn-1", not "a:other".
  auto j = startJob<std::string, C, std::string>(env, progress, action)("conn-1")();
  EXPECT_EQ(j.jobWait("other")(), "a:conn-1");
}

// A progress value that counts its copies.
struct Counted {
  std::shared_ptr<std::atomic<int>> copies;
  explicit Counted(std::shared_ptr<std::atomic<int>> c) : copies(std::move(c)) {}
  Counted(const Counted& o) : copies(o.copies) { ++*copies; }
  // Moves are not counted. They leave the source without its counter, so a value that was moved
  // from must not be copied.
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& o) {
    copies = o.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
};

// A poll hands the progress it computed to the poller as it is, through every layer of the
// context: a large progress tree (one level per package of a deep chain) is not copied per poll.
TEST(Job, APollHandsTheProgressOnWithoutCopies) {
  using Inner = EnvContext<int, IOContext>;
  using C = EnvContext<std::string, Inner>;
  // Two environment layers, so each action below takes a string, then a number, and is then run:
  // `("conn")(1)()`.
  auto inner = envMonadAsync<int>(io);
  auto env = envMonadAsync<std::string>(inner);
  auto copies = std::make_shared<std::atomic<int>>(0);
  auto release = MVar<int>::newEmptyMVar();
  C::Action<Counted> progress = [copies](const std::string&) {
    // Builds the value directly in the return, so progress itself adds no copy to the count.
    return Inner::Action<Counted>([copies](const int&) { return IO<Counted>([copies] { return Counted(copies); }); });
  };
  C::Action<int> action = [release](const std::string&) {
    return Inner::Action<int>([release](const int&) { return IO<int>([release] { return release.take(); }); });
  };
  auto j = startJob<Counted, C, int>(env, progress, action)("conn")(1)();
  // Several polls, so that even one copy per poll would leave the count above 0.
  for (int poll = 0; poll < 3; ++poll) {
    auto s = j.jobStatus("conn")(1)();
    ASSERT_EQ(s.index(), 1u);
  }
  EXPECT_EQ(*copies, 0);
  release.put(5);
  EXPECT_EQ(j.jobWait("conn")(1)(), 5);
}

// A conversion into a reader context over a number, which counts the actions it converts.
using Reader = EnvContext<int, IOContext>;
struct ToReader {
  // Shared, so that copies of the converter count in the same place as the `lift` the test reads.
  std::shared_ptr<std::atomic<int>> converted = std::make_shared<std::atomic<int>>(0);
  template <class T>
  Reader::Action<T> operator()(IO<T> a) const {
    auto n = converted;
    return [a, n](const int&) {
      return IO<T>([a, n] {
        // Counts when a converted action runs, not when it is converted.
        ++*n;
        return a();
      });
    };
  }
};

TEST(Job, ConvertedJobsShareTheOutcomeAndStopThroughTheConversion) {
  const std::size_t threads = testing::threadCount();
  const Reader::MonadIO rio{io.monadIO};
  ToReader lift;
  auto release = MVar<int>::newEmptyMVar();
  J j = startJob<std::string, IOContext, int>(io, [] { return std::string("going"); }, [=] { return release.take(); })();
  auto k = makeJob<Reader>(rio, lift, j);
  EXPECT_EQ(*lift.converted, 0) << "making the record runs nothing";
  // The 0 is the reader's number, which the converted actions ignore.
  auto running = k.jobStatus(0)();
  ASSERT_EQ(running.index(), 1u);
  EXPECT_EQ(std::get<1>(running).progress, "going");
  // The poll has already run through the conversion, so the stop is measured against this count.
  int before = *lift.converted;
  std::get<1>(running).stop(stopFailure())(0)();
  EXPECT_EQ(*lift.converted, before + 1) << "the stop runs through the conversion";
  // Nothing is put into `release`, so the stop is what ended the job, and the wait on the
  // converted job raises its failure.
  EXPECT_THROW(k.jobWait(0)(), StopJob);
  auto done = k.jobStatus(0)();
  ASSERT_EQ(done.index(), 0u);
  EXPECT_EQ(std::get<0>(done).outcome, std::get<0>(j.jobStatus()).outcome);  // the identical outcome
  EXPECT_TRUE(testing::awaitThreadCount(threads));
}

}  // namespace
}  // namespace zarn::jobs
