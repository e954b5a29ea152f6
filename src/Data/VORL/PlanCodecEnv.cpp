// The compiled codec of environment values: dependency lists and per-system variable values.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

// The walk, decoder and encoder are compiled in PlanCodecEnvBytes.cpp.
ZARN_COMPILED_CODEC_HOIST(zarn::vorl::EnvValue)
ZARN_COMPILED_CODEC_BUILD(zarn::vorl::EnvValue)

namespace zarn::vorl {

codec::DefaultHylo<EnvValue, codec::Unit> envValueEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<EnvValue>(c);
}
codec::GetT<EnvValue> envValueVisitorDecoder() { return codec::decodeIncremental<EnvValue>(codec::buildHylo<EnvValue>()); }

}  // namespace zarn::vorl
