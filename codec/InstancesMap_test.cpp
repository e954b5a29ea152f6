/*
 * Checks that maps are written as a definite header followed by key and value in ascending key
 * order, and that the decoder restores them under every split. Nested maps, header sizes and the
 * refused indefinite form are covered too.
 */
#include "codec/InstancesContainers.hpp"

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

TEST(MapCodec, DefiniteMapInAscendingKeyOrder) {
  expectRoundTrip(std::map<std::string, bool>{}, "a0");
  expectRoundTrip(std::map<std::string, bool>{{"a", true}}, "a16161f5");
  // Inserted as b, a but written as a, b: the map's order decides, not the order of insertion.
  expectRoundTrip(std::map<std::string, bool>{{"b", false}, {"a", true}}, "a26161f56162f4");
  // The order is that of the keys, not of their encodings: "aa" before "b".
  expectRoundTrip(std::map<std::string, std::int64_t>{{"b", 1}, {"aa", 2}}, "a2626161026162" "01");
  // Unsigned bytes: "z" (0x7a) before "é" (0xc3 0xa9); a prefix first.
  expectRoundTrip(std::map<std::string, bool>{{"\xc3\xa9", true}, {"z", false}, {"zz", true}},
                  "a3617af4627a7af562c3a9f5");
  // 0xff comes last because keys compare as unsigned bytes; as a signed char it would be -1 and
  // come first.
  expectRoundTrip(std::map<ShortBytes, bool>{{ShortBytes("\xff"), true}, {ShortBytes("b"), false},
                                             {ShortBytes("bb"), true}},
                  "a34162f4426262f541fff5");
}

TEST(MapCodec, NestedValuesAreWrittenWholeBetweenKeys) {
  using Inner = std::map<std::string, std::vector<std::int64_t>>;
  std::map<std::string, Inner> m{{"x", {{"p", {1, 2}}}}, {"y", {}}};
  // The value of "x" is complete, a1 6170 9f0102ff, before the key "y" (6179) starts; the empty
  // inner map is just a0.
  expectRoundTrip(m, "a26178a161709f0102ff6179a0");
  EXPECT_EQ(hexChunks(encodeChunks(m)),
            (std::vector<std::string>{"a2", "6178", "a1", "6170", "9f", "01", "02", "ff", "6179",
                                      "a0"}));
}

TEST(MapCodec, HeaderAtTheFormBoundaries) {
  struct Case {
    std::int64_t n;
    const char* header;
  };
  for (const Case& c : {Case{23, "b7"}, Case{24, "b818"}, Case{256, "b90100"}}) {
    std::map<std::int64_t, bool> m;
    for (std::int64_t i = 0; i < c.n; ++i) m[i] = true;
    auto chunks = encodeChunks(m);
    EXPECT_EQ(hex(chunks[0]), c.header);
    // One header chunk plus one chunk for each key and each value: 47 for 23 entries.
    EXPECT_EQ(chunks.size(), static_cast<std::size_t>(2 * c.n + 1));
  }
}

TEST(MapCodec, IndefiniteMapsAreRefused) {
  expectDecodeError<std::map<std::string, bool>>("bf6161f5ff", "Expected definite-sized map");
}

}  // namespace
}  // namespace zarn::codec
