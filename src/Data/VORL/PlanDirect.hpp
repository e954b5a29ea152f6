// The direct codecs of the plan values (codec/Direct.hpp): the decoders behind the rebuilding
// entry points (planValueDecoder and the others) and the encoders behind encodePlan, planBytes
// and the others. They read and write exactly the bytes of the visitor codecs (PlanCodec.hpp).
#pragma once

#include <vector>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "src/Data/VORL/Plan.hpp"

namespace zarn::vorl {

// Parsers of one value, leaving the bytes after it unread; the failures are the visitor
// decoders' texts at the same positions.
codec::GetT<EnvValue> envValueDirectDecoder();
codec::GetT<Build> buildDirectDecoder();
codec::GetT<PlanMeta> planMetaDirectDecoder();
codec::GetT<Plan> planDirectDecoder();

// The encoding in one byte string. No check of the metadata nesting is made here.
codec::Bytes envValueDirectBytes(const EnvValue& e);
codec::Bytes buildDirectBytes(const Build& b);
codec::Bytes planMetaDirectBytes(const PlanMeta& m);
codec::Bytes planDirectBytes(const Plan& p);

// The encoding cut into the chunks the visitor encoder hands to its consumer.
std::vector<codec::Bytes> envValueDirectChunks(const EnvValue& e);
std::vector<codec::Bytes> buildDirectChunks(const Build& b);
std::vector<codec::Bytes> planMetaDirectChunks(const PlanMeta& m);
std::vector<codec::Bytes> planDirectChunks(const Plan& p);

}  // namespace zarn::vorl
