// Byte forms of progress reports, daemon messages and the install request, decoded under every
// split of their input.
#include "src/Data/VORL/PacketCodec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/GenericCodec.hpp"
#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::testing::bytesOf;
using codec::testing::concat;
using codec::testing::forEverySplit;
using codec::testing::hex;
using testing::digestBytes;

// Fills the digest with 32 consecutive values, wrapping past 255: digestOf(5) is 05, 06, up to 24
// in hex. No two bytes of one digest are equal, so a shifted, swapped or dropped byte changes the
// comparison.
Sha2_256 digestOf(std::uint8_t start) {
  Sha2_256 d;
  for (std::size_t i = 0; i < 32; ++i) d.bytes[i] = static_cast<std::uint8_t>(start + i);
  return d;
}
// Text without a CBOR header. The cases that use it spell the header out themselves, so a wrong
// length byte can't hide.
Bytes rawBytes(const std::string& s) { return Bytes::copy(s); }

// Joins the chunks before printing, so where the encoder cuts its output doesn't matter here, only
// the bytes.
std::string encodingOf(const ServerPacket& m) { return hex(encodeServerPacket(m).concat()); }

// Empty `bytes` means that no byte form is pinned for the message; it is then checked by its round
// trip alone.
struct PacketCase {
  const char* name;
  ServerPacket message;
  Bytes bytes;
};

// The first byte is a CBOR tag that picks the message: c6 AskPlan, c7 AskSource, c8 SendProgress,
// c9 CompletedInstall. Inner choices count from 6 again, so an absent optional is c6 80 (tag 6,
// empty array) and a present one is c7 followed by the value. "boom" therefore reads c9, c7, 64
// (text of length 4), then 62 6f 6f 6d.
std::vector<PacketCase> packetCases() {
  Sha2_256 d = digestOf(0);
  Sha2_256 zero{};
  // In the byte forms below this package is 83 (array of three), 02 for the system, 58 20 with the
  // 32 digest bytes, and 63 with "foo".
  PackageID<SystemName> foo{SystemName::Linux_X86_64, PlanID{d}, "foo"};
  // The smallest main report, c7 83 c6 80 c6 80 60: tag 7, an array of three, two absent numbers
  // and an empty text.
  Progress none = mkMainProgress(std::nullopt, std::nullopt, "");
  return {
      {"AskPlan zero digest", {AskPlan{PlanID{zero}}}, concat({bytesOf({0xc6, 0x58, 0x20}), digestBytes(zero)})},
      {"AskSource", {AskSource{SourceID{d}}}, concat({bytesOf({0xc7, 0x58, 0x20}), digestBytes(d)})},
      {"CompletedInstall absent", {CompletedInstall{std::nullopt}}, bytesOf({0xc9, 0xc6, 0x80})},
      {"CompletedInstall empty", {CompletedInstall{std::string()}}, bytesOf({0xc9, 0xc7, 0x60})},
      {"CompletedInstall boom", {CompletedInstall{std::string("boom")}},
       bytesOf({0xc9, 0xc7, 0x64, 0x62, 0x6f, 0x6f, 0x6d})},
      {"CompletedInstall 23 bytes", {CompletedInstall{std::string(23, 'a')}},
       concat({bytesOf({0xc9, 0xc7, 0x77}), rawBytes(std::string(23, 'a'))})},
      {"CompletedInstall 30 bytes", {CompletedInstall{std::string(30, 'b')}},
       concat({bytesOf({0xc9, 0xc7, 0x78, 0x1e}), rawBytes(std::string(30, 'b'))})},
      {"SendProgress empty main", {SendProgress{none}}, bytesOf({0xc8, 0xc7, 0x83, 0xc6, 0x80, 0xc6, 0x80, 0x60})},
      {"SendProgress half initializing",
       {SendProgress{mkMainProgress(0.5, std::nullopt, "initializing")}},
       concat({bytesOf({0xc8, 0xc7, 0x83, 0xc7, 0xfb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0, 0xc6, 0x80, 0x6c}),
               rawBytes("initializing")})},
      {"SendProgress no deps", {SendProgress{mkBuildingDeps({})}}, bytesOf({0xc8, 0xc6, 0x9f, 0xff})},
      {"SendProgress one dep",
       {SendProgress{mkBuildingDeps({{foo, none}})}},
       concat({bytesOf({0xc8, 0xc6, 0x9f, 0x82, 0x83, 0x02, 0x58, 0x20}), digestBytes(d),
               bytesOf({0x63, 0x66, 0x6f, 0x6f, 0xc7, 0x83, 0xc6, 0x80, 0xc6, 0x80, 0x60, 0xff})})},
      {"SendProgress nested deps",
       {SendProgress{mkBuildingDeps({{foo, mkBuildingDeps({{foo, mkMainProgress(1.0, 0.25, "running")}})}})}},
       Bytes()},
  };
}

// Compares by encoding, so this is only as strict as the encoder. The pinned byte forms in
// packetCases are what hold the encoder itself to account.
bool samePacket(const ServerPacket& a, const ServerPacket& b) {
  return encodeServerPacket(a).concat() == encodeServerPacket(b).concat();
}

