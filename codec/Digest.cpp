// The digest type's own operations. Computing a digest lives in DigestContext.cpp, a unit of its own,
// so that a program that only reads and compares digests (zarn-jail) links no digest library.
#include "codec/Digest.hpp"

namespace zarn::codec {

std::optional<Sha2_256> Sha2_256::fromBytes(std::span<const std::uint8_t> b) {
  if (b.size() != kSize) return std::nullopt;
  Sha2_256 d;
  std::memcpy(d.bytes.data(), b.data(), kSize);
  return d;
}

}  // namespace zarn::codec
