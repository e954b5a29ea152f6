// The compiled encoder of the cipher programs' requests (the rest is in BuiltinsCryptoCodec.cpp).
#include "codec/CompiledImpl.hpp"
#include "src/Zarn/Script/BuiltinsCryptoCodec.hpp"

ZARN_COMPILED_CODEC_ENCODER(zarn::script::CryptoInput)
