// The compiled decoder of the cipher programs' requests (the rest is in BuiltinsCryptoCodec.cpp).
// g++ 12 takes the variant index inside a box moved out of a visitor step for unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "codec/CompiledImpl.hpp"
#include "src/Zarn/Script/BuiltinsCryptoCodec.hpp"

ZARN_COMPILED_CODEC_DECODER(zarn::script::CryptoInput)
