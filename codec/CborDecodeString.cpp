/*
 * Advances a UTF-8 check over one piece of text. The continuation bytes still due and the bounds
 * of the next one are kept between calls, so a character may be split across pieces.
 */
#include "codec/CborDecodeString.hpp"

#include <cstring>

namespace zarn::codec {

bool Utf8Checker::feed(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      // Runs of ASCII, eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == n) break;
      std::uint8_t b = p[i];
      if (b < 0x80) {
        ++i;
        continue;
      }
      // The position counts from the first byte ever fed: with 10 bytes accepted earlier and i at
      // 3, it is 13.
      seqStart_ = offset_ + static_cast<std::int64_t>(i);
      lo_ = 0x80;
      hi_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;  // no overlong form
        if (b == 0xED) hi_ = 0x9F;  // no surrogate
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;  // no overlong form
        if (b == 0xF4) hi_ = 0x8F;  // nothing above U+10FFFF
      } else {
        offset_ = seqStart_;
        failedAt_ = i;
        return false;
      }
      ++i;
      continue;
    }
    std::uint8_t b = p[i];
    if (b < lo_ || b > hi_) {
      need_ = 0;
      offset_ = seqStart_;
      failedAt_ = i;
      return false;
    }
    // Only the second byte has narrowed bounds: after e0 a0 the third byte may again be as low as
    // 80.
    lo_ = 0x80;
    hi_ = 0xBF;
    --need_;
    ++i;
  }
  offset_ += static_cast<std::int64_t>(n);
  return true;
}

}  // namespace zarn::codec
