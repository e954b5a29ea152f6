// The compiled codecs of environment strings, their per-system values and command limits.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::EnvString>;
template struct zarn::codec::Compiled<zarn::vorl::PerSystem<zarn::vorl::EnvString>>;
template struct zarn::codec::Compiled<zarn::vorl::CommandLimits>;

namespace zarn::vorl {

codec::DefaultHylo<EnvString, codec::Unit> envStringEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<EnvString>(c);
}

}  // namespace zarn::vorl
