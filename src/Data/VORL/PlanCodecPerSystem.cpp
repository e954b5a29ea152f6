// The compiled codec of memory limits per system, one of the per-system values inside plans
// (source trees per system are in PlanCodecPerSystemSource.cpp, package references in
// PlanCodecPackageRef.cpp, environment strings and limits in PlanCodecEnvString.cpp,
// PlanCodecEnvPerSystem.cpp and PlanCodecEnvLimits.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::PerSystem<std::int64_t>>;
