#include "src/Zarn/Script/Common_Once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/Zarn/Script/Common_PList.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

TEST(PList, ConsSharesTheTailAndAppendKeepsOrder) {
  PList<int> tail{3, 4};
  auto a = PList<int>::cons(1, PList<int>::cons(2, tail));
  EXPECT_EQ(a.toVector(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(&a.tail().tail().head(), &tail.head());
  EXPECT_EQ(PList<int>{}.append(tail), tail);
  EXPECT_EQ(tail.append(PList<int>{}), tail);
  auto joined = PList<int>{9, 8}.append(tail);
  EXPECT_EQ(joined.toVector(), (std::vector<int>{9, 8, 3, 4}));
  EXPECT_EQ(&joined.tail().tail().head(), &tail.head());
  EXPECT_EQ(joined.size(), 4u);
}

TEST(PList, AppendKeepsTheOrderOfFrontListsOfEveryLength) {
  const PList<int> rest{-1, -2};
  for (int length : {1, 7, 8, 9, 17, 100}) {
    std::vector<int> front;
    for (int i = 0; i < length; ++i) front.push_back(i);
    std::vector<int> want = front;
    want.insert(want.end(), {-1, -2});
    EXPECT_EQ(PList<int>::fromRange(front).append(rest).toVector(), want) << length;
  }
}

TEST(PList, LongListIsReleasedWithoutDeepRecursion) {
  PList<int> l;
  for (int i = 0; i < 50000; ++i) l = PList<int>::cons(i, std::move(l));
  EXPECT_EQ(l.head(), 49999);
  testing::runWithSmallStack([&] { l = PList<int>{}; });
  EXPECT_TRUE(l.empty());
}

TEST(Lazy, ComputesOnceAndSharesTheValue) {
  int runs = 0;
  Lazy<std::string> lazy([&] {
    ++runs;
    return std::string("v");
  });
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(lazy.demand(), "v");
  EXPECT_EQ(&lazy.demand(), &lazy.demand());
  EXPECT_EQ(runs, 1);
}

TEST(Lazy, SelfDemandFailsAtOnce) {
  std::shared_ptr<Lazy<int>> self;
  self = std::make_shared<Lazy<int>>([&] { return self->demand() + 1; });
  EXPECT_THROW(self->demand(), CyclicEvaluation);
  // After the failure every demand fails the same way and nothing is computed again.
  EXPECT_THROW(self->demand(), CyclicEvaluation);
}

TEST(Lazy, AFailedComputationIsNotRetried) {
  int runs = 0;
  Lazy<int> lazy([&]() -> int {
    ++runs;
    throw std::runtime_error("boom");
  });
  EXPECT_THROW(lazy.demand(), std::runtime_error);
  try {
    lazy.demand();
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
  std::vector<std::thread::id> seen(8);
  std::vector<std::thread> racers;
  std::thread::id winner;
  for (std::size_t i = 0; i < seen.size(); ++i)
    racers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (slot.claim()) {
        ++winners;
        winner = std::this_thread::get_id();
      }
      seen[i] = slot.owner();  // known to every racer once it has tried
    });
  go = true;
  for (auto& t : racers) t.join();
  EXPECT_EQ(winners, 1);
  for (const auto& id : seen) EXPECT_EQ(id, winner);
  EXPECT_FALSE(slot.claim());
}

TEST(Lazy, OtherThreadsWaitForTheOneThatComputes) {
  std::atomic<int> runs{0};
  std::atomic<bool> started{false}, release{false};
  Lazy<int> lazy([&] {
    ++runs;
    started = true;
    while (!release) std::this_thread::yield();
    return 42;
  });
  std::thread computer([&] { EXPECT_EQ(lazy.demand(), 42); });
  while (!started) std::this_thread::yield();
  std::vector<std::thread> readers;
  std::atomic<int> sum{0};
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { sum += lazy.demand(); });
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
  std::shared_ptr<Lazy<int>> a, b;
  a = std::make_shared<Lazy<int>>([&] {
    aStarted = true;
    while (!bStarted) std::this_thread::yield();
    return b->demand() + 1;
  });
  b = std::make_shared<Lazy<int>>([&] {
    bStarted = true;
    while (!aStarted) std::this_thread::yield();
    return a->demand() + 1;
  });
  std::atomic<int> failures{0};
  auto run = [&](std::shared_ptr<Lazy<int>>& l) {
    try {
      l->demand();
    } catch (const CyclicEvaluation&) {
      ++failures;
    }
  };
  std::thread t1([&] { run(a); });
  std::thread t2([&] { run(b); });
  t1.join();
  t2.join();
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace zarn::script
