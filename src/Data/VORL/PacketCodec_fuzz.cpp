// Fuzzes the daemon-message decoder (see PacketFuzzing.hpp for what is checked).
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PacketFuzzing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::vorl;
  fuzzing::checkDecoder(decodeServerPacket(), [](const ServerPacket& m) { return encodeServerPacket(m); }, data, size);
  return 0;
}
