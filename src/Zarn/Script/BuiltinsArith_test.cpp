// Integer arithmetic without undefined behaviour: wrapping sums, differences and products, and
// floored division and remainder, the smallest integer by -1 included.
#include "src/Zarn/Script/BuiltinsArith.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zarn::script {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Op {
  std::int64_t a, b, want;
};

TEST(Arithmetic, SumsDifferencesAndProductsWrapAround) {
  for (const Op& c : std::vector<Op>{{1, 2, 3}, {kMax, 1, kMin}, {kMin, -1, kMax}, {-5, 5, 0}})
    EXPECT_EQ(wrappingAdd(c.a, c.b), c.want) << c.a << " + " << c.b;
  for (const Op& c : std::vector<Op>{{5, 7, -2}, {kMin, 1, kMax}, {kMax, -1, kMin}, {0, kMin, kMin}})
    EXPECT_EQ(wrappingSub(c.a, c.b), c.want) << c.a << " - " << c.b;
  for (const Op& c : std::vector<Op>{{6, 7, 42},
                                     {4611686018427387904, 2, kMin},
                                     {kMax, 2, -2},
                                     {kMin, -1, kMin},
                                     {kMin, kMin, 0},
                                     {-3, 4, -12}})
    EXPECT_EQ(wrappingMul(c.a, c.b), c.want) << c.a << " * " << c.b;
}

TEST(Arithmetic, DivisionRoundsTowardNegativeInfinity) {
  const std::vector<Op> quotients = {{7, 2, 3},  {-7, 2, -4},  {7, -2, -4},     {-7, -2, 3},  {0, 5, 0},
                                     {6, 3, 2},  {-6, 3, -2},  {kMin, -1, kMin}, {kMin, 1, kMin},
                                     {kMax, -1, -kMax}, {kMin, 2, kMin / 2}, {-1, kMax, -1}};
  for (const Op& c : quotients) EXPECT_EQ(floorDiv(c.a, c.b), c.want) << c.a << " div " << c.b;
  const std::vector<Op> remainders = {{7, 2, 1},   {-7, 2, 1},  {7, -2, -1},   {-7, -2, -1}, {kMin, -1, 0},
                                      {kMax, -1, 0}, {6, 3, 0}, {-1, kMax, kMax - 1}, {kMin, kMax, kMax - 1}};
  for (const Op& c : remainders) EXPECT_EQ(floorMod(c.a, c.b), c.want) << c.a << " mod " << c.b;
  // The remainder goes with the quotient: a = b * (a div b) + (a mod b), in wrapping arithmetic.
  for (std::int64_t a : std::vector<std::int64_t>{kMin, kMin + 1, -9, -1, 0, 1, 9, kMax})
    for (std::int64_t b : std::vector<std::int64_t>{kMin, -7, -1, 1, 3, kMax})
      EXPECT_EQ(wrappingAdd(wrappingMul(b, floorDiv(a, b)), floorMod(a, b)), a) << a << " " << b;
}

}  // namespace
}  // namespace zarn::script
