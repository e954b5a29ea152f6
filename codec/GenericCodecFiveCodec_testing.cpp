// The compiled decoder and encoder of the five-constructor test variant of
// GenericCodecTesting.hpp.

#include "codec/CompiledImpl.hpp"
#include "codec/GenericCodecTesting.hpp"

ZARN_COMPILED_CODEC_DECODER(zarn::codec::testing::Five)
ZARN_COMPILED_CODEC_ENCODER(zarn::codec::testing::Five)
