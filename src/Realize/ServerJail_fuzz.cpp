// Fuzzes the jail description decoder: whole or split input decodes or fails alike, and a
// decoded record re-encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>

#include "src/Data/VORL/PacketFuzzing.hpp"
#include "src/Realize/ServerJail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn;
  static const codec::GetT<realize::JailInfo> decoder = realize::decodeJailInfo();
  vorl::fuzzing::checkDecoder(
      decoder,
      [](const realize::JailInfo& j) { return codec::LazyBytes::fromChunk(codec::Bytes::copy(realize::jailInfoBytes(j))); },
      data, size);
  return 0;
}
