// Pair, tuple and optional-value visitors: rebuilding and the contract of the operations.
#include "codec/HyloTuple.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/HyloStd.hpp"

namespace zarn::codec {
namespace {

using I = std::int64_t;

// Rebuilds value directly, after hoisting through the identity change, and after binding a
// continuation that returns its argument, and expects an equal value each time. T therefore needs
// operator==, and one built visitor b serves all three runs.
template <class T> void expectContract(const T& value) {
  auto b = buildHylo<T>();
  EXPECT_EQ(performHylo(b, value), value);
  EXPECT_EQ(performHylo(hoistHylo<T>(ContextChange::identity(), b), value), value);
  EXPECT_EQ(performHylo(bindHylo<T>(b, [](T x) { return pure(std::move(x)); }), value), value);
}

TEST(TupleVisit, RebuildAndContract) {
  expectContract(std::optional<std::string>());
  expectContract(std::optional<std::string>("\xC3\xA9"));
  expectContract(std::pair<std::string, I>("a", -1));
  expectContract(std::tuple<bool, double, std::string>(true, 2.5, "x"));
  // Four components give a product of two products, so this rebuild combines both nested halves,
  // with a list and an optional inside.
  expectContract(std::tuple<I, std::vector<I>, std::optional<I>, std::string>(1, {2, 3}, 4, "z"));
  expectContract(std::vector<std::pair<std::string, std::optional<I>>>{{"a", 1}, {"b", std::nullopt}});
}

}  // namespace
}  // namespace zarn::codec
