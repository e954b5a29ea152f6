// The compiled codec of component paths.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

// Explicit instantiation emits the codec's members for this path type here, where the
// implementation header supplies the template bodies it needs.
template struct zarn::codec::Compiled<zarn::vorl::PathFrom<zarn::vorl::ComponentID>>;

namespace zarn::vorl {

codec::DefaultHylo<PathFrom<ComponentID>, codec::Unit> pathFromEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<PathFrom<ComponentID>>(c);
}

}  // namespace zarn::vorl
