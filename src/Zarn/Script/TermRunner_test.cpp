#include "src/Zarn/Script/TermRunner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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

struct Probe final : SessionResource {
  explicit Probe(int* released) : released(released) {}
  void release() override { ++*released; }
  int* released;
};

TEST(Runner, TheSessionReleasesWhatIsStillAliveAtItsEnd) {
  int released = 0;
  auto kept = std::make_shared<Probe>(&released);
  runWithSmallStack([&] {
    atSessionEnd(kept);
    for (int i = 0; i < 5000; ++i) atSessionEnd(std::make_shared<Probe>(&released));  // gone before the end
    EXPECT_EQ(released, 0);
  });
  EXPECT_EQ(released, 1);
  atSessionEnd(kept);  // no session on this thread: nothing is registered
}

}  // namespace
}  // namespace zarn::script
