// The jail description record's codec: the generic record layout of both records over the
// strict-list, text, integer and map instances, instantiated in this unit only.
#include "src/Realize/ServerJail.hpp"

#include "codec/GenericCodec.hpp"
#include "codec/Hylo.hpp"
#include "codec/Instances.hpp"
#include "codec/Posix.hpp"

namespace zarn::codec {
template <>
struct Generic<realize::JailLimits>
    : Record<realize::JailLimits, &realize::JailLimits::limitsBuildDir, &realize::JailLimits::limitsMemory> {};
template <>
struct Generic<realize::JailInfo>
    : Record<realize::JailInfo, &realize::JailInfo::jailArgs, &realize::JailInfo::jailFileName,
             &realize::JailInfo::jailLimits, &realize::JailInfo::jailEnv, &realize::JailInfo::jailPaths> {};
// One constructor each, not always tagged: tag = index + 6 would be written only for several.
template <>
struct Incremental<realize::JailLimits> : GenericIncremental<realize::JailLimits> {};
template <>
struct Incremental<realize::JailInfo> : GenericIncremental<realize::JailInfo> {};
}  // namespace zarn::codec

namespace zarn::realize {

void encodeJailInfo(const JailInfo& info, const codec::ChunkConsumer& sink) {
  codec::performHylo(codec::encodeIncremental<JailInfo>(sink), info);
}

std::string jailInfoBytes(const JailInfo& info) {
  std::string out;
  encodeJailInfo(info, [&out](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [&out, b] {
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return codec::Unit{};
    };
  });
  return out;
}

void writeJailInfo(int fd, const std::string& path, const JailInfo& info) {
  encodeJailInfo(info, [fd, path](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [fd, path, b] {
      codec::writeAll(fd, b.data(), b.size(), path.c_str());
      return codec::Unit{};
    };
  });
}

codec::GetT<JailInfo> decodeJailInfo() {
  return codec::GetT<JailInfo>(codec::decodeIncremental<JailInfo>(codec::buildHylo<JailInfo>()));
}

codec::GetT<JailLimits> decodeJailLimits() {
  return codec::GetT<JailLimits>(codec::decodeIncremental<JailLimits>(codec::buildHylo<JailLimits>()));
}

}  // namespace zarn::realize
