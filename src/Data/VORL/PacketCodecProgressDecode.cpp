// The compiled decoder of progress reports.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_DECODER(zarn::vorl::Progress)
