// Receiving one message from a stream of chunks, and sending one: messages are CBOR items back
// to back, so only the decoder of the expected type finds where one ends; bytes read beyond it
// are handed back as the leftover, the start of the next message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Exception.hpp"
#include "codec/GetT.hpp"
#include "codec/LazyBytes.hpp"

namespace zarn::vorl {

// A receive or decode failure of a conversation; the text is the decoder's message unchanged,
// or "connection closed" when the peer closed before a complete message.
class PacketIOError : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

inline constexpr const char* kConnectionClosedMessage = "connection closed";
inline constexpr std::size_t kReadSize = 4096;
// The most bytes one message held in memory may take (a request, a daemon message, a plan);
// a source tree reply, which is streamed, is bounded by its strings alone.
inline constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kUnboundedMessage = ~std::uint64_t{0};
// "message longer than the limit of %d bytes"
std::string messageTooLongMessage(std::uint64_t limit);

// Takes a maximum byte count; returns 1..n bytes, or no bytes once the peer has closed.
using RecvFn = std::function<codec::Bytes(std::size_t)>;
// Writes all of the bytes or raises.
using SendFn = std::function<void(const codec::Bytes&)>;

// Runs the decoder over the leftover and then over reads of at most 4096 bytes until it is done;
// gives the value and the unconsumed rest of the last chunk. A read is made only when the
// decoder needs more input. A decoder failure raises PacketIOError with its message; a peer that
// closes before the message is complete raises PacketIOError "connection closed"; a message
// that has taken more than `maxBytes` bytes without ending raises PacketIOError
// (messageTooLongMessage); errors of recv and of the decoder's own steps pass unchanged.
template <class P>
std::pair<codec::parser_value_t<P>, codec::Bytes> recvPacket(const RecvFn& recv, const P& decoder,
                                                             const codec::Bytes& leftover,
                                                             std::uint64_t maxBytes = kMaxMessageBytes) {
  using A = codec::parser_value_t<P>;
  codec::Bytes chunk = leftover;
  std::size_t pos = 0;
  std::uint64_t taken = 0;  // bytes of the message consumed before `chunk`
  codec::ParseStep<A> s = decoder.step(chunk, pos);
  while (s.isPartial()) {
    codec::GetT<A> next = std::move(s.next());
    taken += chunk.size();
    if (taken > maxBytes) throw PacketIOError(messageTooLongMessage(maxBytes));
    chunk = recv(kReadSize);
    if (chunk.empty()) throw PacketIOError(kConnectionClosedMessage);
    pos = 0;
    s = next.step(chunk, pos);
  }
  if (taken + pos > maxBytes) throw PacketIOError(messageTooLongMessage(maxBytes));
  if (s.isFail()) throw PacketIOError(s.failure().message);
  return {std::move(s.value()), chunk.drop(pos)};
}

// Joins the small pieces of an outgoing message into few large writes: pieces are copied into
// one buffer of at most kSendBufferBytes, which goes out when the next piece would not fit and
// on `flush`; a piece of at least that size goes out as it stands, after what is buffered. The
// bytes reach `send` in order and unchanged; only their split differs. Not thread-safe: one
// sender at a time, as on every connection.
inline constexpr std::size_t kSendBufferBytes = std::size_t{64} << 10;
class SendBuffer {
public:
  explicit SendBuffer(SendFn send) : send_(std::move(send)) {}
  void put(const codec::Bytes& piece);
  // Sends what is buffered; nothing when the buffer is empty.
  void flush();
  // A send that puts each piece into this buffer (which must outlive it).
  SendFn sink();

private:
  SendFn send_;
  std::vector<std::uint8_t> buf_;
};

// Sends the chunks of an encoded message, in order, joined into few large writes (SendBuffer).
void sendChunks(const SendFn& send, const codec::LazyBytes& chunks);

// The socket operations of one connected stream socket (not owned): send writes everything
// (without SIGPIPE), recv reads up to n bytes; both wait interruptibly (codec/Posix.hpp), so a
// stop request reaches a thread blocked in either. Failures raise std::system_error.
SendFn socketSend(int fd);
RecvFn socketRecv(int fd);

// Turns off the delay of small segments on a TCP socket, so that a message's last write leaves
// at once instead of waiting for the peer's acknowledgement of the one before. Sockets of other
// kinds are left as they are.
void setNoDelay(int fd);

}  // namespace zarn::vorl
