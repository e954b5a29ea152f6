// The compiled codec of metadata values, nested to any depth through this same codec.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

// The operations compiled in units of their own: PlanCodecMetaHoist.cpp, PlanCodecMetaRebuild.cpp,
// PlanCodecMetaDecode.cpp, PlanCodecMetaEncode.cpp.
ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::PlanMeta)

namespace zarn::vorl {

codec::DefaultHylo<PlanMeta, codec::Unit> planMetaEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<PlanMeta>(c);
}
codec::GetT<PlanMeta> planMetaVisitorDecoder() { return codec::decodeIncremental<PlanMeta>(codec::buildHylo<PlanMeta>()); }

}  // namespace zarn::vorl
