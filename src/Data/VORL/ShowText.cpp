// Shown text of strings and integers.
#include "src/Data/VORL/ShowText.hpp"

#include <cstddef>

namespace zarn::vorl {

namespace {

// ASCII control names, indexed by code (0..31).
constexpr const char* kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",  "b",  "t",  "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// Decodes one UTF-8 sequence starting at s[i]; advances i. Malformed input (bad lead byte,
// missing continuation, overlong form, surrogate, beyond U+10FFFF) consumes one byte and yields
// the character of that byte's value.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return b0;
  }
  if (i + len > s.size()) {
    ++i;
    return b0;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return b0;
  }
  i += len;
  return cp;
}

}  // namespace

void showStringLiteral(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = nextCodePoint(text, i);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else if (c == 127) {
      out += "\\DEL";
    } else if (c < 32) {
      out += '\\';
      out += kControlNames[c];
      // "\SOH" would be read back as \SOH, so \SO before 'H' needs the separator.
      if (c == 14 && i < text.size() && text[i] == 'H') out += "\\&";
    } else {
      out += '\\';
      out += std::to_string(static_cast<std::uint32_t>(c));
      if (i < text.size() && text[i] >= '0' && text[i] <= '9') out += "\\&";
    }
  }
  out += '"';
}

void showsPrec(std::string& out, int prec, std::int64_t n) {
  showParen(out, prec > 6 && n < 0, [&] { out += std::to_string(n); });
}

}  // namespace zarn::vorl
