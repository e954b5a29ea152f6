// The compiled walk, decoder and encoder of progress reports, which share much of their visitor
// code (the visitor layers are in PacketCodecProgress.cpp).

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::Progress)
ZARN_COMPILED_CODEC_DECODER(zarn::vorl::Progress)
ZARN_COMPILED_CODEC_ENCODER(zarn::vorl::Progress)
