#include "src/Zarn/Script/Common_Stack.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "codec/PageAdviceTesting.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script {
namespace {

// Recursion that uses about `bytes` of stack.
int deep(std::size_t bytes) {
  volatile char frame[4096] = {};
  if (bytes <= sizeof frame) return frame[0];
  return deep(bytes - sizeof frame) + frame[1] + 1;
}

// A large-stack run asked for from a large-stack thread with room enough runs right there; from
// any other thread, or with too little room left, on a thread of its own. Either way it has the
// stack it asked for, and its failure reaches the caller.
TEST(LargeStack, RunsOnTheCallingThreadOnlyWhereItHasTheRoomItAsksFor) {
  const std::size_t asked = std::size_t(64) << 20;
  struct Case {
    const char* name;
    std::size_t callerStack;  // 0: the test's own thread
    bool here;
  } cases[] = {
      {"the test's thread", 0, false},
      {"a large-stack thread with room", asked, true},
      {"a large-stack thread with too little room", asked / 2, false},
  };
  for (const Case& c : cases) {
    std::thread::id caller, body;
    int depth = -1;
    auto run = [&] {
      caller = std::this_thread::get_id();
      runOnLargeStack(
          [&] {
            body = std::this_thread::get_id();
            depth = deep(asked / 8 * 5);  // more than the small caller's whole stack
          },
          asked);
    };
    if (c.callerStack) runOnNewLargeStack(run, c.callerStack);
    else run();
    EXPECT_EQ(body == caller, c.here) << c.name;
    EXPECT_GT(depth, 0) << c.name;
    auto fail = [&] { runOnLargeStack([] { throw std::out_of_range("inside"); }, asked); };
    if (c.callerStack) EXPECT_THROW(runOnNewLargeStack(fail, c.callerStack), std::out_of_range) << c.name;
    else EXPECT_THROW(fail(), std::out_of_range) << c.name;
  }
}

// Counts the thread-local objects destroyed, which happens when their thread ends.
std::atomic<int> gThreadEnds{0};
struct EndOfThread {
  ~EndOfThread() { ++gThreadEnds; }
};

// A run hands back its result and its failure whether its thread ends or is parked; only a
// joined thread has ended (its thread-local objects destroyed) by the time the run returns, and
// a parked one never ends. Runs after a parked one still get a thread and a stack of their own.
TEST(LargeStack, AParkedThreadHandsBackItsOutcomeAndNeverEnds) {
  const std::size_t stack = std::size_t(1) << 20;
  struct Case {
    const char* name;
    ThreadEnd end;
    bool ended;
  } cases[] = {{"joined", ThreadEnd::Joined, true}, {"parked", ThreadEnd::Parked, false}};
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const int before = gThreadEnds;
      std::thread::id body;
      int result = 0;
      runOnNewLargeStack(
          [&] {
            thread_local EndOfThread marker;
            (void)&marker;
            body = std::this_thread::get_id();
            result = deep(stack / 2);
          },
          stack, c.end);
      EXPECT_NE(body, std::this_thread::get_id()) << c.name;
      EXPECT_GT(result, 0) << c.name;
      EXPECT_EQ(gThreadEnds - before, c.ended ? 1 : 0) << c.name;
      EXPECT_THROW(runOnNewLargeStack([] { throw std::out_of_range("inside"); }, stack, c.end), std::out_of_range)
          << c.name;
    }
  }
}

// Runs on a kept large stack come to one worker per calling thread, which has the stack asked
// for and hands back failures; a run inside one stays on it; the worker ends with its caller.
TEST(LargeStack, KeptRunsShareOneWorkerPerCallingThread) {
  const std::size_t stack = std::size_t(64) << 20;
  const int before = gThreadEnds;
  std::thread::id first, second, nested, other;
  std::thread caller([&] {
    runOnKeptLargeStack([&] { first = std::this_thread::get_id(); thread_local EndOfThread marker; (void)&marker; }, stack);
    runOnKeptLargeStack(
        [&] {
          second = std::this_thread::get_id();
          EXPECT_GT(deep(stack / 8 * 5), 0);
          runOnKeptLargeStack([&] { nested = std::this_thread::get_id(); }, stack);
        },
        stack);
    EXPECT_THROW(runOnKeptLargeStack([] { throw std::out_of_range("inside"); }, stack), std::out_of_range);
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_EQ(gThreadEnds, before);
  });
  caller.join();
  runOnKeptLargeStack([&] { other = std::this_thread::get_id(); }, stack);
  EXPECT_EQ(first, second);
  EXPECT_EQ(nested, second);
  EXPECT_NE(other, std::this_thread::get_id());
  // The caller's worker has ended with it.
  EXPECT_EQ(gThreadEnds, before + 1);
}

// An evaluation started inside another always has a thread and a session of its own, so that
// each session releases what was registered in it.
TEST(LargeStack, AnEvaluationInsideAnotherHasAThreadOfItsOwn) {
  std::thread::id outer, inner;
  runEvaluation([&] {
    outer = std::this_thread::get_id();
    runEvaluation([&] { inner = std::this_thread::get_id(); });
  });
  EXPECT_NE(outer, inner);
}

// A new large stack is marked for huge pages but for its top, which a shallow run is all
// that it uses: the mapping that holds the running frame is not marked, the one a few MiB
// below it is, down to the stack's low end. The pages below are addresses only, not touched.
TEST(LargeStack, ItsTopIsInOrdinaryPagesAndTheRestMarkedForHugePages) {
  if (!codec::testing::kernelHasHugePages()) GTEST_SKIP() << "no transparent huge pages";
  constexpr std::size_t kStack = std::size_t(64) << 20;
  runOnNewLargeStack(
      [] {
        const auto* frame = static_cast<const char*>(__builtin_frame_address(0));
        EXPECT_FALSE(codec::testing::markedForHugePages(frame)) << codec::testing::mappingFlags(frame);
        for (std::size_t below : {std::size_t(4) << 20, std::size_t(32) << 20, kStack - (std::size_t(1) << 20)})
          EXPECT_TRUE(codec::testing::markedForHugePages(frame - below)) << below;
      },
      kStack);
}

}  // namespace
}  // namespace zarn::script
