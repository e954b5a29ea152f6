// Character classes of the script lexer: Unicode letters and numbers (general categories of
// Unicode 14.0, from a table generated at build time), the Unicode space test, and UTF-8
// decoding of script text into code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::script {

namespace unicode_detail {
constexpr std::uint8_t kLetter = 1;
constexpr std::uint8_t kNumber = 2;
// The class of a character from U+0080 up, by a search of the range table.
std::uint8_t classAboveAscii(char32_t c);
bool isSpaceAboveAscii(char32_t c);
// ASCII, the lexer's common case, is answered here without a call or a table search.
inline std::uint8_t classOf(char32_t c) {
  if (c >= 0x80) return classAboveAscii(c);
  if (static_cast<char32_t>((c | 0x20) - U'a') < 26) return kLetter;
  return static_cast<char32_t>(c - U'0') < 10 ? kNumber : 0;
}
}  // namespace unicode_detail

// General category Lu, Ll, Lt, Lm or Lo.
inline bool isUnicodeLetter(char32_t c) { return unicode_detail::classOf(c) == unicode_detail::kLetter; }
// A letter, or general category Nd, Nl or No.
inline bool isUnicodeLetterOrNumber(char32_t c) { return unicode_detail::classOf(c) != 0; }
// U+0009 to U+000D and the space separators (category Zs).
inline bool isUnicodeSpace(char32_t c) {
  if (c >= 0x80) return unicode_detail::isSpaceAboveAscii(c);
  return c == U' ' || static_cast<char32_t>(c - 0x09) <= 0x0D - 0x09;
}

// Decodes UTF-8; a byte that does not begin a well-formed sequence is taken as the character of
// its value, so every input decodes and nothing is lost. Runs of ASCII are widened in bulk.
std::u32string decodeUtf8(std::string_view utf8);
// Appends the UTF-8 form of one code point.
void appendUtf8(std::string& out, char32_t c);
std::string encodeUtf8(std::u32string_view text);

// The Unicode version the letter and number classes follow ("all" when the database had no age
// data and nothing was dropped).
const char* unicodeClassVersion();

namespace unicode_detail {
struct ClassRange {
  char32_t first;
  char32_t last;
  std::uint8_t cls;
};
extern const ClassRange kClassRanges[];
extern const std::size_t kClassRangeCount;
extern const char kUnicodeAgeLimit[];
}  // namespace unicode_detail

}  // namespace zarn::script
