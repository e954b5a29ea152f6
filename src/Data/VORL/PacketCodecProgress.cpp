// The compiled hoist and rebuilding layer of progress reports; nested reports go through this
// same codec (walk, decoder and encoder in PacketCodecProgressBytes.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_HOIST(zarn::vorl::Progress)
ZARN_COMPILED_CODEC_BUILD(zarn::vorl::Progress)
