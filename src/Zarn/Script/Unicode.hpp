// Character classes of the script lexer: Unicode letters and numbers (general categories of
// Unicode 14.0, from a table generated at build time), the Unicode space test, and UTF-8
// decoding of script text into code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::script {

// General category Lu, Ll, Lt, Lm or Lo.
bool isUnicodeLetter(char32_t c);
// A letter, or general category Nd, Nl or No.
bool isUnicodeLetterOrNumber(char32_t c);
// U+0009 to U+000D and the space separators (category Zs).
bool isUnicodeSpace(char32_t c);

// Decodes UTF-8; a byte that does not begin a well-formed sequence is taken as the character of
// its value, so every input decodes and nothing is lost.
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
