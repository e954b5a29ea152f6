/*
 * Checks the encoding of pairs, once as joined bytes through a round trip and once as the separate
 * chunks handed to the consumer.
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
ZARN_TESTING_CODEC(std::pair<bool, bool>)

namespace zarn::codec {
namespace {

using namespace testing;

TEST(TupleCodec, OneArrayHeaderForBothComponentsOfAPair) {
  expectRoundTrip(std::pair<std::int64_t, std::int64_t>{1, 2}, "820102");
  // The round trip compares joined bytes, so only this check shows that the header 0x82 is a chunk
  // apart from the components.
  EXPECT_EQ(hexChunks(TestingCodec<std::pair<bool, bool>>::encodeChunks({true, false})),
            (std::vector<std::string>{"82", "f5", "f4"}));
}

}  // namespace
}  // namespace zarn::codec
