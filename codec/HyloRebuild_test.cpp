// The rebuilding visitor of records and variants, bound and hoisted: equal values back, bindings
// composed in order, one visitor shared by threads, recursive types.
#include "codec/Hylo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::joined;
using testing::Log;
using testing::expectVisitorRoundTrip;
using testing::newLog;
using namespace testing::shapes;

// ----- The contract of the four operations over records

TEST(GenericVisit, BuildRebuildsEqualRecords) {
  expectVisitorRoundTrip(Five{1, -2, 3, 4, 5});
  expectVisitorRoundTrip(One{9});
  expectVisitorRoundTrip(Three{7, 8, 9});
  expectVisitorRoundTrip(Nothing{});
  expectVisitorRoundTrip(Tree{1, {Tree{2, {}}, Tree{3, {Tree{4, {}}}}}});
}

TEST(GenericVisit, BindTwiceComposesInOrder) {
  Log log = newLog();
  auto b1 = bindHylo<Three>(buildHylo<Three>(), [log](Three t) -> Step<std::int64_t> {
    return [log, t] {
      log->push_back("k1");
      return t.x + t.y + t.z;
    };
  });
  auto b2 = bindHylo<Three>(b1, [log](std::int64_t s) -> Step<std::string> {
    return [log, s] {
      log->push_back("k2");
      return std::to_string(s);
    };
  });
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(performHylo(b2, Three{1, 2, 3}), "6");
  EXPECT_EQ(joined(log), "k1 k2");
}

TEST(GenericVisit, SharedRebuildingVisitorAcrossThreads) {
  std::vector<Five> xs;
  for (std::int64_t i = 0; i < 200; ++i) xs.push_back(Five{i, i + 1, i + 2, i + 3, i + 4});
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { ok[t] = performHylo(buildHylo<std::vector<Five>>(), xs) == xs; });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST(GenericVisit, RecursiveTypeVisitorsAreFinite) {
  // Making, hoisting and binding the visitor of a recursive type terminates, and the nested
  // visitors are made only when reached.
  auto b = freeHyloFold<Tree>();  // a fresh rebuilding visitor, not the shared one
  EXPECT_FALSE(b.layer.forced());
  auto h = hoistHylo<Tree>(ContextChange::identity(), b);
  auto k = bindHylo<Tree>(h, [](Tree t) { return pure(t.kids.size()); });
  EXPECT_FALSE(b.layer.forced());
  Tree deep{0, {}};
  for (int i = 1; i < 50; ++i) deep = Tree{i, {deep}};
  EXPECT_EQ(performHylo(k, deep), 1u);
  EXPECT_EQ(performHylo(b, deep), deep);
}

}  // namespace
}  // namespace zarn::codec
