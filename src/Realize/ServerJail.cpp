// The jail record's encoders (the decoders are in ServerJailDecode.cpp, to keep each unit small).
#include "src/Realize/ServerJail.hpp"

#include <cstdint>
#include <string>

#include "codec/CborHeader.hpp"
#include "codec/Posix.hpp"
#include "src/Realize/ServerJailCodec.hpp"

namespace zarn::realize {

void encodeJailInfo(const JailInfo& info, const codec::ChunkConsumer& sink) {
  codec::performHylo(codec::encodeIncremental<JailInfo>(sink), info);
}

namespace {

// The record's bytes written straight into one string, as the layout in ServerJail.hpp gives
// them: it is written for every build step, and the record framework hands its pieces over a
// few bytes at a time, each through a step of its own.
class DirectEncoder {
public:
  std::string out;

  void head(std::uint8_t major, std::uint64_t n) {
    std::uint8_t header[9];
    codec::OutputRange room{header, header + sizeof header};
    codec::encodeCborHeader(major, static_cast<std::int64_t>(n), room);
    out.append(reinterpret_cast<const char*>(header), static_cast<std::size_t>(room.pos - header));
  }
  void text(const std::string& t) {
    head(3, t.size());
    out += t;
  }
  void texts(const codec::StrictList<std::string>& list) {
    head(4, list.list.size());
    for (const auto& t : list.list) text(t);
  }
  void integer(std::int64_t v) {
    if (v >= 0)
      head(0, static_cast<std::uint64_t>(v));
    else
      head(1, ~static_cast<std::uint64_t>(v));  // -1 - v
  }
};

}  // namespace

std::string jailInfoBytes(const JailInfo& info) {
  DirectEncoder e;
  e.out.reserve(512);
  e.head(4, 5);
  e.texts(info.jailArgs);
  e.text(info.jailFileName);
  e.head(4, 2);
  e.text(info.jailLimits.limitsBuildDir);
  e.integer(info.jailLimits.limitsMemory);
  // A std::map of strings is in ascending order of their bytes already.
  e.head(5, info.jailEnv.size());
  for (const auto& [name, value] : info.jailEnv) {
    e.text(name);
    e.text(value);
  }
  e.texts(info.jailPaths);
  return std::move(e.out);
}

void writeJailInfo(int fd, const std::string& path, const JailInfo& info) {
  const std::string bytes = jailInfoBytes(info);
  codec::writeAll(fd, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), path.c_str());
}

}  // namespace zarn::realize
