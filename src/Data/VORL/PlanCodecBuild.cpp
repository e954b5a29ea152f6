// The compiled codec of builds: command, source and indirect builds. The walk, the decoder and
// the encoder instantiate much of the same visitor code, so they compile together; the visitor
// layers are compiled in units of their own (PlanCodecBuildHoist.cpp, PlanCodecBuildRebuild.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::Build)
ZARN_COMPILED_CODEC_DECODER(zarn::vorl::Build)
ZARN_COMPILED_CODEC_ENCODER(zarn::vorl::Build)

namespace zarn::vorl {

codec::DefaultHylo<Build, codec::Unit> buildEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<Build>(c);
}
codec::GetT<Build> buildVisitorDecoder() { return codec::decodeIncremental<Build>(codec::buildHylo<Build>()); }

}  // namespace zarn::vorl
