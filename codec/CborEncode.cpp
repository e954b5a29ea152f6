/*
 * Builds the chunks that the encoders hand to their consumers. One-byte headers come from a table
 * filled on first use and kept from then on, while longer headers are rendered afresh on each
 * call. A string is written into one vector, header first, and the chunk then takes over that
 * vector.
 */
#include "codec/CborEncode.hpp"

#include <array>

namespace zarn::codec {

namespace {
// The one-byte headers of major types 0 to 6: arguments 0 to 23, and 31 (indefinite length).
struct SmallHeaders {
  std::array<std::array<Bytes, 24>, 7> definite;
  std::array<Bytes, 7> indefinite;
  SmallHeaders() {
    for (unsigned m = 0; m < 7; ++m) {
      for (unsigned a = 0; a < 24; ++a) {
        std::uint8_t b = static_cast<std::uint8_t>((m << 5) | a);
        definite[m][a] = Bytes::copy(&b, 1);
      }
      std::uint8_t b = static_cast<std::uint8_t>((m << 5) | 31u);
      indefinite[m] = Bytes::copy(&b, 1);
    }
  }
};
const SmallHeaders& smallHeaders() {
  static const SmallHeaders headers;
  return headers;
}
}  // namespace

const Bytes& indefiniteArrayChunk() { return smallHeaders().indefinite[4]; }

const Bytes& breakByteChunk() {
  static const Bytes chunk = [] {
    std::uint8_t b = 0xff;
    return Bytes::copy(&b, 1);
  }();
  return chunk;
}

Bytes cborHeaderChunk(std::uint8_t major, std::optional<std::int64_t> argument) {
  if (major < 7) {
    if (!argument) return smallHeaders().indefinite[major];
    // Major 4 with argument 23 finds (4 << 5) | 23 = 0x97. A negative argument fails the first
    // test, so it never indexes the table.
    if (*argument >= 0 && *argument < 24) return smallHeaders().definite[major][*argument];
  }
  return renderCborHeader(major, argument);
}

Bytes cborStringChunk(std::uint8_t major, const std::uint8_t* data, std::size_t size) {
  auto argument = static_cast<std::int64_t>(size);
  std::size_t headerSize = cborHeaderSize(argument);
  std::vector<std::uint8_t> out(headerSize + size);
  OutputRange r{out.data(), out.data() + headerSize};
  encodeCborHeader(major, argument, r);
  // An empty string may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size != 0) std::memcpy(out.data() + headerSize, data, size);
  return Bytes::adopt(std::move(out));
}

}  // namespace zarn::codec
