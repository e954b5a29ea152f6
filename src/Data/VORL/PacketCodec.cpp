// The shared message encoders and decoders of daemon messages (their compiled codec is in
// PacketCodecServer.cpp and PacketCodecServerBytes.cpp).
#include "src/Data/VORL/PacketCodec.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/Data/VORL/PlanIncremental.hpp"

namespace zarn::vorl {

namespace {
// The builder of the message being encoded on this thread: the shared encoding visitor's
// consumer hands its chunks to it.
thread_local codec::OutputBuilder* currentBuilder = nullptr;

// Built on the first call and shared by all threads, so it can't hold a builder of its own: each
// step looks up `currentBuilder` when it runs. Run it only while encodeServerPacket has that
// pointer set on the same thread.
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
  static const codec::GetT<ServerPacket> decoder = codec::GetT<ServerPacket>(codec::withNestingLimit(
      kServerPacketNesting, codec::decodeIncremental<ServerPacket>(codec::buildHylo<ServerPacket>())));
  return decoder;
}

// Each level adds one to its deepest child, which gets a limit one smaller. With limit 2 and a
// chain of five, the calls see limits 2, 1 and 0 and return 3, 2 and 1, so 3 means "too deep".
std::size_t reportDepth(const Progress& p, std::size_t limit) {
  const auto* deps = std::get_if<BuildingDeps>(&p.value);
  if (!deps) return 0;
  std::size_t deepest = 0;
  // Below the limit nothing more counts: the walk never goes deeper than limit + 1.
  if (limit > 0)
    for (const auto& entry : deps->buildingDeps) {
      deepest = std::max(deepest, reportDepth(entry.second, limit - 1));
      // A child called with limit - 1 returns at most `limit`, so no later sibling can raise the
      // result.
      if (deepest >= limit) break;
    }
  return deepest + 1;
}

namespace {
// `levels` counts the levels that may still appear, this one included. With 2, this level keeps
// its packages and any `BuildingDeps` right below it is emptied.
Progress cutBelow(const Progress& p, std::size_t levels) {
  const auto* deps = std::get_if<BuildingDeps>(&p.value);
  if (!deps) return p;
  // A limit of 0 also ends here, so a `BuildingDeps` report still comes back as an empty one,
  // never as another alternative.
  if (levels <= 1) return mkBuildingDeps({});
  BuildingDeps::Entries kept;
  kept.reserve(deps->buildingDeps.size());
  for (const auto& entry : deps->buildingDeps) kept.emplace_back(entry.first, cutBelow(entry.second, levels - 1));
  return mkBuildingDeps(std::move(kept));
}
}  // namespace

Progress cutReport(const Progress& p, std::size_t limit) {
  // Measuring first spares a report within the limit the level-by-level rebuild, and both walks
  // stay bounded however deep the report is.
  if (reportDepth(p, limit) <= limit) return p;
  return cutBelow(p, limit);
}

namespace {
// Writes a CBOR item head: the major type in the top three bits, then `n` in the shortest form
// that holds it. Major 3 with n = 300 gives 79 01 2c.
void appendHeader(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t n) {
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(m | n));
    return;
  }
  int bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffu ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void appendOptionalDouble(std::vector<std::uint8_t>& out, const std::optional<double>& d) {
  if (!d) {
    out.push_back(0xc6);
    out.push_back(0x80);
    return;
  }
  out.push_back(0xc7);
  out.push_back(0xfb);
  std::uint64_t bits;
  // Copying the bits out and shifting them from the top gives big-endian order on any host: 1.0
  // becomes c7 fb 3f f0 and six zero bytes.
  std::memcpy(&bits, &*d, sizeof bits);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// The bytes the generic codec writes for a report, written straight into one buffer: one small
// frame per level of the report, so that a report as deep as kMaxReportDepth takes little stack.
void appendProgress(std::vector<std::uint8_t>& out, const Progress& p) {
  if (const auto* m = std::get_if<MainProgress>(&p.value)) {
    out.push_back(0xc7);
    out.push_back(0x83);
    appendOptionalDouble(out, m->progressDuration);
    appendOptionalDouble(out, m->progressFraction);
    // The length counts bytes, not characters, as CBOR requires for text.
    appendHeader(out, 3, m->progressText.size());
    out.insert(out.end(), m->progressText.begin(), m->progressText.end());
    return;
  }
  out.push_back(0xc6);
  // The list has no count up front, so the closing 0xff must follow the last entry; an empty
  // report is c6 9f ff.
  out.push_back(0x9f);
  for (const auto& [package, progress] : std::get<BuildingDeps>(p.value).buildingDeps) {
    out.push_back(0x82);
    for (const codec::Bytes& c : codec::encodeToLazyBytes(package).chunks()) out.insert(out.end(), c.begin(), c.end());
    appendProgress(out, progress);
  }
  out.push_back(0xff);
}
}  // namespace

codec::Bytes encodeProgressDirect(const Progress& p) {
  std::vector<std::uint8_t> out;
  appendProgress(out, p);
  return codec::Bytes::adopt(std::move(out));
}

codec::Bytes encodeProgressMessage(const Progress& report) {
  std::vector<std::uint8_t> out;
  // The tag is 6 plus the index of `SendProgress` among the message alternatives, 2.
  out.push_back(0xc8);
  appendProgress(out, report);
  return codec::Bytes::adopt(std::move(out));
}

codec::LazyBytes encodeServerPacket(const ServerPacket& message) {
  if (const auto* report = std::get_if<SendProgress>(&message.value))
    return codec::LazyBytes::fromChunk(encodeProgressMessage(report->sendProgress));
  codec::OutputBuilder builder;
  // The previous pointer is put back on both exits, so an encoding already under way on this
  // thread keeps its builder and none is left pointing at this dead local.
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

// Each call builds a new visitor tied to `c`, unlike the shared one for daemon messages.
codec::DefaultHylo<Progress, codec::Unit> progressEncoder(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<Progress>(c);
}

}  // namespace zarn::vorl
