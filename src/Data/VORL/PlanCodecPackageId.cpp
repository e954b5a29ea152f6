// The compiled codecs of package identifiers (of both system types) and component paths.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PackageID<zarn::vorl::SystemName>>;
template struct zarn::codec::Compiled<zarn::vorl::PackageID<zarn::vorl::MetaSystemName>>;
template struct zarn::codec::Compiled<zarn::vorl::PathFrom<zarn::vorl::ComponentID>>;

namespace zarn::vorl {

codec::DefaultHylo<PathFrom<ComponentID>, codec::Unit> pathFromEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<PathFrom<ComponentID>>(c);
}

}  // namespace zarn::vorl
