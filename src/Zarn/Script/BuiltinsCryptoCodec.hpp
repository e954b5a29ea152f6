// The generic layout of the cipher programs' requests and their compiled codec's declaration,
// for the units that compile the codec's operations (BuiltinsCryptoCodec*.cpp) and no other.
#pragma once

#include "codec/Compiled.hpp"
#include "codec/Generic.hpp"
#include "src/Zarn/Script/BuiltinsCrypto.hpp"

namespace zarn::codec {

template <> struct Generic<script::NewPrivateKey> : Record<script::NewPrivateKey> {};
template <> struct Generic<script::PublicKey> : Record<script::PublicKey, &script::PublicKey::privKey> {};
template <>
struct Generic<script::Sign> : Record<script::Sign, &script::Sign::sign_privKey, &script::Sign::sign_data> {};
template <>
struct Generic<script::Verify>
    : Record<script::Verify, &script::Verify::verify_pubKey, &script::Verify::verify_data,
             &script::Verify::verify_sig> {};
template <> struct Generic<script::CryptoInput> : WrappedVariant<script::CryptoInput, &script::CryptoInput::value> {};

ZARN_COMPILED_CODEC(script::CryptoInput)

}  // namespace zarn::codec
