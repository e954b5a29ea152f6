// The compiled decoder of the cipher programs' requests (the rest is in BuiltinsCryptoCodec.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Zarn/Script/BuiltinsCryptoCodec.hpp"

ZARN_COMPILED_CODEC_DECODER(zarn::script::CryptoInput)
