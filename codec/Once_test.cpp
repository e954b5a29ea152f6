/*
 * Checks the single-assignment cells through Lazy and directly through OnceSlot. The first tests
 * use one thread and count runs of the computation, to show that a value or a failure is settled
 * once and shared by copies. The later ones start threads and use atomic flags to force the
 * overlap they need, and read the results after joining.
 */
#include "codec/Once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "codec/Step.hpp"

namespace zarn::codec {
namespace {

TEST(Lazy, ReadyCellsHoldTheirValueFromTheStart) {
  const auto ready = Lazy<std::string>::ready("r");
  EXPECT_TRUE(ready.valid());
  EXPECT_TRUE(ready.forced());
  EXPECT_EQ(ready.get(), "r");
  EXPECT_FALSE(Lazy<int>().valid());
  EXPECT_FALSE(Lazy<int>().forced());
}

TEST(Lazy, ComputesOnceAndSharesTheValue) {
  int runs = 0;
  auto lazy = Lazy<std::string>::deferred([&] {
    ++runs;
    return std::string("v");
  });
  const Lazy<std::string> copy = lazy;
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(copy.forced());
  EXPECT_EQ(copy.get(), "v");
  EXPECT_TRUE(lazy.forced());
  // Equal addresses show that both copies refer to one stored value, not to two equal strings.
  EXPECT_EQ(&lazy.get(), &copy.get());
  EXPECT_EQ(runs, 1);
}

TEST(Lazy, SelfDemandFailsAtOnce) {
  int runs = 0;
  Lazy<int> self;
  self = Lazy<int>::deferred([&] {
    ++runs;
    // This demand finds the slot owned by the very thread that asks, so it throws instead of
    // waiting.
    return self.get() + 1;
  });
  EXPECT_THROW(self.get(), CyclicEvaluation);
  // After the failure every demand fails the same way and nothing is computed again.
  EXPECT_THROW(self.get(), CyclicEvaluation);
  EXPECT_FALSE(self.forced());
  EXPECT_EQ(runs, 1);
}

TEST(Lazy, AFailedComputationIsNotRetried) {
  int runs = 0;
  auto lazy = Lazy<int>::deferred([&]() -> int {
    ++runs;
    throw StepFailure("boom");
  });
  const Lazy<int> copy = lazy;
  try {
    lazy.get();
    FAIL();
  } catch (const StepFailure& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  try {
    copy.get();
    // The copy shares the failed cell: only the first demand sees the original exception, later
    // ones get CyclicEvaluation.
    FAIL();
  } catch (const CyclicEvaluation& e) {
    EXPECT_STREQ(e.what(), "cyclic evaluation in fixIO");
  }
  EXPECT_EQ(runs, 1);
}

TEST(OnceSlot, ExactlyOneOfTheThreadsRacingForAnUnclaimedSlotClaimsIt) {
  OnceSlot<int> slot{SlotBase::Unclaimed{}};
  EXPECT_FALSE(slot.claimed());
  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  // Sized before the threads start, so each racer writes its own element without a lock.
  std::vector<SlotBase::ThreadToken> seen(8);
  std::vector<std::thread> racers;
  SlotBase::ThreadToken winner = nullptr;
  for (std::size_t i = 0; i < seen.size(); ++i)
    racers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (slot.claim()) {
        ++winners;
        // A plain variable is enough: only the one successful claimer writes it, and it is read
        // after the joins.
        winner = SlotBase::currentThread();
      }
      seen[i] = slot.owner();  // known to every racer once it has tried
    });
  go = true;
  for (auto& t : racers) t.join();
  EXPECT_EQ(winners, 1);
  for (const auto& id : seen) EXPECT_EQ(id, winner);
  // The slot was never filled, but having an owner is enough to refuse another claim.
  EXPECT_FALSE(slot.claim());
}

TEST(Lazy, OtherThreadsWaitForTheOneThatComputes) {
  std::atomic<int> runs{0};
  std::atomic<bool> started{false}, release{false};
  auto lazy = Lazy<int>::deferred([&] {
    ++runs;
    started = true;
    while (!release) std::this_thread::yield();
    return 42;
  });
  std::thread computer([&] { EXPECT_EQ(lazy.get(), 42); });
  while (!started) std::this_thread::yield();
  std::vector<std::thread> readers;
  std::atomic<int> sum{0};
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { sum += lazy.get(); });
  // Readers may demand the value before or after this point; waiting or finding it filled, each
  // must add 42.
  release = true;
  computer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(sum, 4 * 42);
  EXPECT_EQ(runs, 1);
}

TEST(Lazy, WaitsThatCloseACycleAcrossThreadsFail) {
  // Thread 1 computes a and needs b; thread 2 computes b and needs a. One of the two demands
  // closes the cycle and fails instead of both waiting for ever.
  std::atomic<bool> aStarted{false}, bStarted{false};
  Lazy<int> a, b;
  a = Lazy<int>::deferred([&] {
    aStarted = true;
    while (!bStarted) std::this_thread::yield();
    return b.get() + 1;
  });
  b = Lazy<int>::deferred([&] {
    bStarted = true;
    while (!aStarted) std::this_thread::yield();
    return a.get() + 1;
  });
  std::atomic<int> failures{0};
  auto run = [&](const Lazy<int>& l) {
    try {
      l.get();
    } catch (const CyclicEvaluation&) {
      ++failures;
    }
  };
  std::thread t1([&] { run(a); });
  std::thread t2([&] { run(b); });
  t1.join();
  t2.join();
  // Say thread 1 already waits for b when thread 2 demands a: a belongs to thread 1, which waits
  // for b, which belongs to thread 2, so thread 2 throws. That marks b failed, which wakes thread
  // 1 to throw as well, hence two failures.
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace zarn::codec
