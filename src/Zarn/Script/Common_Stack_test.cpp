#include "src/Zarn/Script/Common_Stack.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace zarn::script
