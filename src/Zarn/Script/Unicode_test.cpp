#include "src/Zarn/Script/Unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zarn::script {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

TEST(UnicodeClasses, CategoriesOfVersion14) {
  struct Case {
    char32_t c;
    bool letter, letterOrNumber;
  };
  const Case cases[] = {
      {U'a', true, true},        {U'Z', true, true},         {U'5', false, true},       {U'_', false, false},
      {0xE9, true, true},        {0x1C5, true, true},        {0x2B0, true, true},       {0xAA, true, true},
      {0x5D0, true, true},       {0x1D400, true, true},      {0x663, false, true},      {0xB2, false, true},
      {0x2160, false, true},     {0x301, false, false},      {0xA0, false, false},      {0x20AC, false, false},
      {0x870, true, true},       // assigned in 14.0
      {0x10780, true, true},     // assigned in 14.0
      {0x11F04, false, false},   // assigned in 15.0
      {0x1E030, false, false},   // assigned in 15.0
      {0x4E00, true, true},      // inside a range of the database
      {0x10FFFF, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isUnicodeLetter(c.c), c.letter) << std::hex << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(isUnicodeLetterOrNumber(c.c), c.letterOrNumber) << std::hex << static_cast<std::uint32_t>(c.c);
  }
  EXPECT_STREQ(unicodeClassVersion(), "14.0");
}

TEST(UnicodeClasses, SpaceTest) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x200A, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(isUnicodeSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : {0x08, 0x0E, 0x85, 0x200B, 0x2028, 0x2029, 0xFEFF, 0x41})
    EXPECT_FALSE(isUnicodeSpace(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Utf8, DecodesAndKeepsMalformedBytes) {
  EXPECT_EQ(decodeUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x90\x80"), (std::u32string{U'a', 0xE9, 0x20AC, 0x1D400}));
  // A stray continuation byte, a truncated sequence, an overlong form and an encoded surrogate
  // each decode byte by byte.
  EXPECT_EQ(decodeUtf8("\x80"), std::u32string(1, 0x80));
  EXPECT_EQ(decodeUtf8("\xC3"), std::u32string(1, 0xC3));
  EXPECT_EQ(decodeUtf8("\xC0\xAF"), (std::u32string{0xC0, 0xAF}));
  EXPECT_EQ(decodeUtf8("\xED\xA0\x80"), (std::u32string{0xED, 0xA0, 0x80}));
  EXPECT_EQ(decodeUtf8("\xF4\x90\x80\x80"), (std::u32string{0xF4, 0x90, 0x80, 0x80}));
  const std::string text = "x\xC3\xA9y\xF0\x9F\x98\x80";
  EXPECT_EQ(encodeUtf8(decodeUtf8(text)), text);
}

// ASCII runs (written in one piece) and other characters (one at a time) in every arrangement,
// with the boundaries of each encoded length.
TEST(Utf8, EncodesRunsBesideOtherCharacters) {
  struct Case {
    std::u32string text;
    std::string utf8;
  };
  const Case cases[] = {
      {U"", ""},
      {U"plain ascii text", "plain ascii text"},
      {std::u32string{0x7F}, "\x7F"},
      {std::u32string{0x80}, "\xC2\x80"},
      {std::u32string{0x7FF, 0x800}, "\xDF\xBF\xE0\xA0\x80"},
      {std::u32string{0xFFFF, 0x10000}, "\xEF\xBF\xBF\xF0\x90\x80\x80"},
      {std::u32string{U'a', U'b', 0xE9, U'c', U'd', 0x20AC}, "ab\xC3\xA9" "cd\xE2\x82\xAC"},
      {std::u32string{0xE9, U'x', U'y', U'z', 0xE9}, "\xC3\xA9xyz\xC3\xA9"},
      {std::u32string{0x1D400, 0x1D400, U'q'}, "\xF0\x9D\x90\x80\xF0\x9D\x90\x80q"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeUtf8(c.text), c.utf8) << c.utf8;
}

// The class answers for every code point, the ASCII ones included, are those of the generated
// range table, walked in step with the code points.
TEST(UnicodeClasses, EveryCodePointAnswersAsTheRangeTable) {
  using unicode_detail::kClassRanges;
  const std::size_t count = unicode_detail::kClassRangeCount;
  ASSERT_GT(count, 0u);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_LE(kClassRanges[i].first, kClassRanges[i].last);
    if (i > 0) {
      ASSERT_LT(kClassRanges[i - 1].last, kClassRanges[i].first);
    }
  }
  std::size_t next = 0;
  for (char32_t c = 0; c <= 0x110000; ++c) {
    while (next < count && kClassRanges[next].last < c) ++next;
    std::uint8_t cls = next < count && kClassRanges[next].first <= c ? kClassRanges[next].cls : 0;
    ASSERT_EQ(isUnicodeLetter(c), cls == unicode_detail::kLetter) << hex(c);
    ASSERT_EQ(isUnicodeLetterOrNumber(c), cls != 0) << hex(c);
  }
  for (char32_t c : {char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(isUnicodeLetterOrNumber(c)) << hex(c);
    EXPECT_FALSE(isUnicodeSpace(c)) << hex(c);
  }
}

TEST(UnicodeClasses, SpaceIsExactlyTheControlSpacesAndTheSeparators) {
  std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) spaces.push_back(c);
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    bool want = std::find(spaces.begin(), spaces.end(), c) != spaces.end();
    ASSERT_EQ(isUnicodeSpace(c), want) << hex(c);
  }
}

// A plain decoder to check against: at each byte, the sequence its lead bits announce if all of
// it is there, its continuation bytes are right and its value is the shortest form of a scalar
// value; otherwise the byte alone.
std::u32string referenceDecode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    char32_t value = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len > 1 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      value = (value << 6) | (cb & 0x3F);
    }
    const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && value >= shortest[len] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    out.push_back(ok ? value : b);
    i += ok ? len : 1;
  }
  return out;
}

