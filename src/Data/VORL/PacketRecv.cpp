#include "src/Data/VORL/PacketRecv.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

#include "codec/Posix.hpp"

namespace zarn::vorl {

std::string messageTooLongMessage(std::uint64_t limit) {
  return "message longer than the limit of " + std::to_string(limit) + " bytes";
}

void SendBuffer::put(const codec::Bytes& piece) {
  if (piece.empty()) return;
  if (buf_.size() + piece.size() > kSendBufferBytes) flush();
  if (piece.size() >= kSendBufferBytes) {
    send_(piece);
    return;
  }
  buf_.insert(buf_.end(), piece.begin(), piece.end());
}

void SendBuffer::flush() {
  if (buf_.empty()) return;
  // The buffer is handed over whole and a fresh one started, so `send` may keep the bytes.
  std::vector<std::uint8_t> out;
  out.swap(buf_);
  send_(codec::Bytes::adopt(std::move(out)));
}

SendFn SendBuffer::sink() {
  return [this](const codec::Bytes& piece) { put(piece); };
}

void sendChunks(const SendFn& send, const codec::LazyBytes& chunks) {
  SendBuffer buffer(send);
  for (codec::LazyBytes::Cursor c = chunks.cursor();;) {
    std::optional<codec::Bytes> piece = c.next();
    if (!piece) break;
    buffer.put(*piece);
  }
  buffer.flush();
}

SendFn socketSend(int fd) {
  return [fd](const codec::Bytes& b) { codec::sendAll(fd, b.data(), b.size()); };
}

void setNoDelay(int fd) {
  int one = 1;
  // Fails harmlessly (ENOTSUP, ENOPROTOOPT) on a socket that is not TCP.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RecvFn socketRecv(int fd) {
  return [fd](std::size_t max) { return codec::readChunk(fd, max, "recv"); };
}

}  // namespace zarn::vorl
