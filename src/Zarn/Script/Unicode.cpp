#include "src/Zarn/Script/Unicode.hpp"

#include <algorithm>

namespace zarn::script {

namespace {

constexpr std::uint8_t kLetter = 1;
constexpr std::uint8_t kNumber = 2;

std::uint8_t classOf(char32_t c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return kLetter;
    if (c >= '0' && c <= '9') return kNumber;
    return 0;
  }
  using unicode_detail::ClassRange;
  const ClassRange* begin = unicode_detail::kClassRanges;
  const ClassRange* end = begin + unicode_detail::kClassRangeCount;
  const ClassRange* it =
      std::upper_bound(begin, end, c, [](char32_t v, const ClassRange& r) { return v < r.first; });
  if (it == begin) return 0;
  --it;
  return c <= it->last ? it->cls : 0;
}

}  // namespace

bool isUnicodeLetter(char32_t c) { return classOf(c) == kLetter; }

bool isUnicodeLetterOrNumber(char32_t c) { return classOf(c) != 0; }

bool isUnicodeSpace(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

const char* unicodeClassVersion() { return unicode_detail::kUnicodeAgeLimit; }

std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      out.push_back(b);
      ++p;
      continue;
    }
    char32_t c = 0;
    std::size_t n = 0;
    if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      c = b & 0x1F;
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      c = b & 0x0F;
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      c = b & 0x07;
      n = 4;
    }
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
    bool wellFormed = (n == 3 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) ||
                      (n == 4 && c >= 0x10000 && c <= 0x10FFFF) || n == 2;
    if (!wellFormed) {
      out.push_back(b);
      ++p;
      continue;
    }
    out.push_back(c);
    p += n;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

}  // namespace zarn::script