std::u32string eachByte(std::string_view s) {
  std::u32string out;
  for (char b : s) out.push_back(static_cast<unsigned char>(b));
  return out;
}

// ASCII of every value, NUL and DEL included.
std::string asciiPad(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>((i * 37 + 11) % 128);
  return out;
}

struct Sequence {
  std::string bytes;
  char32_t value;  // 0: ill-formed, each byte decodes alone
};

const std::vector<Sequence>& sequences() {
  static const std::vector<Sequence> all = {
      {"\xC2\x80", 0x80},          {"\xC3\xA9", 0xE9},          {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},     {"\xE2\x82\xAC", 0x20AC},    {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},    {"\xEF\xBF\xBF", 0xFFFF},    {"\xF0\x90\x80\x80", 0x10000},
      {"\xF0\x9D\x90\x80", 0x1D400}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
      // stray continuation bytes, bytes that never lead
      {"\x80", 0}, {"\xBF", 0}, {"\xF5\x80\x80\x80", 0}, {"\xF8\x88\x80\x80\x80", 0},
      {"\xFC\x84\x80\x80\x80\x80", 0}, {"\xFE", 0}, {"\xFF", 0},
      // overlong forms, encoded surrogates, beyond U+10FFFF
      {"\xC0\xAF", 0}, {"\xC1\xBF", 0}, {"\xE0\x9F\xBF", 0}, {"\xF0\x8F\xBF\xBF", 0},
      {"\xED\xA0\x80", 0}, {"\xED\xBF\xBF", 0}, {"\xF4\x90\x80\x80", 0}, {"\xF7\xBF\xBF\xBF", 0},
      // a continuation byte missing or wrong
      {"\xC3\x41", 0}, {"\xC3\xC3", 0}, {"\xE2\x41\xAC", 0}, {"\xE2\x82\x41", 0},
      {"\xF0\x9D\x90\x41", 0}, {"\xF0\x9D\xE2\x82", 0},
  };
  return all;
}

// Lengths of ASCII before and after that end a run short of, on and just past the edge of a
// 16-byte block, and of the 256-character buffer the decoder appends at once.
const std::size_t kPads[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 48, 239, 240, 241, 254, 255, 256, 257, 270, 511, 512};

TEST(Utf8, SequencesDecodeInAnySurroundingAsciiAsTheReferenceDoes) {
  for (const auto& seq : sequences()) {
    std::u32string want = seq.value != 0 ? std::u32string(1, seq.value) : eachByte(seq.bytes);
    ASSERT_EQ(decodeUtf8(seq.bytes), want) << ::testing::PrintToString(seq.bytes);
    for (std::size_t before : kPads)
      for (std::size_t after : kPads) {
        std::string text = asciiPad(before) + seq.bytes + asciiPad(after);
        std::u32string got = decodeUtf8(text);
        ASSERT_EQ(got, referenceDecode(text)) << ::testing::PrintToString(text);
        ASSERT_EQ(got, eachByte(asciiPad(before)) + want + eachByte(asciiPad(after)))
            << ::testing::PrintToString(text);
      }
  }
}

TEST(Utf8, SequencesSideBySideDecodeAsTheReferenceDoes) {
  for (const auto& a : sequences())
    for (const auto& b : sequences())
      for (std::size_t before : {0, 14, 15, 254, 255}) {
        std::string text = asciiPad(before) + a.bytes + b.bytes + asciiPad(before);
        ASSERT_EQ(decodeUtf8(text), referenceDecode(text)) << ::testing::PrintToString(text);
      }
}

// A sequence cut anywhere by the end of the input leaves each of its bytes a character.
TEST(Utf8, SequenceCutByTheEndOfInputDecodesByteByByte) {
  for (const auto& seq : sequences()) {
    if (seq.value == 0) continue;
    for (std::size_t cut = 1; cut < seq.bytes.size(); ++cut)
      for (std::size_t before : kPads) {
        std::string part = seq.bytes.substr(0, cut);
        std::string text = asciiPad(before) + part;
        EXPECT_EQ(decodeUtf8(text), eachByte(asciiPad(before)) + eachByte(part)) << ::testing::PrintToString(text);
        EXPECT_EQ(decodeUtf8(text), referenceDecode(text)) << ::testing::PrintToString(text);
      }
  }
}

// Every pair of bytes, and every lead byte and second byte before a third of each kind, alone
// and at the end of a bulk block.
TEST(Utf8, ShortInputsOfEveryByteDecodeAsTheReferenceDoes) {
  const std::string pad = asciiPad(15);
  for (int b0 = 0; b0 < 256; ++b0)
    for (int b1 = 0; b1 < 256; ++b1) {
      std::string two = {static_cast<char>(b0), static_cast<char>(b1)};
      ASSERT_EQ(decodeUtf8(two), referenceDecode(two)) << ::testing::PrintToString(two);
      ASSERT_EQ(decodeUtf8(pad + two), referenceDecode(pad + two)) << ::testing::PrintToString(two);
      if (b0 < 0xE0) continue;
      for (char third : {'\x00', '\x7F', '\x80', '\x9F', '\xA0', '\xBF', '\xC0', '\xFF'}) {
        std::string three = two + third;
        ASSERT_EQ(decodeUtf8(three), referenceDecode(three)) << ::testing::PrintToString(three);
        ASSERT_EQ(decodeUtf8(pad + three + "\x80"), referenceDecode(pad + three + "\x80"))
            << ::testing::PrintToString(three);
      }
    }
}

}  // namespace
}  // namespace zarn::script
