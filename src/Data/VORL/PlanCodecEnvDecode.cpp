// The compiled decoder of the environment value codec (the rest is in PlanCodecEnv.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_DECODER(zarn::vorl::EnvValue)
