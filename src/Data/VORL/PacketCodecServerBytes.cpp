// The compiled walk, decoder and encoder of daemon messages, which share much of their visitor
// code (the visitor layers are in PacketCodecServer.cpp).
// g++ 12 at -O2 reports the move of a small value held in a Box, made while encoding, as
// possibly uninitialised; only the value's own bytes are copied (the sanitizer build checks it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::ServerPacket)
ZARN_COMPILED_CODEC_DECODER(zarn::vorl::ServerPacket)
ZARN_COMPILED_CODEC_ENCODER(zarn::vorl::ServerPacket)
