// The decoders that rebuild plan values. They are compiled apart from the encoders: each of the
// two is a large instantiation of the generic codec.
#include "src/Data/VORL/PlanCodec.hpp"

namespace zarn::vorl {

codec::GetT<EnvValue> envValueValueDecoder() { return envValueDecoderFor(codec::buildHylo<EnvValue>()); }
codec::GetT<Build> buildValueDecoder() { return buildDecoderFor(codec::buildHylo<Build>()); }
codec::GetT<PlanMeta> planMetaValueDecoder() { return planMetaDecoderFor(codec::buildHylo<PlanMeta>()); }
codec::GetT<Plan> planValueDecoder() { return planDecoder(codec::buildHylo<Plan>()); }

}  // namespace zarn::vorl
