// The daemon's `Client` over one connection: the install request is read with the receive
// loop, every outgoing message is sent whole under the connection lock, and each question
// returns a reader that receives the reply later, in question order, through a chain of
// leftover slots, and accepts it only when the SHA-256 of exactly its bytes is the identifier
// asked for. The first failing (or dropped) reader poisons the connection: every pending and
// later reader fails with its error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "codec/GetTHashed.hpp"
#include "src/Data/VORL/PacketClient.hpp"
#include "src/Data/VORL/PacketPlan.hpp"
#include "src/Data/VORL/SourceTreeIncremental.hpp"

namespace zarn::vorl {

// Serialises the outgoing messages of one connection, one message per hold.
struct ConnectionLock {
  std::mutex mutex;
};

// The received-but-unconsumed bytes of the connection, passed from one reader to the next.
class LeftoverSlot {
public:
  struct Chain {
    std::mutex mu;
    std::condition_variable cv;
    std::exception_ptr failure;  // set by the first failing reader
  };
  static std::shared_ptr<LeftoverSlot> full(std::shared_ptr<Chain> chain, codec::Bytes b);
  static std::shared_ptr<LeftoverSlot> empty(std::shared_ptr<Chain> chain);
  // Waits until the slot is full and takes its bytes; raises the connection's failure instead.
  codec::Bytes take();
  void put(codec::Bytes b);
  // Fails this and every other reader of the connection with `e` (the first failure stays).
  void poison(std::exception_ptr e);
  const std::shared_ptr<Chain>& chain() const { return chain_; }

private:
  explicit LeftoverSlot(std::shared_ptr<Chain> c) : chain_(std::move(c)) {}
  std::shared_ptr<Chain> chain_;
  std::optional<codec::Bytes> bytes_;
};

using Slot = std::shared_ptr<LeftoverSlot>;
using Lock = std::shared_ptr<ConnectionLock>;

inline constexpr const char* kReaderDroppedMessage = "an earlier reply was never read";
inline constexpr const char* kReaderRunTwiceMessage = "a reply reader was run twice";

// Sends one message whole while holding the lock.
void sendServerPacket(const SendFn& send, ConnectionLock& lock, const ServerPacket& message);

// Sends one progress report whole while holding the lock, cut off below kMaxReportDepth
// levels so that the client accepts it however deep the build.
void sendProgressReport(const SendFn& send, ConnectionLock& lock, const Progress& report);

// The bare request, its line on standard output, the lock and the first slot.
std::tuple<PackageID<SystemName>, Lock, Slot> socketGetRequest(const RecvFn& recv);

namespace packet_detail {
// Marks a reader that has run; a reader dropped without running poisons the connection.
struct ReaderGuard {
  Slot next;
  std::atomic<bool> ran{false};
  ~ReaderGuard() {
    if (!ran && next) next->poison(std::make_exception_ptr(PacketIOError(kReaderDroppedMessage)));
  }
};
}  // namespace packet_detail

// Sends `question` and gives the reader of its reply: the reader waits for the leftover of the
// reply before it, runs `receive(leftover)` (which yields the value and the unconsumed rest)
// and hands the rest on; a failing (or dropped) reader poisons the connection.
template <class B, class Receive>
std::pair<std::function<B()>, Slot> askWith(const SendFn& send, const Lock& lock, const ServerPacket& question,
                                            Receive receive, Slot previous) {
  Slot next = LeftoverSlot::empty(previous->chain());
  sendServerPacket(send, *lock, question);
  auto guard = std::make_shared<packet_detail::ReaderGuard>();
  guard->next = next;
  std::function<B()> reader = [receive = std::move(receive), previous, guard]() -> B {
    // Its previous slot is filled once: a second run would wait for ever.
    if (guard->ran.exchange(true)) throw std::logic_error(kReaderRunTwiceMessage);
    codec::Bytes leftover = previous->take();
    try {
      std::pair<B, codec::Bytes> got = receive(leftover);
      guard->next->put(std::move(got.second));
      return std::move(got.first);
    } catch (...) {
      guard->next->poison(std::current_exception());
      throw;
    }
  };
  return {std::move(reader), std::move(next)};
}

// Asks for the object with `id` (message `question`); the reader decodes the reply with
// `decoder` (a parser of B that drives the consumer), checks its digest and yields B. A reply
// longer than `maxBytes` fails like any other (see recvPacket).
template <class B, class Decoder>
std::pair<std::function<B()>, Slot> askVerified(const SendFn& send, const RecvFn& recv, const Lock& lock,
                                                const ServerPacket& question, const Sha2_256& id,
                                                Decoder decoder, Slot previous,
                                                std::uint64_t maxBytes = kMaxMessageBytes) {
  auto receive = [recv, id, decoder = std::move(decoder), maxBytes](const codec::Bytes& leftover) {
    auto [result, rest] = recvPacket(recv, codec::runGetTHashed(decoder), leftover, maxBytes);
    const Sha2_256& actual = result.first;
    if (!(actual == id)) throwHashMismatch(id, actual);
    return std::pair<B, codec::Bytes>(std::move(result.second), std::move(rest));
  };
  return askWith<B>(send, lock, question, std::move(receive), std::move(previous));
}

// Asks for the plan with `id`; the reader decodes the reply with the plan decoder driving
// `consumer`, checks its digest and yields the consumer's result.
template <class PlanOut>
std::pair<std::function<PlanOut()>, Slot> askPlan(const SendFn& send, const RecvFn& recv, const Lock& lock,
                                                  const PlanID& id, const codec::DefaultHylo<Plan, PlanOut>& consumer,
                                                  Slot previous) {
  return askVerified<PlanOut>(send, recv, lock, ServerPacket{AskPlan{id}}, id.digest, planReplyDecoder(consumer),
                              std::move(previous));
}

// The daemon's common case: the reader yields the plan itself.
std::pair<std::function<Plan()>, Slot> askPlanValue(const SendFn& send, const RecvFn& recv, const Lock& lock,
                                                    const PlanID& id, Slot previous);

// Asks for the source tree with `id`; the reader decodes the reply driving `consumer` (the
// rebuilding visitor, or the writer of the tree to disk), checks its digest and yields the
// consumer's result. A tree streams through the consumer, so the reply as a whole has no bound;
// each string in it has the decoder's.
template <class SourceOut>
std::pair<std::function<SourceOut()>, Slot> askSource(const SendFn& send, const RecvFn& recv, const Lock& lock,
                                                      const SourceID& id,
                                                      const codec::DefaultHylo<SourceTree, SourceOut>& consumer,
                                                      Slot previous) {
  return askVerified<SourceOut>(send, recv, lock, ServerPacket{AskSource{id}}, id.digest,
                                sourceTreeDecoderFor(consumer), std::move(previous), kUnboundedMessage);
}

template <class PlanOut, class SourceOut>
using DaemonClient = Client<Lock, Slot, codec::Unit, codec::DefaultHylo<Plan, PlanOut>, PlanOut,
                            codec::DefaultHylo<SourceTree, SourceOut>, SourceOut>;

// The daemon's record over a connection's send and receive. Nothing is sent or received here.
template <class PlanOut, class SourceOut>
DaemonClient<PlanOut, SourceOut> socketClient(SendFn send, RecvFn recv) {
  DaemonClient<PlanOut, SourceOut> c;
  c.getRequest = [recv] { return socketGetRequest(recv); };
  c.askSource = [send, recv](const Lock& lock, const SourceID& id,
                             const codec::DefaultHylo<SourceTree, SourceOut>& consumer, Slot slot) {
    return askSource<SourceOut>(send, recv, lock, id, consumer, std::move(slot));
  };
  c.askPlan = [send, recv](const Lock& lock, const PlanID& id, const codec::DefaultHylo<Plan, PlanOut>& consumer,
                           Slot slot) { return askPlan<PlanOut>(send, recv, lock, id, consumer, std::move(slot)); };
  c.sendProgress = [send](const Lock& lock, const Progress& p) { sendProgressReport(send, *lock, p); };
  c.sendCompleted = [send](const Lock& lock, const std::optional<std::string>& r) {
    sendServerPacket(send, *lock, ServerPacket{CompletedInstall{r}});
    return codec::Unit{};
  };
  return c;
}

}  // namespace zarn::vorl
