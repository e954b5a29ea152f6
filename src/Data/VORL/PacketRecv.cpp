#include "src/Data/VORL/PacketRecv.hpp"

#include <vector>

#include "codec/Posix.hpp"

namespace zarn::vorl {

void sendChunks(const SendFn& send, const codec::LazyBytes& chunks) {
  for (const codec::Bytes& c : chunks.chunks())
    if (!c.empty()) send(c);
}

SendFn socketSend(int fd) {
  return [fd](const codec::Bytes& b) { codec::sendAll(fd, b.data(), b.size()); };
}

RecvFn socketRecv(int fd) {
  return [fd](std::size_t max) {
    std::vector<std::uint8_t> buf(max);
    buf.resize(codec::readSome(fd, buf.data(), max, "recv"));
    return codec::Bytes::adopt(std::move(buf));
  };
}

}  // namespace zarn::vorl
