#include "src/Zarn/Script/TermRunner.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/Zarn/Script/ScriptTesting.hpp"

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

// The guard works on any thread, each with bounds of its own, learnt at its first check: a plain
// thread's recursion ends in the guard's failure too, and a thread that checks after another one
// of a larger stack has learnt its bounds is guarded by its own.
TEST(Runner, TheGuardOfEachThreadKeepsToThatThreadsOwnStack) {
  std::string plain, small;
  std::thread([&] {
    EXPECT_FALSE(stackReserveReached());
    plain = failureOf([] { recurse(1 << 30); });
    EXPECT_EQ(recurse(100), 100);
    std::thread([&] { small = failureOf([] { runWithSmallStack([] { recurse(1 << 30); }); }); }).join();
  }).join();
  const std::string tooDeep = "evaluation nested too deeply (the script recurses deeper than the evaluation stack allows)";
  EXPECT_EQ(plain, tooDeep);
  EXPECT_EQ(small, tooDeep);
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
// A def* chain of `n` bindings after `x0 = 0`, each `step` with "x" the binding before it, and
// then the last binding; `f` is a function of two arguments that adds them.
std::string bindingChain(int n, const std::string& step) {
  std::string text = "def* f = fun a: fun b: !add a b;\nand x0 = 0;\n";
  for (int i = 1; i < n; ++i) {
    text += "and x";
    text += std::to_string(i);
    text += " = ";
    for (char c : step) {
      text += c;
      if (c == 'x') text += std::to_string(i - 1);
    }
    text += ";\n";
  }
  text += 'x';
  text += std::to_string(n - 1);
  text += '\n';
  return text;
}

// Forcing the last binding forces each one before it, one level of the evaluation stack per
// binding, through each way a call of two arguments at once is made: a builtin that takes both
// at once, with the operand that recurses on either side; a function of the script, written in
// place or bound; a value that is no function. A long chain evaluates on the evaluation stack;
// on a small stack a longer one ends in the guard's failure, never a crash.
TEST(Runner, ChainsOfCallsOfTwoArgumentsRunDeepAndEndInTheGuardsFailure) {
  struct Case {
    const char* step;
    const char* want;  // of 3,000 bindings
  };
  for (const Case& c : std::vector<Case>{
           {"!add x 1", "2999"},
           {"!add 1 x", "2999"},
           {"(fun a: fun b: !add a b) x 1", "2999"},
           {"f 1 x", "2999"},
           {"x 1 2", "error InvalidShape (Some FunPattern)"},
       }) {
    const std::string text = bindingChain(3000, c.step);
    EXPECT_EQ(runEvaluation([&] { return display(evalScript(text)); }), c.want) << c.step;
    if (std::string(c.want).rfind("error", 0) == 0) continue;  // fails at the first binding
    const std::string deeper = bindingChain(30000, c.step);
    EXPECT_THROW(runWithSmallStack([&] { display(evalScript(deeper)); }), EvaluationTooDeep) << c.step;
  }
}

// A recursive function whose body picks its branch out of a literal by a formatted key, its
// result used as an integer operand or a format's value, runs as deep as the large stack holds
// and ends in the guard's failure where it recurses deeper than the stack.
TEST(Runner, RecursionThroughBranchesPickedByAKeyRunsDeepAndEndsInTheGuardsFailure) {
  struct Case {
    const char* branches;
    const char* want;  // of 20,000 levels
  };
  for (const Case& c : std::vector<Case>{
           {"r0 = !add (rep (!sub k 1)) 1; r1 = 0;", "20000"},
           {"r0 = !add 1 (rep (!sub k 1)); r1 = 0;", "20000"},
           {"r0 = !sub (!format \"{{a}}.\" { a = rep (!sub k 1); }) \"\"; r1 = \"\";",
            "error InvalidAtomShape (Some IntPattern)"},
       }) {
    auto script = [&](int n) {
      return std::string("def* rep = fun k: { ") + c.branches +
             " }[!format \"r{{k}}\" { k = !div 1 (!add k 1); }];\nrep " + std::to_string(n);
    };
    EXPECT_EQ(runEvaluation([&] { return display(evalScript(script(20000))); }), c.want) << c.branches;
    EXPECT_THROW(runWithSmallStack([&] { display(evalScript(script(100000))); }), EvaluationTooDeep) << c.branches;
  }
  const std::string text = "def* rep = fun k: { r0 = !format \"{{a}}.\" { a = rep (!sub k 1); }; r1 = \"\"; }"
                           "[!format \"r{{k}}\" { k = !div 1 (!add k 1); }];\nrep 20000";
  EXPECT_EQ(runEvaluation([&] { return display(evalScript(text)); }), std::string(20000, '.'));
}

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
