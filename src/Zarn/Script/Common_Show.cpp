#include "src/Zarn/Script/Common_Show.hpp"

#include <charconv>

namespace zarn::script {

namespace {

const char* const kControlNames[32] = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",   "t",  "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

void appendDecimal(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes one character; `next` is the following character or -1 at the end.
void showsLitChar(std::string& out, std::uint32_t c, std::int64_t next) {
  if (c > 127) {
    out += '\\';
    appendDecimal(out, c);
    if (next >= '0' && next <= '9') out += "\\&";
  } else if (c == 127) {
    out += "\\DEL";
  } else if (c == '\\') {
    out += "\\\\";
  } else if (c == '"') {
    out += "\\\"";
  } else if (c >= 32) {
    out += static_cast<char>(c);
  } else {
    out += '\\';
    out += kControlNames[c];
    if (c == 14 && next == 'H') out += "\\&";
  }
}

// Decodes one UTF-8 sequence at s[i]; advances i. An invalid sequence yields its first byte.
std::uint32_t decodeAt(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  std::uint32_t cp = 0, min = 0;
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

void showsText(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  if (i < s.size()) {
    std::uint32_t c = decodeAt(s, i);
    while (true) {
      if (i >= s.size()) {
        showsLitChar(out, c, -1);
        break;
      }
      std::uint32_t n = decodeAt(s, i);
      showsLitChar(out, c, n);
      c = n;
    }
  }
  out += '"';
}

void showsByteString(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); ++i)
    showsLitChar(out, bytes[i], i + 1 < bytes.size() ? bytes[i + 1] : -1);
  out += '"';
}

void showsInt(std::string& out, int prec, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  bool paren = value < 0 && prec > 6;
  if (paren) out += '(';
  out.append(buf, r.ptr);
  if (paren) out += ')';
}

void showsTextList(std::string& out, const std::vector<std::string>& texts) {
  showsListWith(out, texts, [](std::string& o, const std::string& t) { showsText(o, t); });
}

}  // namespace zarn::script
