// The compiled codec of the three-constructor test variant of GenericCodecTesting.hpp.
#include "codec/CompiledImpl.hpp"
#include "codec/GenericCodecTesting.hpp"

template struct zarn::codec::Compiled<zarn::codec::testing::ABC>;
