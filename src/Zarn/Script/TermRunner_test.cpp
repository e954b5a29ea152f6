#include "src/Zarn/Script/TermRunner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace zarn::script {
namespace {

int recurse(int n) {
  guardNesting();
  volatile char frame[256] = {};
  if (n == 0) return frame[0];
  return recurse(n - 1) + frame[1] + 1;
}

TEST(Runner, PassesOnTheResultAndRunsOnAnotherThread) {
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id body;
  int r = runEvaluation([&] {
    body = std::this_thread::get_id();
    return 42;
  });
  EXPECT_EQ(r, 42);
  EXPECT_NE(body, caller);
}

TEST(Runner, PassesOnTheBodysException) {
  EXPECT_THROW(runWithSmallStack([] { throw std::out_of_range("x"); }), std::out_of_range);
}

TEST(Runner, TheGuardEndsRecursionDeeperThanTheStackWithAClearFailure) {
  try {
    runWithSmallStack([] { recurse(1 << 30); });
    FAIL() << "no failure";
  } catch (const EvaluationTooDeep& e) {
    EXPECT_STREQ(e.what(), "evaluation nested too deeply (the script recurses deeper than the evaluation stack allows)");
  }
  // Recursion that fits passes, and the large stack holds far more than the small one.
  EXPECT_EQ(runWithSmallStack([] { return recurse(100); }), 100);
  EXPECT_EQ(runEvaluation([] { return recurse(100000); }), 100000);
}

// A stack handed to one run after another still ends deep recursion with the guard's failure
// (also after a run that used all of it), and still holds what fits.
TEST(Runner, EachRunOnAStackKeptFromAnEarlierOneHasTheWholeStack) {
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW(runWithSmallStack([] { recurse(1 << 30); }), EvaluationTooDeep);
    EXPECT_EQ(runWithSmallStack([] { return recurse(1000); }), 1000);
    EXPECT_EQ(runEvaluation([] { return recurse(100000); }), 100000);
  }
}

// Runs at the same time each have a stack of their own: a stack handed to two at once would
// corrupt one run's frames or end it too early.
TEST(Runner, RunsAtTheSameTimeEachHaveTheirOwnStack) {
  constexpr int kThreads = 6;
  std::vector<int> results(kThreads, -1);
  std::vector<int> tooDeep(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        results[t] = runWithSmallStack([t] { return recurse(1500 + t); });
        try {
          runWithSmallStack([] { recurse(1 << 30); });
        } catch (const EvaluationTooDeep&) {
          ++tooDeep[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], 1500 + t);
    EXPECT_EQ(tooDeep[t], 4);
  }
}

struct Probe final : SessionResource {
  explicit Probe(int* released) : released(released) {}
  void release() override { ++*released; }
  int* released;
};

// Whether the evaluation's thread is joined or parked afterwards, the session has ended (and
// released) by the time the run returns.
TEST(Runner, TheSessionReleasesWhatIsStillAliveAtItsEnd) {
  for (ThreadEnd end : {ThreadEnd::Joined, ThreadEnd::Parked}) {
    int released = 0;
    auto kept = std::make_shared<Probe>(&released);
    runEvaluation(
        [&] {
          atSessionEnd(kept);
          for (int i = 0; i < 5000; ++i) atSessionEnd(std::make_shared<Probe>(&released));  // gone before the end
          EXPECT_EQ(released, 0);
        },
        kSmallStackBytes, end);
    EXPECT_EQ(released, 1);
    atSessionEnd(kept);  // no session on this thread: nothing is registered
  }
}

}  // namespace
}  // namespace zarn::script
