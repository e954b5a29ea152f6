// The compiled codec of the recursive test type of GenericCodecTesting.hpp.

#include "codec/CompiledImpl.hpp"
#include "codec/GenericCodecTesting.hpp"

template struct zarn::codec::Compiled<zarn::codec::testing::Tree>;
