// The incremental codecs of the leaves of plans: digests, system names and dependency types.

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

// The 32 digest bytes must follow a CBOR byte-string header directly, and the wrappers PlanID,
// SourceID and MetaID must add nothing of their own, so one expected value serves all four types.
TEST(DigestCodec, WritesA32ByteStringAndReadsItBack) {
  for (const Sha2_256& d : {Sha2_256{}, counting(), sha256Of("abc")}) {
    Bytes want = kHeader32 + digestBytes(d);
    EXPECT_EQ(hex(encoded(d)), hex(want));
    EXPECT_EQ(hex(encoded(PlanID{d})), hex(want));
    EXPECT_EQ(hex(encoded(SourceID{d})), hex(want));
    EXPECT_EQ(hex(encoded(MetaID{d})), hex(want));
    expectDecodes(want, d);
    // The last argument is the input left over: the decoder has to stop after the digest and hand
    // back the bytes 01 02 unread.
    expectDecodes(want + bytesOf({0x01, 0x02}), PlanID{d}, bytesOf({0x01, 0x02}));
    expectDecodes(want, SourceID{d});
    expectDecodes(want, MetaID{d});
  }
  // A longer length header is accepted.
  expectDecodes(bytesOf({0x59, 0x00, 0x20}) + digestBytes(counting()), PlanID{counting()});
}

TEST(DigestCodec, RefusesEveryOtherLengthAndForm) {
  const std::string badType2_6 = "Invalid CBOR major type (expected 2, got 6)";
  struct Case {
    Bytes input;
    std::string message;
  };
  // The first three inputs are proper byte strings of 0, 3 and 33 bytes, so they fail on length.
  // The others fail on form before a length matters: 0x5f opens an indefinite-length string, and
  // the remaining first bytes carry another major type in their top three bits (0xc6 is 6, 0x81 is
  // 4, 0x78 is 3).
  const Case cases[] = {
      {bytesOf({0x40}), digestLengthMessage(0)},
      {bytesOf({0x43, 1, 2, 3}), digestLengthMessage(3)},
      {bytesOf({0x58, 0x21}) + digestBytes(counting()) + bytesOf({0}), digestLengthMessage(33)},
      {bytesOf({0x5f, 0x40, 0xff}), "Cannot parse indefinite-length CBOR bytestring as a single chunk"},
      {bytesOf({0xc6}) + kHeader32 + digestBytes(counting()), badType2_6},
      {bytesOf({0x81}) + kHeader32 + digestBytes(counting()),
       "Invalid CBOR major type (expected 2, got 4)"},
      {bytesOf({0x78, 0x20}) + digestBytes(counting()), "Invalid CBOR major type (expected 2, got 3)"},
  };
  for (const auto& c : cases) {
    expectFails<PlanID>(c.input, c.message);
    expectFails<MetaID>(c.input, c.message);
  }
  // Pins the literal wording. The cases above compare against digestLengthMessage itself and would
  // follow a change of its text.
  EXPECT_EQ(digestLengthMessage(20), "Invalid SHA-256 digest length (expected 32, got 20)");
}

TEST(SystemNameCodec, CodesByTable) {
  struct Case {
    SystemName s;
    std::uint8_t code;
  };
  for (const Case& c : {Case{SystemName::AnySystem, 1}, Case{SystemName::Linux_X86_64, 2},
                        Case{SystemName::Linux_ARM64, 3}}) {
    // Codes below 24 fit into the CBOR header byte, so the whole encoding is the code itself, one
    // byte.
    EXPECT_EQ(hex(encoded(c.s)), hex(bytesOf({c.code})));
    expectDecodes(bytesOf({c.code}), c.s);
    // A named system has the same encoding under both types. MetaSystemName only adds code 0 for
    // DefaultSystem, which SystemName refuses.
    MetaSystemName m = OtherSystem{c.s};
    EXPECT_EQ(hex(encoded(m)), hex(bytesOf({c.code})));
    expectDecodes(bytesOf({c.code}), m);
  }
  EXPECT_EQ(hex(encoded(MetaSystemName{DefaultSystem{}})), "00");
  expectDecodes(bytesOf({0x00}), MetaSystemName{DefaultSystem{}});
  // Longer argument forms are read by value.
  expectDecodes(bytesOf({0x18, 0x03}), SystemName::Linux_ARM64);
  // 0x1a announces a four-byte argument, here 00 00 00 02, which is 2. The 0xf5 behind it belongs
  // to the next item and must stay unread.
  expectDecodes(bytesOf({0x1a, 0, 0, 0, 0x02, 0xf5}), SystemName::Linux_X86_64, bytesOf({0xf5}));
}

TEST(SystemNameCodec, RefusesCodesThatNameNoSystem) {
  expectFails<SystemName>(bytesOf({0x00}), systemCodeMessage(0));
  expectFails<SystemName>(bytesOf({0x04}), systemCodeMessage(4));
  expectFails<SystemName>(bytesOf({0x18, 0xff}), systemCodeMessage(255));
  expectFails<MetaSystemName>(bytesOf({0x04}), systemCodeMessage(4));
  EXPECT_EQ(systemCodeMessage(7), "Invalid system name code 7");
  // Above 255 no low byte is taken: 258 is not Linux_X86_64.
  for (const Bytes& b : {bytesOf({0x19, 0x01, 0x02}), bytesOf({0x1b, 0, 0, 0, 1, 0, 0, 0, 2})}) {
    // Both arguments end in the byte 02: 0x0102 is 258 and 0x100000002 is 4294967298. A decoder
    // that narrowed to eight bits before its range check would return Linux_X86_64 for either.
    forEverySplit(decoderOf<SystemName>(), b, [](const auto& out, const std::string& split) {
      EXPECT_FALSE(out.ok()) << split;
    });
    forEverySplit(decoderOf<MetaSystemName>(), b, [](const auto& out, const std::string& split) {
      EXPECT_FALSE(out.ok()) << split;
    });
  }
  // Other item kinds fail in the byte reader.
  for (const Bytes& b : {bytesOf({0x61, 0x61}), bytesOf({0x20}), bytesOf({0xc6, 0x01})}) {
    forEverySplit(decoderOf<SystemName>(), b, [](const auto& out, const std::string& split) {
      EXPECT_FALSE(out.ok()) << split;
      // The inputs have major types 3, 1 and 6, so the full messages differ and only their common
      // words are compared.
      EXPECT_NE(out.message.find("major type"), std::string::npos) << split << ": " << out.message;
    });
  }
  // 0x1f is major type 0 with the indefinite-length marker, which has no meaning for an integer.
  // The major type is right, so this gets another message than the inputs above.
  expectFails<SystemName>(bytesOf({0x1f}), "Invalid indeterminate Word8 value");
}

TEST(DepTypeCodec, IsABoolean) {
  EXPECT_EQ(hex(encoded(DepType::TargetDep)), "f5");
  EXPECT_EQ(hex(encoded(DepType::BuildDep)), "f4");
  // The trailing 0x00 is not part of the boolean and comes back as the rest.
  expectDecodes(bytesOf({0xf5, 0x00}), DepType::TargetDep, bytesOf({0x00}));
  expectDecodes(bytesOf({0xf4}), DepType::BuildDep);
  // 0xf6 is CBOR null and 0x00 the integer zero. Neither may pass for false, which would silently
  // give BuildDep.
  expectFails<DepType>(bytesOf({0xf6}), "Invalid boolean encoding");
  expectFails<DepType>(bytesOf({0x00}), "Invalid boolean encoding");
}

}  // namespace
}  // namespace zarn::vorl