TEST(ServerPacketCodec, EncodesEveryMessageByteForByteAndDecodesItUnderEverySplit) {
  for (const auto& c : packetCases()) {
    Bytes encoded = encodeServerPacket(c.message).concat();
    // The nested case leaves `bytes` empty; comparing it would fail against an empty string.
    if (!c.bytes.empty()) {
      EXPECT_EQ(hex(encoded), hex(c.bytes)) << c.name;
    }
    // The message followed by the first bytes of the next one: those come back as the rest.
    Bytes input = concat({encoded, bytesOf({0xc9, 0xc6})});
    // The two extra bytes are an unfinished message of their own. A decoder that read past its end
    // would ask for more input or swallow them, whichever way the input is split.
    forEverySplit(decodeServerPacket(), input, [&](const auto& out, const std::string& split) {
      // ASSERT leaves only this lambda call, and it has to come first: the next line dereferences
      // a value that is there only on success.
      ASSERT_TRUE(out.ok()) << c.name << " " << split << ": " << out.message;
      EXPECT_TRUE(samePacket(*out.value, c.message)) << c.name << " " << split;
      EXPECT_EQ(hex(out.leftover), "c9c6") << c.name << " " << split;
    });
  }
}

TEST(ServerPacketCodec, EncodingIsTheSameOnEveryCall) {
  // Each side encodes the message afresh, so state left behind by a first call would show as a
  // difference.
  for (const auto& c : packetCases()) EXPECT_EQ(encodingOf(c.message), encodingOf(c.message)) << c.name;
}

TEST(ServerPacketCodec, AcceptsLongerTagFormsAndDigestsOfEveryLength) {
  Sha2_256 d = digestOf(5);
  // d8 06 is tag 6 with its number in a byte of its own, the same tag as the short form c6. The
  // encoder writes the short form, so this input has to be built by hand.
  Bytes longTag = concat({bytesOf({0xd8, 0x06, 0x58, 0x20}), digestBytes(d)});
  forEverySplit(decodeServerPacket(), longTag, [&](const auto& out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << split << ": " << out.message;
    EXPECT_TRUE(samePacket(*out.value, ServerPacket{AskPlan{PlanID{d}}}));
  });
}

TEST(ServerPacketCodec, MalformedMessagesFailWithTheDecodersMessage) {
  struct Case {
    Bytes input;
    // Null asks only for a failure and leaves its text unchecked.
    const char* message;
  };
  // The top three bits of a CBOR header are the major type and the low five its argument. 0x80 is
  // 100 00000, major type 4 where a tag (6) is expected; 0xdc is 110 11100, a tag with the
  // reserved argument 28; 0xdf carries 31, the indefinite-length mark, which a tag can't have.
  const Case cases[] = {
      {bytesOf({0x80}), "Invalid CBOR major type (expected 6, got 4)"},
      {bytesOf({0xc6, 0x61, 0x61}), "Invalid CBOR major type (expected 2, got 3)"},
      {bytesOf({0xc6, 0x5f, 0xff}), "Cannot parse indefinite-length CBOR bytestring as a single chunk"},
      {bytesOf({0xdf}), "Invalid absent auxiliary value for 'tag' major mode"},
      {bytesOf({0xdc}), "Invalid auxiliary value for CBOR header (must be <28 or ==31, got 28)"},
      {bytesOf({0xc9, 0x60}), "Invalid CBOR major type (expected 6, got 3)"},
      {bytesOf({0xc9, 0xc6, 0x81, 0x00}), "Expected array of size 0, got 1"},
      {bytesOf({0xc9, 0xc6, 0x9f, 0xff}), "Expected definite-length array, got indefinite-length instead"},
      {bytesOf({0xc9, 0xc6, 0x60}), "Invalid CBOR major type (expected 4, got 3)"},
      {bytesOf({0xc9, 0xc7, 0x40}), "Invalid CBOR major type (expected 3, got 2)"},
      {bytesOf({0xc9, 0xc7, 0x7f, 0x61, 0xff}), "Cannot parse indefinite-length CBOR bytestring as a single chunk"},
      {bytesOf({0xc8, 0xc7, 0x82, 0xc6, 0x80, 0xc6, 0x80}), "Expected array of size 3, got 2"},
      {bytesOf({0xc8, 0xc7, 0x9f}), "Expected definite-length array, got indefinite-length instead"},
      {bytesOf({0xc8, 0xc7, 0x83, 0xc7, 0xfa, 0, 0, 0, 0}), "Invalid CBOR header for double-precision floating point"},
      {bytesOf({0xc8, 0x60}), "Invalid CBOR major type (expected 6, got 3)"},
      {bytesOf({0xc9, 0xc7, 0x61, 0xff}), nullptr},  // not UTF-8
  };
  for (const auto& c : cases) {
    // The message must be the same for each split, so an error may not depend on how the bytes
    // happened to arrive.
    forEverySplit(decodeServerPacket(), c.input, [&](const auto& out, const std::string& split) {
      EXPECT_FALSE(out.ok()) << hex(c.input) << " " << split;
      if (c.message) {
        EXPECT_EQ(out.message, c.message) << hex(c.input) << " " << split;
      }
    });
  }
}

