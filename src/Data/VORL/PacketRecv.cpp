#include "src/Data/VORL/PacketRecv.hpp"

#include "codec/Posix.hpp"

namespace zarn::vorl {

std::string messageTooLongMessage(std::uint64_t limit) {
  return "message longer than the limit of " + std::to_string(limit) + " bytes";
}

void sendChunks(const SendFn& send, const codec::LazyBytes& chunks) {
  for (const codec::Bytes& c : chunks.chunks())
    if (!c.empty()) send(c);
}

SendFn socketSend(int fd) {
  return [fd](const codec::Bytes& b) { codec::sendAll(fd, b.data(), b.size()); };
}

RecvFn socketRecv(int fd) {
  return [fd](std::size_t max) { return codec::readChunk(fd, max, "recv"); };
}

}  // namespace zarn::vorl
