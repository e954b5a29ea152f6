// The compiled codec of environment strings.

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::EnvString>;

namespace zarn::vorl {

codec::DefaultHylo<EnvString, codec::Unit> envStringEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<EnvString>(c);
}

}  // namespace zarn::vorl
