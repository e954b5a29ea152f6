#include "codec/InstancesTuple.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/Instances.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using namespace testing;

TEST(TupleCodec, OneArrayHeaderForAllComponents) {
  expectRoundTrip(std::pair<std::int64_t, std::int64_t>{1, 2}, "820102");
  expectRoundTrip(std::tuple<std::int64_t, bool, std::string>{1, true, "a"}, "8301f56161");
  expectRoundTrip(std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>{1, 2, 3, 4},
                  "8401020304");
  using O = std::optional<bool>;
  expectRoundTrip(std::tuple<O, O, O>{}, "83c680c680c680");
  EXPECT_EQ(hexChunks(encodeChunks(std::pair<bool, bool>{true, false})),
            (std::vector<std::string>{"82", "f5", "f4"}));
}

TEST(TupleCodec, ArraysOfTheWrongSizeAreRefused) {
  expectDecodeError<std::pair<std::int64_t, std::int64_t>>("83010203",
                                                           "Expected array of size 2, got 3");
  expectDecodeError<std::optional<std::int64_t>>("c68100", "Expected array of size 0, got 1");
  expectDecodeError<std::pair<std::int64_t, std::int64_t>>(
      "9f0102ff", "Expected definite-length array, got indefinite-length instead");
}

}  // namespace
}  // namespace zarn::codec
