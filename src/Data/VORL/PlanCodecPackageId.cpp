// The compiled codecs of package identifiers of both system types.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PackageID<zarn::vorl::SystemName>>;
template struct zarn::codec::Compiled<zarn::vorl::PackageID<zarn::vorl::MetaSystemName>>;
