#include "src/Zarn/Script/Unicode.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarn::script {

namespace unicode_detail {

std::uint8_t classAboveAscii(char32_t c) {
  const ClassRange* begin = kClassRanges;
  const ClassRange* end = begin + kClassRangeCount;
  const ClassRange* it =
      std::upper_bound(begin, end, c, [](char32_t v, const ClassRange& r) { return v < r.first; });
  if (it == begin) return 0;
  --it;
  return c <= it->last ? it->cls : 0;
}

bool isSpaceAboveAscii(char32_t c) {
  switch (c) {
    case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace unicode_detail

const char* unicodeClassVersion() { return unicode_detail::kUnicodeAgeLimit; }

namespace {

// Characters are decoded into a small buffer on the stack and appended to the output a buffer
// at a time: the output is never written a character at a time nor cleared before it is written.
constexpr std::size_t kChunk = 256;
constexpr std::size_t kBlock = 16;  // ASCII bytes widened at once

// Widens the ASCII run that starts at p into o, until a byte of 0x80 or above, the end of the
// input or the buffer's `stop`; returns the new end of the output. Whole blocks are widened
// while o is short of `stop`, so the buffer holds kBlock - 1 characters past `stop`. A block is
// widened whole, ASCII or not: what follows the run is written over afterwards.
char32_t* widenAscii(const unsigned char*& p, const unsigned char* end, char32_t* o, const char32_t* stop) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= static_cast<std::ptrdiff_t>(kBlock) && o < stop) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i lo = _mm_unpacklo_epi8(bytes, zero);
    __m128i hi = _mm_unpackhi_epi8(bytes, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4), _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm_unpackhi_epi16(hi, zero));
    auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (high != 0) {
      auto ascii = static_cast<std::size_t>(__builtin_ctz(high));
      p += ascii;
      return o + ascii;
    }
    p += kBlock;
    o += kBlock;
  }
#endif
  while (p < end && *p < 0x80 && o < stop) *o++ = *p++;
  return o;
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at p, of 0x80 or above, and moves p past it.
char32_t decodeAboveAscii(const unsigned char*& p, const unsigned char* end) {
  unsigned char b = *p;
  std::size_t left = static_cast<std::size_t>(end - p);
  char32_t c = 0;
  std::size_t n = 0;
  if (b >= 0xC2 && b <= 0xDF && left >= 2 && continuation(p[1])) {
    c = b & 0x1F;
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF && left >= 3 && continuation(p[1]) && continuation(p[2])) {
    c = b & 0x0F;
    n = 3;
  } else if (b >= 0xF0 && b <= 0xF4 && left >= 4 && continuation(p[1]) && continuation(p[2]) &&
             continuation(p[3])) {
    c = b & 0x07;
    n = 4;
  }
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  bool wellFormed = n == 2 || (n == 3 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) ||
                    (n == 4 && c >= 0x10000 && c <= 0x10FFFF);
  if (!wellFormed) {
    ++p;
    return b;
  }
  p += n;
  return c;
}

}  // namespace

std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  // A byte never decodes to more than one character.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  char32_t chunk[kChunk + kBlock - 1];
  const char32_t* stop = chunk + kChunk;
  while (p < end) {
    char32_t* o = chunk;
    while (p < end && o < stop) {
      if (*p < 0x80) o = widenAscii(p, end, o, stop);
      else *o++ = decodeAboveAscii(p, end);
    }
    out.append(chunk, static_cast<std::size_t>(o - chunk));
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
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A run of ASCII characters is written a byte each, in one piece.
    std::size_t j = i;
    while (j < n && text[j] < 0x80) ++j;
    if (j > i) {
      const std::size_t at = out.size();
      out.resize(at + (j - i));
      char* to = out.data() + at;
      for (std::size_t k = i; k < j; ++k) *to++ = static_cast<char>(text[k]);
      i = j;
      continue;
    }
    appendUtf8(out, text[i++]);
  }
  return out;
}

}  // namespace zarn::script
