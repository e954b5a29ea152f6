// The request codec of the cipher programs, through the generic record-and-variant layer with
// its default tag settings (tag = variant index + 6, always present: the type has four
// variants). Its decoder and encoder are compiled in BuiltinsCryptoCodecDecode.cpp and
// BuiltinsCryptoCodecEncode.cpp.
// g++ 12 takes the variant index inside a box moved out of a visitor step for unset.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "codec/CompiledImpl.hpp"
#include "codec/IncrementalChunks.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Zarn/Script/BuiltinsCryptoCodec.hpp"

ZARN_COMPILED_CODEC_PERFORM(zarn::script::CryptoInput)
ZARN_COMPILED_CODEC_HOIST(zarn::script::CryptoInput)
ZARN_COMPILED_CODEC_BUILD(zarn::script::CryptoInput)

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
