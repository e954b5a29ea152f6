#include "src/Data/VORL/PacketPlan.hpp"

#include "codec/CborHeader.hpp"
#include "codec/GenericCodec.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"
#include "src/Data/VORL/SourceTreeIncremental.hpp"

namespace zarn::vorl {

// The client message's codec is put together from the compiled codecs of its fields, so that
// the plan codec is not instantiated again for it; the bytes are those of the generic layout
// (tag 6 + index, then the one field bare), and the tag check is the generic one with the
// default tag settings.
namespace {
template <class P, class Wrap>
codec::GetT<ClientPacket> field(const P& decoder, Wrap wrap) {
  return codec::GetT<ClientPacket>(codec::fmapGetT(
      [wrap](auto value) { return ClientPacket{wrap(std::move(value))}; }, codec::nestedGetT(decoder)));
}

codec::GetT<ClientPacket> clientPacketField(std::int64_t index) {
  switch (index) {
    case 0:
      return field(decodeRequest(), [](PackageID<SystemName> p) { return InstallPackage{std::move(p)}; });
    case 1:
      return field(planValueDecoder(), [](Plan p) { return SendPlan{std::move(p)}; });
    default:
      return field(sourceTreeDecoderFor(buildSourceTreeHylo()), [](SourceTree t) { return SendSource{std::move(t)}; });
  }
}
}  // namespace

const codec::GetT<ClientPacket>& decodeClientPacket() {
  static const codec::GetT<ClientPacket> decoder = codec::GetT<ClientPacket>(
      codec::bindGetT(codec::bindGetT(codec::getTagHeader(), codec::TagToIndex<ClientPacket, codec::IncrementalDefaults>{}),
                      [](std::int64_t index) { return clientPacketField(index); }));
  return decoder;
}

codec::LazyBytes encodeClientPacket(const ClientPacket& message) {
  std::vector<codec::Bytes> chunks{
      codec::renderCborHeader(6, codec::defaultTagOffsetEncode(static_cast<std::int64_t>(message.value.index())))};
  auto append = [&chunks](const codec::LazyBytes& b) {
    for (const codec::Bytes& c : b.chunks()) chunks.push_back(c);
  };
  if (const auto* p = std::get_if<InstallPackage>(&message.value)) {
    append(encodeRequest(p->installPackage));
  } else if (const auto* p = std::get_if<SendPlan>(&message.value)) {
    chunks.push_back(planBytes(p->sendPlan));
  } else {
    append(codec::encodeToLazyBytes(std::get<SendSource>(message.value).sendSource));
  }
  return codec::LazyBytes::fromChunks(std::move(chunks));
}

}  // namespace zarn::vorl
