/*
 * Feeds the pair and optional decoders arrays whose header does not fit the constructor, and
 * compares the failure messages.
 */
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

// Compiled in InstancesTuplePairCodec_testing.cpp.
ZARN_TESTING_CODEC(std::pair<std::int64_t, std::int64_t>)
ZARN_TESTING_CODEC(std::optional<std::int64_t>)

namespace zarn::codec {
namespace {

using namespace testing;

TEST(TupleCodec, ArraysOfTheWrongSizeAreRefused) {
  expectDecodeError<std::pair<std::int64_t, std::int64_t>>("83010203",
                                                           "Expected array of size 2, got 3");
  // Tag 6 (0xc6) selects the absent value, which has no fields, so the one-element header 0x81 is
  // refused.
  expectDecodeError<std::optional<std::int64_t>>("c68100", "Expected array of size 0, got 1");
  // The two elements would fit a pair; it is the indefinite header 0x9f that is refused.
  expectDecodeError<std::pair<std::int64_t, std::int64_t>>(
      "9f0102ff", "Expected definite-length array, got indefinite-length instead");
}

}  // namespace
}  // namespace zarn::codec
