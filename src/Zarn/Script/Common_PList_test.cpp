#include "src/Zarn/Script/Common_PList.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarn::script {
namespace {

using Texts = PList<std::string>;

TEST(PListSharing, ATailOutlivesEveryListButTheLastThatHoldsIt) {
  std::optional<Texts> tail = Texts{"c", "d"};
  std::optional<Texts> left = Texts::cons("a", *tail);
  Texts right = Texts::cons("b", *tail);
  tail.reset();
  left.reset();
  EXPECT_EQ(right.toVector(), (std::vector<std::string>{"b", "c", "d"}));
  // Assigning over a list lets go of its old entries only; assigning a list to itself keeps it.
  Texts other = Texts{"x"};
  other = right;
  const Texts& same = other;
  other = same;
  right = Texts{"y"};
  EXPECT_EQ(other.toVector(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(right.toVector(), (std::vector<std::string>{"y"}));
}

TEST(PListSharing, ThreadsDroppingListsWithOneTailLeaveItWhole) {
  Texts tail = Texts{"t1", "t2", "t3"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([tail, &wrong, i] {
      for (int j = 0; j < 1000; ++j) {
        Texts mine = Texts::cons(std::to_string(i), tail);
        Texts copy = mine;
        if (copy.tail().toVector() != std::vector<std::string>{"t1", "t2", "t3"}) wrong.fetch_add(1);
      }
    });
  tail = Texts{};
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An entry whose copies fail once the budget that every entry shares is spent.
struct FailingCopy {
  explicit FailingCopy(int* budget) : budget(budget) {}
  FailingCopy(const FailingCopy& o) : budget(o.budget) {
    if ((*budget)-- <= 0) throw std::runtime_error("copy failed");
  }
  int* budget;
  std::string payload = std::string(64, 'p');  // on the heap, so that a lost entry shows as a leak
};

TEST(PListSharing, AFailedCopyWhileBuildingLosesAndFreesNothingTwice) {
  for (int budget = 0; budget < 4; ++budget) {
    int left = 100;
    FailingCopy a(&left), b(&left), c(&left), d(&left);
    left = budget;
    // Each way of building copies its entries; the one that fails frees what was built before.
    EXPECT_THROW((PList<FailingCopy>{a, b, c, d}), std::runtime_error) << budget;
    left = 100;
    PList<FailingCopy> front{a, b, c, d}, rest{a};
    std::vector<FailingCopy> entries = front.toVector();
    left = budget;
    EXPECT_THROW(front.append(rest), std::runtime_error) << budget;
    EXPECT_THROW(PList<FailingCopy>::fromRange(entries), std::runtime_error) << budget;
    EXPECT_EQ(front.size(), 4u);
    EXPECT_EQ(rest.size(), 1u);
  }
}

}  // namespace
}  // namespace zarn::script
