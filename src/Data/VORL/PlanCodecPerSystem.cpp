// The compiled codecs of the per-system values inside plans: package references, memory limits
// and source trees per system (environment strings and limits are in PlanCodecEnvString.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PackageRef>;
template struct zarn::codec::Compiled<zarn::vorl::PerSystem<std::int64_t>>;
template struct zarn::codec::Compiled<zarn::vorl::PerSystem<zarn::vorl::SourceID>>;
