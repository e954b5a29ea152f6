/*
 * Builds the wire item of a double or float: one initial byte, then the bit pattern shifted out
 * high byte first, so the host's byte order has no effect.
 */
#include "codec/CborDecodeNumber.hpp"

namespace zarn::codec {

namespace {
template <int Width>
Bytes floatChunk(std::uint8_t initial, std::uint64_t bits) {
  std::uint8_t b[1 + Width];
  b[0] = initial;
  for (int i = 0; i < Width; ++i) b[1 + i] = static_cast<std::uint8_t>(bits >> (8 * (Width - 1 - i)));
  return Bytes::copy(b, sizeof b);
}
}  // namespace

Bytes cborDoubleChunk(double v) { return floatChunk<8>(0xFB, std::bit_cast<std::uint64_t>(v)); }
Bytes cborFloatChunk(float v) { return floatChunk<4>(0xFA, std::bit_cast<std::uint32_t>(v)); }

}  // namespace zarn::codec
