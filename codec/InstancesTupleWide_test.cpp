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

TEST(TupleCodec, OneArrayHeaderForAllComponentsOfATripleOrQuadruple) {
  expectRoundTrip(std::tuple<std::int64_t, bool, std::string>{1, true, "a"}, "8301f56161");
  expectRoundTrip(std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>{1, 2, 3, 4},
                  "8401020304");
}

}  // namespace
}  // namespace zarn::codec
