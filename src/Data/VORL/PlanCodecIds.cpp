// The compiled codecs of the plan model's identifiers: digests and components (package
// identifiers are in PlanCodecPackageId.cpp, component paths in PlanCodecPathFrom.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PlanID>;
template struct zarn::codec::Compiled<zarn::vorl::SourceID>;
template struct zarn::codec::Compiled<zarn::vorl::MetaID>;
template struct zarn::codec::Compiled<zarn::vorl::ComponentID>;

namespace zarn::vorl {

codec::DefaultHylo<PlanID, codec::Unit> planIdEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<PlanID>(c);
}
codec::DefaultHylo<SourceID, codec::Unit> sourceIdEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<SourceID>(c);
}
codec::DefaultHylo<MetaID, codec::Unit> metaIdEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<MetaID>(c);
}
codec::DefaultHylo<ComponentID, codec::Unit> componentIdEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<ComponentID>(c);
}

}  // namespace zarn::vorl
