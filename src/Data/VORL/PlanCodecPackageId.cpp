// The compiled codecs of package identifiers of build systems and of meta systems: one record
// template over two system types, whose instantiations share most of their code and so compile
// together.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PackageID<zarn::vorl::SystemName>>;
template struct zarn::codec::Compiled<zarn::vorl::PackageID<zarn::vorl::MetaSystemName>>;
