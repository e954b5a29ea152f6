/*
 * Round-trips optional values alone and as components of a triple, pinning the tag written for the
 * absent and the present case.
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

// Compiled in InstancesTupleOptional{Decode,TripleDecode,Encode}_testing.cpp.
ZARN_TESTING_CODEC(std::optional<std::string>)
ZARN_TESTING_CODEC(std::tuple<std::optional<bool>, std::optional<bool>, std::optional<bool>>)

namespace zarn::codec {
namespace {

using namespace testing;

TEST(TupleCodec, OptionalValuesCarryTagSixOrSeven) {
  expectRoundTrip(std::optional<std::string>{}, "c680");
  // 0xc7 marks the present value and 61 61 is the text "a" itself; no array header stands between
  // them.
  expectRoundTrip(std::optional<std::string>{"a"}, "c76161");
}

// The value-initialised triple holds three absent optionals: one header 0x83, then c6 80 three
// times.
TEST(TupleCodec, OptionalComponentsEachCarryTheirOwnTag) {
  using O = std::optional<bool>;
  expectRoundTrip(std::tuple<O, O, O>{}, "83c680c680c680");
}

}  // namespace
}  // namespace zarn::codec
