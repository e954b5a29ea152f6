// The compiled codec of package identifiers of build systems (those of meta systems are in
// PlanCodecPackageIdMeta.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PackageID<zarn::vorl::SystemName>>;
