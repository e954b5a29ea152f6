// The decoders that rebuild plan values take the direct path; the visitor decoders they are
// checked against are compiled with each type's codec.
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanDirect.hpp"

namespace zarn::vorl {

codec::GetT<EnvValue> envValueValueDecoder() { return envValueDirectDecoder(); }
codec::GetT<Build> buildValueDecoder() { return buildDirectDecoder(); }
codec::GetT<PlanMeta> planMetaValueDecoder() { return planMetaDirectDecoder(); }
codec::GetT<Plan> planValueDecoder() { return planDirectDecoder(); }

}  // namespace zarn::vorl
