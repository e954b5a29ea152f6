// The compiled encoder of progress reports.
// g++ 12 at -O2 reports the move of a small value held in a Box, made while encoding, as
// possibly uninitialised; only the value's own bytes are copied (the sanitizer build checks it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_ENCODER(zarn::vorl::Progress)
