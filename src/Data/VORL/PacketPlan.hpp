// Where the messages meet the plan codec: the decoder of a plan reply for any consumer, and the
// codec of the declared client message, whose `SendPlan` carries a plan.
#pragma once

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "codec/Hylo.hpp"
#include "codec/LazyBytes.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanCodec.hpp"

namespace zarn::vorl {

// The plan decoder driving any consumer of plans: the consumer's layers see the parts of the
// plan as they are decoded, and its final result is the decoder's value. The bytes after the
// plan are left unread. Runs the plan's one compiled decoder.
template <class B>
codec::GetT<B> planReplyDecoder(const codec::GenericDefaultHylo<Plan, B>& consumer) {
  return planDecoder(consumer);
}

// The declared client message: tag 6 + the constructor's index, then its single field bare
// (c6 <PackageID>, c7 <Plan>, c8 <SourceTree>). A tag that names no constructor is refused.
const codec::GetT<ClientPacket>& decodeClientPacket();
codec::LazyBytes encodeClientPacket(const ClientPacket& message);

}  // namespace zarn::vorl
