// The jail record's encoders (the decoders are in ServerJailDecode.cpp, to keep each unit small).
#include "src/Realize/ServerJail.hpp"

#include "codec/Posix.hpp"
#include "src/Realize/ServerJailCodec.hpp"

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

}  // namespace zarn::realize
