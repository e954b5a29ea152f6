// The decoders that rebuild plan values. They are compiled apart from the encoders: each of the
// two is a large instantiation of the generic codec.
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanDirect.hpp"

namespace zarn::vorl {

codec::GetT<EnvValue> envValueVisitorDecoder() { return envValueDecoderFor(codec::buildHylo<EnvValue>()); }
codec::GetT<Build> buildVisitorDecoder() { return buildDecoderFor(codec::buildHylo<Build>()); }
codec::GetT<PlanMeta> planMetaVisitorDecoder() { return planMetaDecoderFor(codec::buildHylo<PlanMeta>()); }
codec::GetT<Plan> planVisitorDecoder() { return planDecoder(codec::buildHylo<Plan>()); }

// The rebuilding decoders take the direct path.
codec::GetT<EnvValue> envValueValueDecoder() { return envValueDirectDecoder(); }
codec::GetT<Build> buildValueDecoder() { return buildDirectDecoder(); }
codec::GetT<PlanMeta> planMetaValueDecoder() { return planMetaDirectDecoder(); }
codec::GetT<Plan> planValueDecoder() { return planDirectDecoder(); }

}  // namespace zarn::vorl
