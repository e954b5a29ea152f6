// The compiled codec of package identifiers of meta systems.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PackageID<zarn::vorl::MetaSystemName>>;
