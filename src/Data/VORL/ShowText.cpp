// Shown text of strings and integers. Strings use the codec library's escaper, so every
// shown text of the system escapes alike.
#include "src/Data/VORL/ShowText.hpp"

#include "codec/GetTRun.hpp"

namespace zarn::vorl {

void showStringLiteral(std::string& out, std::string_view text) {
  codec::showsStringLiteral(out, text);
}

void showsBytesLiteral(std::string& out, std::span<const std::uint8_t> bytes) {
  // The escaper reads UTF-8, so each byte from 0x80 up is handed to it as the two-byte form of
  // the character of that number.
  std::string chars;
  chars.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      chars += static_cast<char>(b);
    } else {
      chars += static_cast<char>(0xc0 | (b >> 6));
      chars += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  codec::showsStringLiteral(out, chars);
}

void showsPrec(std::string& out, int prec, std::int64_t n) {
  showParen(out, prec > 6 && n < 0, [&] { out += std::to_string(n); });
}

}  // namespace zarn::vorl
