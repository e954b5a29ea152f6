// The request codec of the cipher programs, through the generic record-and-variant layer with
// its default tag settings (tag = variant index + 6, always present: the type has four
// variants). Only this unit instantiates it.
// g++ 12 takes the variant index inside a box moved out of a visitor step for unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "codec/CompiledImpl.hpp"
#include "codec/IncrementalChunks.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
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
template struct Compiled<script::CryptoInput>;

}  // namespace zarn::codec

namespace zarn::script {

void encodeCryptoInput(const CryptoInput& request, const std::function<void(const codec::Bytes&)>& write) {
  codec::ChunkConsumer consumer = [&write](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [&write, b] {
      write(b);
      return codec::Unit{};
    };
  };
  codec::performHylo(codec::encodeIncremental<CryptoInput>(consumer), request);
}

const codec::GetT<CryptoInput>& decodeCryptoInput() {
  static const codec::GetT<CryptoInput> decoder =
      codec::decodeIncremental<CryptoInput>(codec::buildHylo<CryptoInput>());
  return decoder;
}

codec::Bytes metaIdBytes(const MetaID& id) {
  codec::OutputBuilder builder;
  codec::performHylo(vorl::metaIdEncoderFor(codec::tellChunk(builder)), id);
  std::string out;
  for (auto c = builder.finish().cursor(); auto piece = c.next();) out.append(piece->view());
  return codec::Bytes::adopt(std::move(out));
}

}  // namespace zarn::script
