// The compiled codec of builds: command, source and indirect builds.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

// The operations compiled in units of their own: PlanCodecBuildHoist.cpp, PlanCodecBuildRebuild.cpp,
// PlanCodecBuildDecode.cpp, PlanCodecBuildEncode.cpp.
ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::Build)

namespace zarn::vorl {

codec::DefaultHylo<Build, codec::Unit> buildEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<Build>(c);
}
codec::GetT<Build> buildVisitorDecoder() { return codec::decodeIncremental<Build>(codec::buildHylo<Build>()); }

}  // namespace zarn::vorl
