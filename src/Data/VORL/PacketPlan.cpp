#include "src/Data/VORL/PacketPlan.hpp"

namespace zarn::vorl {

codec::GetT<codec::Box> planBoxDecoder(const codec::DefaultHylo<Plan, codec::Box>& consumer) {
  return planDecoder(consumer);
}

const codec::GetT<ClientPacket>& decodeClientPacket() {
  static const codec::GetT<ClientPacket> decoder =
      codec::decodeIncremental<ClientPacket>(codec::buildHylo<ClientPacket>());
  return decoder;
}

codec::LazyBytes encodeClientPacket(const ClientPacket& message) { return codec::encodeToLazyBytes(message); }

}  // namespace zarn::vorl
