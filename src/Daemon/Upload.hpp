// Receiving a source tree from the client in stages: the calling thread receives and decodes,
// one thread hashes the bytes the decoder consumed and one thread drives the tree's sink (the
// writer of the tree to disk). Bounded queues join the stages, so the memory of a transfer does
// not grow with the tree, and a slow stage holds the others back down to the socket.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "codec/Bytes.hpp"
#include "src/Data/VORL/PacketRecv.hpp"
#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::daemon {

// The bounds of one transfer. Pieces in the queues are slices of the receive blocks, so the
// memory held stays near the queued bytes plus a block or two.
struct UploadBounds {
  std::size_t readBytes = 256 * 1024;             // the most one receive asks for
  std::size_t queueBytes = std::size_t{2} << 20;  // bytes waiting in each queue (one item may pass it)
  std::size_t queueItems = 4096;                  // items waiting in each queue
};

// Decodes one encoded tree from `leftover` and then from receives of at most `readBytes`,
// driving `sink` with its events, and gives the SHA-256 of exactly the bytes the tree took and
// the unconsumed rest of the last chunk. It returns only after every event has reached the sink
// and both helper threads have ended, on every path.
// Errors: a decoder failure raises PacketIOError with its message, a peer that closes before
// the tree is complete PacketIOError "connection closed"; errors of recv and stop requests pass
// unchanged (waiting for room in a queue is interruptible). An exception of the sink ends the
// transfer and is raised in place of any later error, as when the sink is driven directly.
std::pair<vorl::Sha2_256, codec::Bytes> receiveSourceTree(const vorl::RecvFn& recv, const codec::Bytes& leftover,
                                                          vorl::SourceTreeSink& sink,
                                                          const UploadBounds& bounds = {});

// Asks for the tree with `id` and gives its reader (see vorl::askWith): the reader receives the
// tree into `sink` with receiveSourceTree and checks its digest (HashMismatchError).
std::pair<std::function<codec::Unit()>, vorl::Slot> askSourceStaged(const vorl::SendFn& send,
                                                                       const vorl::RecvFn& recv,
                                                                       const vorl::Lock& lock,
                                                                       const vorl::SourceID& id,
                                                                       std::shared_ptr<vorl::SourceTreeSink> sink,
                                                                       vorl::Slot previous,
                                                                       const UploadBounds& bounds = {});

}  // namespace zarn::daemon
