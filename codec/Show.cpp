#include "codec/Show.hpp"

namespace zarn::codec {

namespace {
// Decodes one code point of UTF-8 at s[i]; a byte that starts no well-formed sequence stands
// for itself.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (cb & 0x3F);
  }
  i += len;
  return cp;
}
}  // namespace

void showsStringLiteral(std::string& out, std::string_view s) {
  static const char* const kControlNames[32] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",  "t",  "n",
      "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  out += '"';
  bool decimalPending = false;  // the last escape was a decimal one
  bool soPending = false;       // the last escape was \SO
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = nextCodePoint(s, i);
    if ((decimalPending && c >= '0' && c <= '9') || (soPending && c == 'H')) out += "\\&";
    decimalPending = soPending = false;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else if (c < 32) {
      out += '\\';
      out += kControlNames[c];
      soPending = c == 14;
    } else if (c == 127) {
      out += "\\DEL";
    } else {
      out += '\\';
      out += std::to_string(static_cast<std::uint32_t>(c));
      decimalPending = true;
    }
  }
  out += '"';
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

void showsHex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

}  // namespace zarn::codec
