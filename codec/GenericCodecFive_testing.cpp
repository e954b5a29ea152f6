// The compiled walk, hoist and rebuilding layer of the five-constructor test variant of
// GenericCodecTesting.hpp (its decoder and encoder are in GenericCodecFiveCodec_testing.cpp).
#include "codec/CompiledImpl.hpp"
#include "codec/GenericCodecTesting.hpp"

ZARN_COMPILED_CODEC_PERFORM(zarn::codec::testing::Five)
ZARN_COMPILED_CODEC_HOIST(zarn::codec::testing::Five)
ZARN_COMPILED_CODEC_BUILD(zarn::codec::testing::Five)
