#include "src/Data/VORL/PacketRecv.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace zarn::vorl {

void sendChunks(const SendFn& send, const codec::LazyBytes& chunks) {
  for (const codec::Bytes& c : chunks.chunks())
    if (!c.empty()) send(c);
}

SendFn socketSend(int fd) {
  return [fd](const codec::Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "send");
      }
      done += static_cast<std::size_t>(n);
    }
  };
}

RecvFn socketRecv(int fd) {
  return [fd](std::size_t max) {
    std::vector<std::uint8_t> buf(max);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "recv");
      }
      buf.resize(static_cast<std::size_t>(n));
      return codec::Bytes::adopt(std::move(buf));
    }
  };
}

}  // namespace zarn::vorl
