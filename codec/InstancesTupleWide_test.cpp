/*
 * Round-trips a triple of mixed types and a quadruple of integers, showing that their components
 * sit side by side in a single array.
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

// Compiled in InstancesTupleWide{Decode,Encode}_testing.cpp.
ZARN_TESTING_CODEC(std::tuple<std::int64_t, bool, std::string>)
ZARN_TESTING_CODEC(std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>)

namespace zarn::codec {
namespace {

using namespace testing;

TEST(TupleCodec, OneArrayHeaderForAllComponentsOfATripleOrQuadruple) {
  // 0x83 announces three elements: 01 is the integer, f5 is true and 61 61 is the text "a". Nested
  // pairs would need a second array header.
  expectRoundTrip(std::tuple<std::int64_t, bool, std::string>{1, true, "a"}, "8301f56161");
  expectRoundTrip(std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>{1, 2, 3, 4},
                  "8401020304");
}

}  // namespace
}  // namespace zarn::codec
