// The jail record's encoders (the decoders are in ServerJailDecode.cpp, to keep each unit small).
#include "src/Realize/ServerJail.hpp"

#include <cstdint>
#include <vector>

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
  // The encoder's pieces are a few bytes each: they are gathered and written in writes of up to
  // kGather bytes, a small record in one.
  constexpr std::size_t kGather = 64 * 1024;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(4096);
  auto flush = [&] {
    codec::writeAll(fd, buffer.data(), buffer.size(), path.c_str());
    buffer.clear();
  };
  encodeJailInfo(info, [&buffer, &flush, fd, &path](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [&buffer, &flush, fd, &path, b] {
      if (buffer.size() + b.size() > kGather) flush();
      if (b.size() > kGather)
        codec::writeAll(fd, b.data(), b.size(), path.c_str());
      else
        buffer.insert(buffer.end(), b.begin(), b.end());
      return codec::Unit{};
    };
  });
  flush();
}

}  // namespace zarn::realize
