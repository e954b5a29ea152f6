// The compiled walk, decoder and encoder of environment values, which share much of their visitor
// code (the visitor layers are in PlanCodecEnv.cpp).

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::EnvValue)
ZARN_COMPILED_CODEC_DECODER(zarn::vorl::EnvValue)
ZARN_COMPILED_CODEC_ENCODER(zarn::vorl::EnvValue)
