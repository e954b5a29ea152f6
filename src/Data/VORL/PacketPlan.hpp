// Where the messages meet the plan codec: the decoder of a plan reply for any consumer, and the
// codec of the declared client message, whose `SendPlan` carries a plan.
//
// The plan decoder and encoder templates are heavy to compile, so they are instantiated once,
// in PacketPlan.cpp, for a consumer whose result is boxed; a consumer with any other result
// is run through that one instantiation (planReplyDecoder).
#pragma once

#include <type_traits>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "codec/Hylo.hpp"
#include "codec/LazyBytes.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanCodec.hpp"

namespace zarn::vorl {

// The plan decoder (tag 800, then the two-field record) driving a consumer whose result is a
// Box; the bytes after the plan are left unread.
codec::GetT<codec::Box> planBoxDecoder(const codec::DefaultHylo<Plan, codec::Box>& consumer);

// The plan decoder driving any consumer of plans: the consumer's layers see the parts of the
// plan as they are decoded, and its final result is the decoder's value.
template <class B>
codec::GetT<B> planReplyDecoder(const codec::GenericDefaultHylo<Plan, B>& consumer) {
  if constexpr (std::is_same_v<B, codec::Box>) {
    return planBoxDecoder(consumer);
  } else {
    codec::Fn<codec::Step<B>(codec::Box)> k = consumer.continuation;
    codec::DefaultHylo<Plan, codec::Box> boxed{
        consumer.layer, [k](codec::Box b) -> codec::Step<codec::Box> {
          return codec::mapStep([](B x) { return codec::Box(std::move(x)); }, k(std::move(b)));
        }};
    return codec::GetT<B>(codec::fmapGetT([](codec::Box b) { return b.take<B>(); }, planBoxDecoder(boxed)));
  }
}

// The declared client message: tag 6 + the constructor's index, then its single field bare
// (c6 <PackageID>, c7 <Plan>, c8 <SourceTree>). A tag that names no constructor is refused.
const codec::GetT<ClientPacket>& decodeClientPacket();
codec::LazyBytes encodeClientPacket(const ClientPacket& message);

}  // namespace zarn::vorl
