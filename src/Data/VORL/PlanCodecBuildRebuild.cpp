// The compiled rebuilding layer of the build codec (the rest is in PlanCodecBuild.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_BUILD(zarn::vorl::Build)
