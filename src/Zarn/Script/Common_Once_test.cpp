/*
 * Checks that lists put together by cons, append and fromRange keep their order and share their
 * tail, and that a long one is freed without recursion.
 */
#include "src/Zarn/Script/Common_PList.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

TEST(PList, ConsSharesTheTailAndAppendKeepsOrder) {
  PList<int> tail{3, 4};
  auto a = PList<int>::cons(1, PList<int>::cons(2, tail));
  EXPECT_EQ(a.toVector(), (std::vector<int>{1, 2, 3, 4}));
  // Equal addresses prove the node itself is shared; equal values would also hold for a copy.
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
  // forEachFromLast moves from its stack array to a vector at the ninth entry, so 8 and 9 straddle
  // that switch.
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
  // The assignment drops the last handle, so all 50000 nodes are freed inside this call.
  testing::runWithSmallStack([&] { l = PList<int>{}; });
  EXPECT_TRUE(l.empty());
}

}  // namespace
}  // namespace zarn::script
