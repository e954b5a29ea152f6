// The direct codec on a small model type (a variant of a record and a map): values, exact failure
// texts and counts under every split of the input; the value rendered as its re-encoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "codec/CborDecode.hpp"
#include "codec/CodecTesting.hpp"
#include "codec/CborItems.hpp"
#include "codec/DirectDesc.hpp"
#include "codec/GenericCodec.hpp"
#include "codec/InstancesBool.hpp"

namespace zarn::codec::testing {

struct DirectEntry {
  std::string name;
  std::vector<std::int64_t> numbers;
  bool flag = false;
};
// ORDER: DirectEntry (tag 6), the map (tag 7).
using DirectAlt = std::variant<DirectEntry, std::map<std::string, std::int64_t>>;

}  // namespace zarn::codec::testing

template <>
struct zarn::codec::Generic<zarn::codec::testing::DirectEntry>
    : zarn::codec::Record<zarn::codec::testing::DirectEntry, &zarn::codec::testing::DirectEntry::name,
                          &zarn::codec::testing::DirectEntry::numbers, &zarn::codec::testing::DirectEntry::flag> {};
template <>
struct zarn::codec::Generic<zarn::codec::testing::DirectAlt> : zarn::codec::Variant<zarn::codec::testing::DirectAlt> {};

namespace zarn::codec::testing {
namespace {

GetT<std::string> directAlt() {
  return GetT<std::string>(fmapGetT(
      [](DirectAlt v) { return hex(direct::encodeBytes(*direct::descOf<DirectAlt>(), &v)); },
      direct::DecodeP<DirectAlt>{direct::descOf<DirectAlt>()}));
}

TEST(Direct, ValuesOfEachConstructor) {
  checkTable(directAlt, {
      yields("c6 83 61 61 9f 01 20 ff f5", "c68361619f0120fff5", 9),
      // A definite list is read too; the encoding writes lists indefinite.
      yields("c6 83 60 82 18 64 39 01 f3 f4 00", "c683609f18643901f3fff4", 10),
      // Integers of every header width, in lists of both forms.
      yields("c6 83 60 9f 00 17 18 18 19 01 00 1a 00 01 00 00 1b 00 00 00 01 00 00 00 00 20 38 ff 3b 7f ff ff ff ff ff ff ff ff f5",
             "c683609f001718181901001a000100001b00000001000000002038ff3b7ffffffffffffffffff5", 39),
      yields("c6 83 60 86 00 17 18 18 19 01 00 1a 00 01 00 00 38 ff f4 01",
             "c683609f001718181901001a0001000038fffff4", 19),
      yields("c7 a2 61 61 01 61 62 3b 7f ff ff ff ff ff ff ff", "c7a261610161623b7fffffffffffffff", 16),
      // A later equal key replaces the earlier entry.
      yields("c7 a3 61 6b 01 61 6a 02 61 6b 03", "c7a2616a02616b03", 11),
      yields("c7 a0 ff", "c7a0", 2),
  });
}

TEST(Direct, RefusedInputsWithTheCodecTexts) {
  checkTable(directAlt, {
      fails("c8 80", constructorTagMessage(8, 2), 1),
      fails("df", kAbsentTagArgumentMessage, 1),
      fails("dc", auxMsg(28), 1),
      fails("a0", majorMsg(6, 5), 1),
      fails("c6 9f", kIndefiniteFieldArrayMessage, 2),
      fails("c6 82 60 80", fieldArraySizeMessage(3, 2), 2),
      fails("c6 83 61 ff 80 f5", invalidUtf8Message(0), 4),
      fails("c6 83 7f", kIndefiniteAsSingleChunkMessage, 3),
      fails("c6 83 7b 80 00 00 00 00 00 00 00", kNegativeLengthMessage, 11),
      fails("c6 83 60 9f 60", intMajorMsg(3), 5),
      fails("c6 83 60 9f 1b 80 00 00 00 00 00 00 00", integerRangeMessage("Int", 0, 0x8000000000000000u), 13),
      fails("c6 83 60 9b 80 00 00 00 00 00 00 00", negativeItemCountMessage(INT64_MIN), 12),
      fails("c6 83 60 80 f6", kInvalidBoolMessage, 5),
      // A refused element after elements that were read.
      fails("c6 83 60 9f 01 02 1f", kIndefiniteIntMessage, 7),
      fails("c6 83 60 9f 01 02 61 61", intMajorMsg(3), 7),
      fails("c6 83 60 83 01 02 1b 80 00 00 00 00 00 00 00", integerRangeMessage("Int", 0, 0x8000000000000000u), 15),
      fails("c6 83 60 83 01 02 1c", auxMsg(28), 7),
      fails("c6 83 60 82 01 02 03", kInvalidBoolMessage, 7),
      fails("c7 bf", kIndefiniteMapMessage, 2),
      fails("c7 a1 01", majorMsg(3, 0), 3),
      needsMore("c6 83 61"),
      needsMore("c6 83 60 9f 01"),
      needsMore("c6 83 60 83 01 02 1a 00 01"),
      needsMore("c6 83 60 9f 01 02 1b 00"),
      needsMore("c7 a2 61 61 01"),
  });
}

// The integers 0 to n - 1 in the hex of their encodings.
std::string intsHex(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i >= 24) out += "18 ";
    out += hex(bytesOf({i}));
    out += ' ';
  }
  return out;
}

// Lists longer than the direct decoder reads in one batch, cut anywhere, and refused elements
// after whole batches.
TEST(Direct, LongListsOfIntegers) {
  const std::string ints = intsHex(200);
  const std::string value = "c683609f" + hex(fromHex(ints)) + "fff4";
  const auto size = static_cast<std::int64_t>(fromHex(ints).size());
  checkTable(directAlt, {
      yields("c6 83 60 9f " + ints + "ff f4", value, size + 6),
      yields("c6 83 60 98 c8 " + ints + "f4", value, size + 6),
      fails("c6 83 60 9f " + ints + "1f", kIndefiniteIntMessage, size + 5),
      fails("c6 83 60 98 c9 " + ints + "60", intMajorMsg(3), size + 6),
      needsMore("c6 83 60 98 c9 " + ints),
  });
}

// Nesting past the limit fails where the item that passes it starts, nothing consumed of it.
TEST(Direct, NestedListsStopAtTheLimit) {
  using Deep = std::vector<std::vector<std::vector<std::int64_t>>>;
  GetT<Deep> p(direct::DecodeP<Deep>{direct::descOf<Deep>()});
  for (int i = 0; i < kMaxNestingDepth - 2; ++i) p = GetT<Deep>(nestedGetT(p));
  auto whole = [&](const char* h) { return feedChunks(p, {fromHex(h)}); };
  EXPECT_TRUE(whole("9f 9f ff ff").ok());
  auto deep = whole("9f 9f 9f 01 ff ff ff");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message, kNestingTooDeepMessage);
  EXPECT_EQ(deep.lastConsumed, 3);
}

}  // namespace
}  // namespace zarn::codec::testing
