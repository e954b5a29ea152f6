// The compiled codec of environment strings.
// g++ 12 at -O2 reports the move of a small value held in a Box, made while encoding, as
// possibly uninitialised; only the value's own bytes are copied (the sanitizer build checks it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::EnvString>;

namespace zarn::vorl {

codec::DefaultHylo<EnvString, codec::Unit> envStringEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<EnvString>(c);
}

}  // namespace zarn::vorl
