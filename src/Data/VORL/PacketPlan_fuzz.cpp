// Fuzzes the client-message decoder (see PacketFuzzing.hpp for what is checked).
#include "src/Data/VORL/PacketFuzzing.hpp"
#include "src/Data/VORL/PacketPlan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::vorl;
  fuzzing::checkDecoder(decodeClientPacket(), [](const ClientPacket& m) { return encodeClientPacket(m); }, data, size);
  return 0;
}
