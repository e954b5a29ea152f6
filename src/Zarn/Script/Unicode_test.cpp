#include "src/Zarn/Script/Unicode.hpp"

#include <gtest/gtest.h>

namespace zarn::script {
namespace {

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

}  // namespace
}  // namespace zarn::script
