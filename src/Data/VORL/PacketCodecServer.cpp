// The compiled hoist and rebuilding layer of daemon messages (walk, decoder and encoder in
// PacketCodecServerBytes.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_HOIST(zarn::vorl::ServerPacket)
ZARN_COMPILED_CODEC_BUILD(zarn::vorl::ServerPacket)
