// The incremental codecs of the records inside plans: component and package ids, paths, maps
// per system, environment strings, limits and metadata.
// g++ 12 at -O2 reports moves of variants holding containers, made while rebuilding, as
// possibly uninitialised; the values are initialised (the sanitizer build checks it).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "src/Data/VORL/PlanIncremental.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::testing::bytesOf;
using codec::testing::concat;
using codec::testing::forEverySplit;
using codec::testing::hex;
using testing::counting;
using testing::decoderOf;
using testing::digestBytes;
using testing::encoded;
using testing::expectDecodes;
using testing::expectFails;
using testing::kHeader32;
using testing::operator+;

// Builds the expected CBOR text item by hand: one header byte, then the raw characters, so "bin"
// becomes 63 62 69 6e. It holds for at most 23 bytes. At 24 the sum would be 0x78, which CBOR
// reads as "a length byte follows", so tests of longer names check the header bytes by index
// instead.
Bytes text(std::string_view s) {
  std::vector<std::uint8_t> v{static_cast<std::uint8_t>(0x60 + s.size())};
  v.insert(v.end(), s.begin(), s.end());
  return Bytes::adopt(std::move(v));
}

// Shared by the two-field records below. The inputs that expect it carry a real third item, so the
// count in the header is what is refused, not truncated data.
const std::string kSize2Got3 = "Expected array of size 2, got 3";
// Concerns the outer array of a record only; the component list inside a path is itself written as
// an indefinite array.
const std::string kIndefinite = "Expected definite-length array, got indefinite-length instead";

TEST(ComponentIDCodec, WritesPlanThenName) {
  ComponentID c{PlanID{counting()}, "bin"};
  Bytes want = bytesOf({0x82}) + kHeader32 + digestBytes(counting()) + text("bin");
  // 1 array header + 2 digest header + 32 digest + 4 for "bin" = 39.
  EXPECT_EQ(want.size(), 39u);
  EXPECT_EQ(hex(encoded(c)), hex(want));
  // The extra ff lies outside the record and is passed again as the expected leftover: a definite
  // array ends by its count, so a following break byte must not be swallowed.
  expectDecodes(want + bytesOf({0xff}), c, bytesOf({0xff}));
  ComponentID empty{PlanID{counting()}, ""};
  EXPECT_EQ(hex(encoded(empty)), hex(bytesOf({0x82}) + kHeader32 + digestBytes(counting()) + bytesOf({0x60})));
  // A name of 24 bytes takes the two-byte header.
  ComponentID long24{PlanID{}, std::string(24, 'x')};
  Bytes enc = encoded(long24);
  // Index 35 is the first byte after the array header (1), digest header (2) and digest (32), so
  // it is the name's header. 0x78 announces a length byte, and the next one, 0x18, is 24.
  EXPECT_EQ(enc[35], 0x78);
  EXPECT_EQ(enc[36], 0x18);
  expectDecodes(enc, long24);
}

TEST(ComponentIDCodec, RefusesOtherFraming) {
  Bytes body = kHeader32 + digestBytes(counting()) + text("x");
  expectFails<ComponentID>(bytesOf({0x83}) + body + text("y"), kSize2Got3);
  // Well-formed CBOR with the right two fields, closed by its break byte; the framing alone makes
  // it fail.
  expectFails<ComponentID>(bytesOf({0x9f}) + body + bytesOf({0xff}), kIndefinite);
  // c6 is tag 6 (c6 >> 5 is major type 6), while an array header such as 82 has major type 4.
  // These records carry no tag, so one in front is an error rather than skipped.
  expectFails<ComponentID>(bytesOf({0xc6, 0x82}) + body, "Invalid CBOR major type (expected 4, got 6)");
  // A digest that is not 32 bytes long is refused inside the record too.
  expectFails<ComponentID>(bytesOf({0x82, 0x43, 1, 2, 3, 0x61, 0x78}), digestLengthMessage(3));
}

