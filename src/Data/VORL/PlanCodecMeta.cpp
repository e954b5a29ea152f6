// The compiled codec of metadata values, nested to any depth through this same codec. The walk,
// the decoder and the encoder instantiate much of the same visitor code, so they compile
// together; the visitor layers are compiled in units of their own (PlanCodecMetaHoist.cpp,
// PlanCodecMetaRebuild.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::PlanMeta)
ZARN_COMPILED_CODEC_DECODER(zarn::vorl::PlanMeta)
ZARN_COMPILED_CODEC_ENCODER(zarn::vorl::PlanMeta)

namespace zarn::vorl {

codec::DefaultHylo<PlanMeta, codec::Unit> planMetaEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<PlanMeta>(c);
}
codec::GetT<PlanMeta> planMetaVisitorDecoder() { return codec::decodeIncremental<PlanMeta>(codec::buildHylo<PlanMeta>()); }

}  // namespace zarn::vorl
