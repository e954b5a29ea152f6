// The compiled codecs of the test record types of GenericCodecTesting.hpp.
#include "codec/CompiledImpl.hpp"
#include "codec/GenericCodecTesting.hpp"

template struct zarn::codec::Compiled<zarn::codec::testing::Empty>;
template struct zarn::codec::Compiled<zarn::codec::testing::One>;
template struct zarn::codec::Compiled<zarn::codec::testing::Two>;
template struct zarn::codec::Compiled<zarn::codec::testing::Three>;