TEST(PackageIDCodec, WritesSystemPlanName) {
  PackageID<SystemName> p{SystemName::Linux_X86_64, PlanID{counting()}, "abc"};
  Bytes want = bytesOf({0x83, 0x02}) + kHeader32 + digestBytes(counting()) + text("abc");
  // One byte more than a component ID with an equally long name would take, for the system code: 1
  // + 1 + 2 + 32 + 4 = 40.
  EXPECT_EQ(want.size(), 40u);
  EXPECT_EQ(hex(encoded(p)), hex(want));
  expectDecodes(want + bytesOf({0x83}), p, bytesOf({0x83}));

  PackageID<MetaSystemName> d{DefaultSystem{}, PlanID{counting()}, ""};
  Bytes wantD = bytesOf({0x83, 0x00}) + kHeader32 + digestBytes(counting()) + bytesOf({0x60});
  EXPECT_EQ(hex(encoded(d)), hex(wantD));
  expectDecodes(wantD, d);
  PackageID<MetaSystemName> o{OtherSystem{SystemName::Linux_ARM64}, PlanID{counting()}, "abc"};
  // OtherSystem adds no byte of its own. The code 03 stands directly in the system field, as it
  // would for a plain SystemName, and 00 is left for the default.
  expectDecodes(bytesOf({0x83, 0x03}) + kHeader32 + digestBytes(counting()) + text("abc"), o);

  // 23 bytes: one-byte header; 24: two bytes.
  std::string n23(23, 'n'), n24(24, 'n');
  // The system code moves the name's header to index 36. 0x77 is 0x60 + 23, the longest length
  // that fits in the header byte itself.
  EXPECT_EQ(encoded(PackageID<SystemName>{SystemName::AnySystem, PlanID{}, n23})[36], 0x77);
  Bytes e24 = encoded(PackageID<SystemName>{SystemName::AnySystem, PlanID{}, n24});
  EXPECT_EQ(e24[36], 0x78);
  EXPECT_EQ(e24[37], 0x18);
}

TEST(PackageIDCodec, RefusesOtherFramingAndSystems) {
  // Plan and name only; each case below puts its own array header and system code in front.
  Bytes rest = kHeader32 + digestBytes(counting()) + text("a");
  expectFails<PackageID<SystemName>>(bytesOf({0x82, 0x02}) + rest, "Expected array of size 3, got 2");
  expectFails<PackageID<SystemName>>(bytesOf({0x9f, 0x02}) + rest + bytesOf({0xff}), kIndefinite);
  expectFails<PackageID<SystemName>>(bytesOf({0xc6, 0x83, 0x02}) + rest,
                                     "Invalid CBOR major type (expected 4, got 6)");
  // DefaultSystem is no SystemName; 4 is neither.
  expectFails<PackageID<SystemName>>(bytesOf({0x83, 0x00}) + rest, systemCodeMessage(0));
  expectFails<PackageID<MetaSystemName>>(bytesOf({0x83, 0x04}) + rest, systemCodeMessage(4));
}

TEST(PathFromCodec, WritesRootThenIndefiniteComponents) {
  ComponentID root{PlanID{counting()}, "bin"};
  // The root's own layout is pinned by the component ID tests, so its encoder's output can serve
  // here and only the framing around it is spelled out.
  Bytes rootBytes = encoded(root);
  PathFrom<ComponentID> p{root, {"sh"}};
  Bytes want = bytesOf({0x82}) + rootBytes + bytesOf({0x9f}) + text("sh") + bytesOf({0xff});
  // 1 + 39 for the root + 1 for the opening 9f + 3 for "sh" + 1 for the break = 45.
  EXPECT_EQ(want.size(), 45u);
  EXPECT_EQ(hex(encoded(p)), hex(want));
  expectDecodes(want, p);
  PathFrom<ComponentID> none{root, {}};
  // An empty list still takes the indefinite form 9f ff, not the definite empty array 80.
  EXPECT_EQ(hex(encoded(none)), hex(bytesOf({0x82}) + rootBytes + bytesOf({0x9f, 0xff})));
  PathFrom<ComponentID> two{root, {"bin", "sh"}};
  EXPECT_EQ(hex(encoded(two)),
            hex(bytesOf({0x82}) + rootBytes + bytesOf({0x9f}) + text("bin") + text("sh") + bytesOf({0xff})));
  // Components given as a definite array are read too, and written back indefinite.
  PathFrom<ComponentID> ab{root, {"a", "b"}};
  // Input and output bytes differ for this value: encoding it would give 9f ... ff, so comparing a
  // re-encoding with this input would fail.
  expectDecodes(bytesOf({0x82}) + rootBytes + bytesOf({0x82}) + text("a") + text("b"), ab);
}

TEST(PathFromCodec, RefusesOtherFraming) {
  Bytes rootBytes = encoded(ComponentID{PlanID{counting()}, "bin"});
  expectFails<PathFrom<ComponentID>>(bytesOf({0x83}) + rootBytes + bytesOf({0x9f, 0xff, 0x00}), kSize2Got3);
  // The first ff closes the component list and the second closes the outer array.
  expectFails<PathFrom<ComponentID>>(bytesOf({0x9f}) + rootBytes + bytesOf({0x9f, 0xff, 0xff}), kIndefinite);
  expectFails<PathFrom<ComponentID>>(bytesOf({0xc6, 0x82}) + rootBytes + bytesOf({0x9f, 0xff}),
                                     "Invalid CBOR major type (expected 4, got 6)");
}

