// The compiled rebuilding layer of the metadata codec (the rest is in PlanCodecMeta.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_BUILD(zarn::vorl::PlanMeta)
