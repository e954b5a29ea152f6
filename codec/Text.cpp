// Strict UTF-8 scanning and decoding.
#include "codec/Text.hpp"

#include <cstdint>
#include <cstring>

namespace zarn::codec {

namespace {
// The length of the sequence that starts with byte b and the range of its second byte; 0 for a
// byte that cannot start a sequence.
struct Lead {
  int len;
  std::uint8_t lo, hi;
};
Lead leadOf(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b >= 0xE1 && b <= 0xEC) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xEE && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}
}  // namespace

namespace {
// Whether p[0..n) is all ASCII, for n below 8, through at most two overlapping loads.
bool shortAscii(const std::uint8_t* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  if (n == 0) return true;
  return ((p[0] | p[n / 2] | p[n - 1]) & 0x80u) == 0;
}
}  // namespace

Utf8Scan scanUtf8(const std::uint8_t* p, std::size_t n) {
  if (n < 8 && shortAscii(p, n)) return {Utf8Scan::Ok, n};
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, the common case, are checked eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == n) break;
    if (n - i < 8 && n >= 8) {
      // The last bytes, read as the eight that end the input.
      std::uint64_t w;
      std::memcpy(&w, p + n - 8, 8);
      if ((w & 0x8080808080808080ULL) == 0) break;
    }
    std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    Lead l = leadOf(b);
    if (l.len == 0) return {Utf8Scan::Invalid, i};
    for (int k = 1; k < l.len; ++k) {
      if (i + k >= n) return {Utf8Scan::Incomplete, i};
      std::uint8_t c = p[i + k];
      std::uint8_t lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
      if (c < lo || c > hi) return {Utf8Scan::Invalid, i};
    }
    i += static_cast<std::size_t>(l.len);
  }
  return {Utf8Scan::Ok, n};
}

namespace {
[[noreturn]] void fail(const char* what, std::size_t at) {
  throw InvalidUtf8(std::string("Invalid UTF-8 in text: ") + what + " at byte " + std::to_string(at));
}
}  // namespace

std::string decodeUtf8(std::string_view bytes, std::size_t base) {
  Utf8Scan s = scanUtf8(bytes);
  if (s.status == Utf8Scan::Invalid) fail("ill-formed sequence", base + s.offset);
  if (s.status == Utf8Scan::Incomplete) fail("sequence cut off", base + s.offset);
  return std::string(bytes);
}

std::string Utf8Carry::feed(std::string_view bytes, Utf8Carry& next) const {
  std::string all = carry;
  all.append(bytes);
  Utf8Scan s = scanUtf8(all);
  if (s.status == Utf8Scan::Invalid) fail("ill-formed sequence", consumed + s.offset);
  next.carry = all.substr(s.offset);
  next.consumed = consumed + s.offset;
  all.resize(s.offset);
  return all;
}

void Utf8Carry::finish() const {
  if (!carry.empty()) fail("sequence cut off", consumed);
}

}  // namespace zarn::codec
