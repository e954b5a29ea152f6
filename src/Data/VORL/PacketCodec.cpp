// The shared message encoders and decoders of daemon messages (their compiled codec is in
// PacketCodecServer.cpp and PacketCodecServerBytes.cpp).
#include "src/Data/VORL/PacketCodec.hpp"

#include "src/Data/VORL/PlanIncremental.hpp"

namespace zarn::vorl {

namespace {
// The builder of the message being encoded on this thread: the shared encoding visitor's
// consumer hands its chunks to it.
thread_local codec::OutputBuilder* currentBuilder = nullptr;

const codec::DefaultHylo<ServerPacket, codec::Unit>& serverPacketEncodingVisitor() {
  static const auto visitor = codec::encodeIncremental<ServerPacket>([](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [b = std::move(b)]() {
      currentBuilder->encodeChunkStep(b);
      return codec::Unit{};
    };
  });
  return visitor;
}
}  // namespace

const codec::GetT<ServerPacket>& decodeServerPacket() {
  static const codec::GetT<ServerPacket> decoder =
      codec::decodeIncremental<ServerPacket>(codec::buildHylo<ServerPacket>());
  return decoder;
}

codec::LazyBytes encodeServerPacket(const ServerPacket& message) {
  codec::OutputBuilder builder;
  codec::OutputBuilder* saved = currentBuilder;
  currentBuilder = &builder;
  try {
    codec::performHylo(serverPacketEncodingVisitor(), message);
  } catch (...) {
    currentBuilder = saved;
    throw;
  }
  currentBuilder = saved;
  return builder.finish();
}

codec::LazyBytes encodeRequest(const PackageID<SystemName>& package) {
  return codec::encodeToLazyBytes(package);
}

const codec::GetT<PackageID<SystemName>>& decodeRequest() {
  static const codec::GetT<PackageID<SystemName>> decoder = codec::GetT<PackageID<SystemName>>(
      codec::decodeIncremental<PackageID<SystemName>>(codec::buildHylo<PackageID<SystemName>>()));
  return decoder;
}

const codec::GetT<Progress>& decodeProgress() {
  static const codec::GetT<Progress> decoder =
      codec::GetT<Progress>(codec::decodeIncremental<Progress>(codec::buildHylo<Progress>()));
  return decoder;
}

codec::LazyBytes encodeProgress(const Progress& p) { return codec::encodeToLazyBytes(p); }

codec::DefaultHylo<Progress, codec::Unit> progressEncoder(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<Progress>(c);
}

}  // namespace zarn::vorl
