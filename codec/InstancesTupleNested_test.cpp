/*
 * Round-trips optionals whose content is itself an optional or a list, to show that the outer tag
 * stays separate from the inner encoding.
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

// Compiled in InstancesTupleNested{Decode,ListDecode,Encode}_testing.cpp.
ZARN_TESTING_CODEC(std::optional<std::optional<bool>>)
ZARN_TESTING_CODEC(std::optional<std::vector<bool>>)

namespace zarn::codec {
namespace {

using namespace testing;

TEST(TupleCodec, OptionalsAroundOptionalsAndListsKeepEveryLevel) {
  // Outer present, inner absent: 0xc7, then the inner c6 80. The next line has the outer absent,
  // c6 80 alone, so the two values stay distinct.
  expectRoundTrip(std::optional<std::optional<bool>>{std::optional<bool>{}}, "c7c680");
  expectRoundTrip(std::optional<std::optional<bool>>{}, "c680");
  expectRoundTrip(std::optional<std::vector<bool>>{std::vector<bool>{true}}, "c79ff5ff");
}

}  // namespace
}  // namespace zarn::codec