using IntMap = DefaultMap<SystemName, std::int64_t>;

TEST(DefaultMapCodec, WritesDefaultThenOverridesInKeyOrder) {
  struct Case {
    IntMap m;
    Bytes want;
  };
  // Each value equals its key's code, so the expected pairs 01 01, 02 02, 03 03 show both the
  // order and that values stay with their keys.
  IntMap all;
  all.defaultMapVal = 0;
  // Inserted out of order; written 01, 02, 03.
  all.defaultMapMap.emplace(SystemName::Linux_ARM64, 3);
  all.defaultMapMap.emplace(SystemName::AnySystem, 1);
  all.defaultMapMap.emplace(SystemName::Linux_X86_64, 2);
  // The default is written even when it is 0, and an empty override map is a0. An override equal
  // to the default is kept: -1 with AnySystem -1 gives 82 20 a1 01 20, where 20 is CBOR for -1.
  // 4096 needs the three-byte form 19 10 00.
  const Case cases[] = {
      {{0, {}}, bytesOf({0x82, 0x00, 0xa0})},
      {{5, {}}, bytesOf({0x82, 0x05, 0xa0})},
      {{0, {{SystemName::Linux_ARM64, 4096}}}, bytesOf({0x82, 0x00, 0xa1, 0x03, 0x19, 0x10, 0x00})},
      {all, bytesOf({0x82, 0x00, 0xa3, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03})},
      {{-1, {{SystemName::AnySystem, -1}}}, bytesOf({0x82, 0x20, 0xa1, 0x01, 0x20})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encoded(c.m)), hex(c.want));
    expectDecodes(c.want, c.m);
  }
  PerSystem<EnvString> env{{false, "x"}, {{SystemName::Linux_X86_64, {true, "y"}}}};
  // Default and override are each a whole EnvString record, so an inner 82 appears in both places:
  // 82 f4 "x" as the default, and 82 f5 "y" under key 02.
  Bytes envWant = bytesOf({0x82, 0x82, 0xf4}) + text("x") + bytesOf({0xa1, 0x02, 0x82, 0xf5}) + text("y");
  EXPECT_EQ(hex(encoded(env)), hex(envWant));
  expectDecodes(envWant, env);
}

TEST(DefaultMapCodec, RefusesOtherFramingAndKeys) {
  expectFails<IntMap>(bytesOf({0x83, 0x00, 0xa0, 0x00}), kSize2Got3);
  expectFails<IntMap>(bytesOf({0x9f, 0x00, 0xa0, 0xff}), kIndefinite);
  // Code 0 means the default only in MetaSystemName. Here the default has its own field, so 0 is
  // no valid override key.
  expectFails<IntMap>(bytesOf({0x82, 0x00, 0xa1, 0x00, 0x05}), systemCodeMessage(0));
  expectFails<IntMap>(bytesOf({0x82, 0x00, 0xa1, 0x05, 0x05}), systemCodeMessage(5));
}

TEST(EnvStringCodec, WritesFlagThenText) {
  struct Case {
    EnvString e;
    Bytes want;
  };
  // Flag and text are independent: an empty text keeps its 60 header under either flag. The
  // 23-byte text is the longest that text() can frame.
  const Case cases[] = {
      {{true, "abc"}, bytesOf({0x82, 0xf5, 0x63, 0x61, 0x62, 0x63})},
      {{false, ""}, bytesOf({0x82, 0xf4, 0x60})},
      {{true, ""}, bytesOf({0x82, 0xf5, 0x60})},
      {{false, std::string(23, 'a')}, bytesOf({0x82, 0xf4}) + text(std::string(23, 'a'))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encoded(c.e)), hex(c.want));
    expectDecodes(c.want, c.e);
  }
  // Compares only the first four bytes (eight hex digits): array header, false, then the two-byte
  // text header 78 18 for length 24.
  EXPECT_EQ(hex(encoded(EnvString{false, std::string(24, 'a')})).substr(0, 8), "82f47818");
  expectFails<EnvString>(bytesOf({0x83, 0xf5, 0x60, 0x60}), kSize2Got3);
  // The integer 1 is not taken for true; the flag must be f4 or f5.
  expectFails<EnvString>(bytesOf({0x82, 0x01, 0x60}), "Invalid boolean encoding");
}

