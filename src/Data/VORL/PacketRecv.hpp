// Receiving one message from a stream of chunks, and sending one: messages are CBOR items back
// to back, so only the decoder of the expected type finds where one ends; bytes read beyond it
// are handed back as the leftover, the start of the next message.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "codec/LazyBytes.hpp"

namespace zarn::vorl {

// A receive or decode failure of a conversation; the text is the decoder's message unchanged,
// or "connection closed" when the peer closed before a complete message.
class PacketIOError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kConnectionClosedMessage = "connection closed";
inline constexpr std::size_t kReadSize = 4096;

// Takes a maximum byte count; returns 1..n bytes, or no bytes once the peer has closed.
using RecvFn = std::function<codec::Bytes(std::size_t)>;
// Writes all of the bytes or raises.
using SendFn = std::function<void(const codec::Bytes&)>;

// Runs the decoder over the leftover and then over reads of at most 4096 bytes until it is done;
// gives the value and the unconsumed rest of the last chunk. A read is made only when the
// decoder needs more input. A decoder failure raises PacketIOError with its message; a peer that
// closes before the message is complete raises PacketIOError "connection closed"; errors of recv
// and of the decoder's own steps pass unchanged.
template <class P>
std::pair<codec::parser_value_t<P>, codec::Bytes> recvPacket(const RecvFn& recv, const P& decoder,
                                                             const codec::Bytes& leftover) {
  using A = codec::parser_value_t<P>;
  codec::Bytes chunk = leftover;
  std::size_t pos = 0;
  codec::ParseStep<A> s = decoder.step(chunk, pos);
  while (s.isPartial()) {
    codec::GetT<A> next = std::move(s.next());
    chunk = recv(kReadSize);
    if (chunk.empty()) throw PacketIOError(kConnectionClosedMessage);
    pos = 0;
    s = next.step(chunk, pos);
  }
  if (s.isFail()) throw PacketIOError(s.failure().message);
  return {std::move(s.value()), chunk.drop(pos)};
}

// Hands each chunk of an encoded message to send, in order.
void sendChunks(const SendFn& send, const codec::LazyBytes& chunks);

// The socket operations of one connected stream socket (not owned): send writes everything
// (without SIGPIPE), recv reads up to n bytes; both wait interruptibly (codec/Posix.hpp), so a
// stop request reaches a thread blocked in either. Failures raise std::system_error.
SendFn socketSend(int fd);
RecvFn socketRecv(int fd);

}  // namespace zarn::vorl