// Constructor tags start at 6, so a choice of four takes 6 to 9 and a choice of two takes 6 and 7.
// The cases try the numbers just outside: 5 and 10 for the message, 8 for the optional text and 5
// for the report.
TEST(ServerPacketCodec, TagsThatNameNoConstructorAreRefused) {
  // A well-formed payload, so that the tag before it is the only reason to fail.
  Bytes digest = concat({bytesOf({0x58, 0x20}), digestBytes(digestOf(0))});
  struct Case {
    Bytes input;
    std::string message;
  };
  const Case cases[] = {
      {concat({bytesOf({0xc5}), digest}), codec::constructorTagMessage(5, 4)},
      {bytesOf({0xca, 0xc6, 0x80}), codec::constructorTagMessage(10, 4)},
      {bytesOf({0xc9, 0xc8, 0x60}), codec::constructorTagMessage(8, 2)},
      {bytesOf({0xc8, 0xc5, 0x9f, 0xff}), codec::constructorTagMessage(5, 2)},
  };
  for (const auto& c : cases) {
    forEverySplit(decodeServerPacket(), c.input, [&](const auto& out, const std::string& split) {
      EXPECT_FALSE(out.ok()) << hex(c.input) << " " << split;
      EXPECT_EQ(out.message, c.message) << hex(c.input) << " " << split;
    });
  }
}

TEST(ProgressCodec, DefiniteAndIndefiniteListsDecodeAlike) {
  Sha2_256 d = digestOf(1);
  PackageID<SystemName> foo{SystemName::Linux_ARM64, PlanID{d}, "foo"};
  Progress one = mkBuildingDeps({{foo, mkMainProgress(std::nullopt, std::nullopt, "")}});
  // One list entry: 82 opens the pair, 83 the package with 03 for the ARM system, and c7 starts
  // its empty main report.
  Bytes element = concat({bytesOf({0x82, 0x83, 0x03, 0x58, 0x20}), digestBytes(d),
                          bytesOf({0x63, 0x66, 0x6f, 0x6f, 0xc7, 0x83, 0xc6, 0x80, 0xc6, 0x80, 0x60})});
  struct Case {
    Bytes input;
    Progress value;
  };
  // 81 announces one element up front, while 9f opens a list that runs until ff. The encoder
  // writes the second form, so the first is reached only through input like this.
  const Case cases[] = {
      {concat({bytesOf({0xc6, 0x81}), element}), one},
      {concat({bytesOf({0xc6, 0x9f}), element, bytesOf({0xff})}), one},
  };
  for (const auto& c : cases) {
    forEverySplit(decodeProgress(), c.input, [&](const auto& out, const std::string& split) {
      ASSERT_TRUE(out.ok()) << hex(c.input) << " " << split << ": " << out.message;
      EXPECT_EQ(*out.value, c.value) << split;
    });
  }
}

TEST(ProgressCodec, TextHeadersGrowWithTheTextAndRoundTrip) {
  // The lengths sit on both sides of the points where a CBOR text header grows: after 23 and after
  // 255.
  for (std::size_t n : {23u, 24u, 255u, 256u}) {
    Progress p = mkMainProgress(std::nullopt, std::nullopt, std::string(n, 'x'));
    Bytes e = encodeProgress(p).concat();
    std::string h = hex(e);
    // Up to 23 the length is part of the header byte (0x60 + 23 = 0x77). From 24 it takes one byte
    // after 78, so 255 gives 78ff, and 256 needs two bytes after 79, giving 790100.
    std::string header = n < 24 ? "77" : n < 256 ? "78" + hex(bytesOf({static_cast<int>(n)})) : "790100";
    // The 12 hex digits are the six bytes before the text: tag 7, the array of three and two
    // absent numbers.
    EXPECT_EQ(h.substr(0, 12 + header.size()), "c783c680c680" + header) << n;
    auto out = codec::testing::feedChunks(decodeProgress(), {e});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out.value, p);
  }
}

// The request has no constructor tag in front: it starts straight at 83, the package's array of
// three.
TEST(InstallRequest, IsTheBarePackageIdentifier) {
  Sha2_256 d = digestOf(7);
  PackageID<SystemName> foo{SystemName::Linux_X86_64, PlanID{d}, "foo"};
  Bytes expected = concat({bytesOf({0x83, 0x02, 0x58, 0x20}), digestBytes(d), bytesOf({0x63, 0x66, 0x6f, 0x6f})});
  EXPECT_EQ(hex(encodeRequest(foo).concat()), hex(expected));
  // The trailing 01 stands for whatever follows the request on the connection; it must come back
  // untouched.
  forEverySplit(decodeRequest(), concat({expected, bytesOf({0x01})}), [&](const auto& out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << split << ": " << out.message;
    EXPECT_EQ(*out.value, foo);
    EXPECT_EQ(hex(out.leftover), "01");
  });
}

}  // namespace
}  // namespace zarn::vorl