TEST(CommandLimitsCodec, WritesMemoryThenExtraPaths) {
  CommandLimits l{{4096, {{SystemName::Linux_ARM64, 8192}}}, {"/opt"}};
  // Reads as 82, then the memory map 82 19 10 00 a1 03 19 20 00 (4096, with 8192 for code 03),
  // then 9f, the path and ff.
  Bytes want = bytesOf({0x82, 0x82, 0x19, 0x10, 0x00, 0xa1, 0x03, 0x19, 0x20, 0x00, 0x9f}) +
               text("/opt") + bytesOf({0xff});
  EXPECT_EQ(hex(encoded(l)), hex(want));
  expectDecodes(want, l);
  CommandLimits none{{0, {}}, {}};
  // The two literals join into 828200a09fff: a map with default 0 and no overrides, then an empty
  // path list.
  EXPECT_EQ(hex(encoded(none)), "82820"
                                "0a09fff");
}

TEST(PlanMetaCodec, TagsEachAlternative) {
  struct Case {
    PlanMeta m;
    Bytes want;
  };
  // The leading byte is c0 + 6 + alternative index, from c6 for MetaDict to cd for MetaByteString.
  // MetaPlan and MetaRef have the same payload layout, so only cb or cc tells them apart. Nested
  // values carry their own tags, as c9 01 does inside the dictionary.
  const Case cases[] = {
      {MetaDict{}, bytesOf({0xc6, 0xa0})},
      {MetaList{}, bytesOf({0xc7, 0x9f, 0xff})},
      {MetaString{"a"}, bytesOf({0xc8, 0x61, 0x61})},
      {MetaNumber{-2}, bytesOf({0xc9, 0x21})},
      {MetaBool{true}, bytesOf({0xca, 0xf5})},
      {MetaPlan{PlanID{counting()}}, bytesOf({0xcb}) + kHeader32 + digestBytes(counting())},
      {MetaRef{MetaID{counting()}}, bytesOf({0xcc}) + kHeader32 + digestBytes(counting())},
      {MetaByteString{Bytes::copy("\x01\x02", 2)}, bytesOf({0xcd, 0x42, 0x01, 0x02})},
      {MetaDict{{{"k", MetaNumber{1}}}}, bytesOf({0xc6, 0xa1, 0x61, 0x6b, 0xc9, 0x01})},
      {MetaList{{MetaBool{false}, MetaString{""}}}, bytesOf({0xc7, 0x9f, 0xca, 0xf4, 0xc8, 0x60, 0xff})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encoded(c.m)), hex(c.want));
    expectDecodes(c.want, c.m);
  }
}

TEST(PlanMetaCodec, NestedValuesRoundTrip) {
  PlanMeta deep = MetaString{"leaf"};
  // Wraps the leaf 20 times, in a dictionary for even i and a list for odd i, so the outermost
  // value is a list. Each right-hand side copies the current value before the assignment replaces
  // it.
  for (int i = 0; i < 20; ++i) {
    if (i % 2)
      deep = MetaList{{deep, MetaNumber{i}}};
    else
      deep = MetaDict{{{std::string("k").append(std::to_string(i)), deep}, {"z", MetaBool{true}}}};
  }
  Bytes enc = encoded(deep);
  auto out = codec::testing::feedChunks(decoderOf<PlanMeta>(), {enc});
  // Must stop the test on failure, since the next line dereferences the decoded value.
  ASSERT_TRUE(out.ok()) << out.message;
  EXPECT_EQ(*out.value, deep);
  // Every split of a smaller nested value.
  PlanMeta small = MetaDict{{{"a", MetaList{{MetaRef{MetaID{counting()}}, MetaDict{}}}}}};
  expectDecodes(encoded(small), small);
}

TEST(PlanMetaCodec, RefusesUnknownTagsAndBadFields) {
  // c5 and ce are the tags just below and just above the accepted range c6 to cd; 00 has no tag at
  // all. Only failure is required here, whatever the message, wherever the input is split.
  for (const Bytes& b : {bytesOf({0xc5, 0x00}), bytesOf({0xce, 0x00}), bytesOf({0x00})}) {
    forEverySplit(decoderOf<PlanMeta>(), b, [](const auto& out, const std::string& split) {
      EXPECT_FALSE(out.ok()) << split;
    });
  }
  // With a valid tag, the error comes from the field's own decoder and its message is unchanged by
  // the tag around it.
  expectFails<PlanMeta>(bytesOf({0xca, 0x01}), "Invalid boolean encoding");
  expectFails<PlanMeta>(bytesOf({0xcb, 0x41, 0x00}), digestLengthMessage(1));
}

}  // namespace
}  // namespace zarn::vorl
