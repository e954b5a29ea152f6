// The compiled encoder of the Build codec (the rest is in PlanCodecBuild.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_ENCODER(zarn::vorl::Build)
