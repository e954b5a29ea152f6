// The CBOR codecs of the messages: `Progress`, `ServerPacket` and `ClientPacket` through the
// generic record-and-variant codec (tag 6 + alternative index, one-field alternatives written
// bare), the client's shared `ServerPacket` decoder, the daemon's shared `ServerPacket` encoder
// and the bare install request.
//
//   Progress       c6 <indefinite list of 82 <PackageID> <Progress>>   BuildingDeps
//                  c7 83 <optional double> <optional double> <text>    MainProgress
//   ServerPacket   c6 <digest> | c7 <digest> | c8 <Progress> | c9 <optional text>
//   ClientPacket   c6 <PackageID> | c7 <Plan> | c8 <SourceTree>
//   request        83 <system code> 58 20 <digest> <text>   (a bare PackageID)
// An optional value is c6 80 when absent and c7 <value> when present.
//
// Progress and ServerPacket have compiled codecs (PacketCodecProgress.cpp, PacketCodec.cpp);
// the client message's codec is put together by hand in PacketPlan.cpp.
#pragma once

#include "codec/Bytes.hpp"
#include "codec/Compiled.hpp"
#include "codec/GetT.hpp"
#include "codec/Hylo.hpp"
#include "codec/HyloTuple.hpp"
#include "codec/Incremental.hpp"
#include "codec/LazyBytes.hpp"
#include "src/Data/VORL/Packet.hpp"
#include "src/Data/VORL/PlanHylo.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"

namespace zarn::codec {

template <> struct Generic<vorl::BuildingDeps> : Record<vorl::BuildingDeps, &vorl::BuildingDeps::buildingDeps> {};
template <> struct Generic<vorl::MainProgress>
    : Record<vorl::MainProgress, &vorl::MainProgress::progressDuration, &vorl::MainProgress::progressFraction,
             &vorl::MainProgress::progressText> {};
template <> struct Generic<vorl::Progress> : WrappedVariant<vorl::Progress, &vorl::Progress::value> {};

template <> struct Generic<vorl::AskPlan> : Record<vorl::AskPlan, &vorl::AskPlan::askPlan> {};
template <> struct Generic<vorl::AskSource> : Record<vorl::AskSource, &vorl::AskSource::askSource> {};
template <> struct Generic<vorl::SendProgress> : Record<vorl::SendProgress, &vorl::SendProgress::sendProgress> {};
template <> struct Generic<vorl::CompletedInstall>
    : Record<vorl::CompletedInstall, &vorl::CompletedInstall::completedInstall> {};
template <> struct Generic<vorl::ServerPacket> : WrappedVariant<vorl::ServerPacket, &vorl::ServerPacket::value> {};

template <> struct Generic<vorl::InstallPackage>
    : Record<vorl::InstallPackage, &vorl::InstallPackage::installPackage> {};
template <> struct Generic<vorl::SendPlan> : Record<vorl::SendPlan, &vorl::SendPlan::sendPlan> {};
template <> struct Generic<vorl::SendSource> : Record<vorl::SendSource, &vorl::SendSource::sendSource> {};
template <> struct Generic<vorl::ClientPacket> : WrappedVariant<vorl::ClientPacket, &vorl::ClientPacket::value> {};

ZARN_COMPILED_CODEC(vorl::Progress)
ZARN_COMPILED_CODEC(vorl::ServerPacket)

}  // namespace zarn::codec

namespace zarn::vorl {

using incrementalProgress = codec::Incremental<Progress>;
using incrementalServerPacket = codec::Incremental<ServerPacket>;

// A progress report nests one `BuildingDeps` level per link of the dependency chain that is
// waiting, and each such level takes kReportLevelNesting levels of CBOR items. The daemon cuts a
// report off below kMaxReportDepth levels (cutReport), and the client's decoder of daemon
// messages accepts the CBOR nesting that such a report takes, plus the levels around it; past
// that it fails with the nesting message. The bound is far above any real chain, and its
// decoding needs a few MiB of stack at most.
inline constexpr int kReportLevelNesting = 3;
inline constexpr std::size_t kMaxReportDepth = 4096;
// The message's own levels and the report at the bottom of the chain take 3 more.
inline constexpr int kServerPacketNesting = kReportLevelNesting * static_cast<int>(kMaxReportDepth) + 3;

// The levels of `BuildingDeps` in the report's deepest branch (0 for a MainProgress), counted
// no further than `limit` + 1.
std::size_t reportDepth(const Progress& p, std::size_t limit = kMaxReportDepth);
// The report with every `BuildingDeps` at depth `limit` (the outermost at depth 1) emptied of
// its entries: that package still shows as waiting, but not what for. A report no deeper than
// `limit` comes back as it is.
Progress cutReport(const Progress& p, std::size_t limit = kMaxReportDepth);

// The client's decoder of one daemon message, under the nesting limit kServerPacketNesting;
// built once and shared by every thread.
const codec::GetT<ServerPacket>& decodeServerPacket();

// The daemon's encoding of one message into chunks, through one encoding visitor that is built
// once and shared by every thread. Cannot fail.
codec::LazyBytes encodeServerPacket(const ServerPacket& message);

// The encoding of a report as the generic codec writes it, built directly in one buffer with
// little stack per level; `encodeServerPacket` writes reports this way.
codec::Bytes encodeProgressDirect(const Progress& p);
// The `SendProgress` message of a report, as `encodeServerPacket` writes it (without copying the
// report into a message).
codec::Bytes encodeProgressMessage(const Progress& report);

// The bare install request: the encoding of the package identifier, without any tag.
codec::LazyBytes encodeRequest(const PackageID<SystemName>& package);

// The parser of one bare install request.
const codec::GetT<PackageID<SystemName>>& decodeRequest();

// Decoder and encoder of progress reports on their own.
const codec::GetT<Progress>& decodeProgress();
codec::LazyBytes encodeProgress(const Progress& p);

// The progress decoder driving any visitor of progress reports, and the progress encoder: the
// visitor that hands a report's bytes to the consumer.
template <class V> codec::GetT<typename V::Result> progressDecoder(const V& visitor) {
  return codec::decodeIncremental<Progress>(visitor);
}
codec::DefaultHylo<Progress, codec::Unit> progressEncoder(const codec::ChunkConsumer& c);

}  // namespace zarn::vorl
