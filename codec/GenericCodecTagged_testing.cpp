// The compiled codecs of the always-tagged test types of GenericCodecTesting.hpp.
#include "codec/CompiledImpl.hpp"
#include "codec/GenericCodecTesting.hpp"

template struct zarn::codec::Compiled<zarn::codec::testing::Planish>;
template struct zarn::codec::Compiled<zarn::codec::testing::PlanishEmpty>;
template struct zarn::codec::Compiled<zarn::codec::testing::AlwaysWrap>;
