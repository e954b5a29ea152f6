/*
 * Exercises the base64url conversion, the digest reader and writer, and the typed identifiers
 * built on them. Two helpers make digests with predictable bytes, which are encoded to known texts
 * and decoded back. Other cases feed the lenient decoder short, overlong, padded and malformed
 * texts to show what still yields a digest. The last tests check that identifiers order by
 * unsigned bytes and display as bare text.
 */
#include "src/Data/VORL/HashUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zarn::vorl {
namespace {

Sha2_256 filled(std::uint8_t b) {
  Sha2_256 d;
  d.bytes.fill(b);
  return d;
}

// Every byte differs from the others, so a shifted or swapped position changes the digest.
Sha2_256 counting() {
  Sha2_256 d;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(i);
  return d;
}

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Text, KnownDigests) {
  struct Case {
    Sha2_256 digest;
    const char* text;
  };
  // 43 characters carry 258 bits for a 256-bit digest, so the last character ends in two zero
  // bits. That is why all 0xff bytes end in "8" (value 60) and not in "_" (63).
  const Case cases[] = {
      {filled(0), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {filled(0xff), "__________________________________________8"},
      {counting(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
      {sha256Of(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
      {sha256Of("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
  };
  for (const auto& c : cases) {
    std::string text = encodeBase64Text(c.digest);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(sha256FromBase64Text(text), c.digest) << text;
    // One padding character, or a line end after the text, still gives the digest.
    EXPECT_EQ(sha256FromBase64Text(text + "="), c.digest) << text;
    // The line end becomes the 44th character, so no padding is added and 33 bytes come out. Its
    // value 255 only touches the low eight bits of the last group, which form the 33rd byte, and
    // the reader ignores that one.
    EXPECT_EQ(sha256FromBase64Text(text + "\n"), c.digest) << text;
    EXPECT_EQ(sha256FromBase64Text(text + "\r"), c.digest) << text;
  }
}

TEST(Base64Text, ShortLengthsAndPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The bytes 0xfb 0xff split into 62, 63 and 60, which reaches both characters specific to the
  // URL alphabet.
  const Case cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    auto b = bytesOf(c.bytes);
    EXPECT_EQ(encodeBase64Url(b), c.text);
    EXPECT_EQ(decodeBase64Lenient(c.text), b) << c.text;
  }
  EXPECT_EQ(decodeBase64Lenient("Zg=="), bytesOf("f"));
  EXPECT_EQ(decodeBase64Lenient("Zm8="), bytesOf("fo"));
}

TEST(Base64Text, TooFewBytesGiveNoDigest) {
  std::string text = encodeBase64Text(counting());
  // 42 characters is the closest miss: ten full groups give 30 bytes and the padded last group one
  // more, 31 in all.
  for (std::size_t n : {0u, 1u, 2u, 40u, 41u, 42u})
    EXPECT_EQ(sha256FromBase64Text(text.substr(0, n)), std::nullopt) << n;
}

TEST(Base64Text, LongerTextsGiveTheFirst32Bytes) {
  std::vector<std::uint8_t> bytes(40);
  // The values run from 200 to 239, so none wraps around in a byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(200 + i);
  std::string text = encodeBase64Url(bytes);  // 54 characters
  auto d = sha256FromBase64Text(text);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::equal(d->bytes.begin(), d->bytes.end(), bytes.begin()));
  // 44 characters: 33 bytes.
  EXPECT_EQ(sha256FromBase64Text(encodeBase64Text(counting()) + "A"), counting());
}

TEST(Base64Text, CharactersOutsideTheAlphabetAreNotRejected) {
  std::string text = encodeBase64Text(counting());
  // The replaced character sits in the second group. Its value 255 sets bits there, so the length
  // stays enough for a digest but the bytes differ.
  text[5] = '*';
  auto d = sha256FromBase64Text(text);
  ASSERT_TRUE(d);
  EXPECT_NE(*d, counting());
}

TEST(Base64Text, RunGetUsesTheGivenReader) {
  auto firstTwo = [](std::span<const std::uint8_t> b) -> std::optional<std::string> {
    if (b.size() < 2) return std::nullopt;
    return std::string(b.begin(), b.begin() + 2);
  };
  EXPECT_EQ(runGetBase64Text(firstTwo, "Zm9v"), "fo");
  // "Zg" decodes to a single byte, and the reader's own refusal is passed through as the result.
  EXPECT_EQ(runGetBase64Text(firstTwo, "Zg"), std::nullopt);
}

TEST(DigestReader, ReadsThe32LeadingBytes) {
  std::vector<std::uint8_t> out;
  putSha256Digest(out, counting());
  EXPECT_EQ(out.size(), 32u);
  EXPECT_EQ(getSha256Digest(out), counting());
  out.push_back(7);
  EXPECT_EQ(getSha256Digest(out), counting());
  // Drops the extra byte and one digest byte, leaving the input one short.
  out.resize(31);
  EXPECT_EQ(getSha256Digest(out), std::nullopt);
  EXPECT_EQ(Sha2_256::fromBytes(out), std::nullopt);
}

TEST(Identifiers, OrderIsUnsignedBytewise) {
  Sha2_256 a = filled(0), b = filled(0);
  // As signed bytes 0x80 would be negative and sort before 0x7f, so this pair reveals a signed
  // comparison.
  a.bytes[3] = 0x7f;
  b.bytes[3] = 0x80;
  EXPECT_LT(PlanID{a}, PlanID{b});
  EXPECT_GT(SourceID{b}, SourceID{a});
  Sha2_256 c = filled(1), d = filled(1);
  d.bytes[31] = 2;
  EXPECT_LT(MetaID{c}, MetaID{d});
  EXPECT_EQ(PlanID{c}, PlanID{filled(1)});
  EXPECT_NE(PlanID{c}, PlanID{d});
  EXPECT_EQ(std::min(PlanID{d}, PlanID{c}), PlanID{c});
  // The map begins with its smallest key, so 0x01 must come before 0xff for the value 2 to be
  // first.
  std::map<PlanID, int> m{{PlanID{filled(0xff)}, 1}, {PlanID{filled(0x01)}, 2}};
  EXPECT_EQ(m.begin()->second, 2);
}

TEST(Identifiers, DisplayIsTheBareText) {
  PlanID p{counting()};
  SourceID s{filled(0xff)};
  for (int prec : {0, 11}) {
    std::string out;
    showsPrec(out, prec, p);
    EXPECT_EQ(out, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  }
  EXPECT_EQ(show(s), "__________________________________________8");
  EXPECT_EQ(show(std::vector<MetaID>{MetaID{filled(0)}, MetaID{counting()}}),
            "[AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA,"
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8]");
  EXPECT_EQ(idFromBase64Text<SourceID>(show(s)), s);
  // Five characters leave remainder 1, so only one group is decoded, giving three bytes.
  EXPECT_EQ(idFromBase64Text<SourceID>("short"), std::nullopt);
}

}  // namespace
}  // namespace zarn::vorl
