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

TEST(TupleCodec, OptionalsAroundOptionalsAndListsKeepEveryLevel) {
  expectRoundTrip(std::optional<std::optional<bool>>{std::optional<bool>{}}, "c7c680");
  expectRoundTrip(std::optional<std::optional<bool>>{}, "c680");
  expectRoundTrip(std::optional<std::vector<bool>>{std::vector<bool>{true}}, "c79ff5ff");
}

}  // namespace
}  // namespace zarn::codec
