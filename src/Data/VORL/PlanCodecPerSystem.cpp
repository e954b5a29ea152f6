// The compiled codecs of the per-system values inside plans: memory limits and source trees
// per system (package references are in PlanCodecPackageRef.cpp, environment strings and
// limits in PlanCodecEnvString.cpp and PlanCodecEnvLimits.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PerSystem<std::int64_t>>;
template struct zarn::codec::Compiled<zarn::vorl::PerSystem<zarn::vorl::SourceID>>;
