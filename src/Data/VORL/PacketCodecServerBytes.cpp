// The compiled walk, decoder and encoder of daemon messages, which share much of their visitor
// code (the visitor layers are in PacketCodecServer.cpp).

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::ServerPacket)
ZARN_COMPILED_CODEC_DECODER(zarn::vorl::ServerPacket)
ZARN_COMPILED_CODEC_ENCODER(zarn::vorl::ServerPacket)
