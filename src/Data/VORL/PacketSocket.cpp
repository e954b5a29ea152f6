/*
 * Passes the unconsumed bytes of a connection from reader to reader through slots that share one
 * mutex, one condition variable and one failure, and sends outgoing messages under a separate
 * lock. socketGetRequest puts whatever arrived behind the request into the first slot. Each
 * question then takes the newest slot and gives back an empty one, which its reader fills once it
 * has its reply, so replies are consumed in question order whichever thread runs first.
 */
#include "src/Data/VORL/PacketSocket.hpp"

namespace zarn::vorl {

std::shared_ptr<LeftoverSlot> LeftoverSlot::full(std::shared_ptr<Chain> chain, codec::Bytes b) {
  std::shared_ptr<LeftoverSlot> s(new LeftoverSlot(std::move(chain)));
  s->bytes_ = std::move(b);
  return s;
}

std::shared_ptr<LeftoverSlot> LeftoverSlot::empty(std::shared_ptr<Chain> chain) {
  return std::shared_ptr<LeftoverSlot>(new LeftoverSlot(std::move(chain)));
}

codec::Bytes LeftoverSlot::take() {
  std::unique_lock<std::mutex> l(chain_->mu);
  chain_->cv.wait(l, [&] { return bytes_.has_value() || chain_->failure; });
  // Bytes already in the slot win over a failure recorded later. Taking them empties the slot, so
  // another take would wait for a new put or a failure.
  if (bytes_) {
    codec::Bytes b = std::move(*bytes_);
    bytes_.reset();
    return b;
  }
  std::rethrow_exception(chain_->failure);
}

void LeftoverSlot::put(codec::Bytes b) {
  std::lock_guard<std::mutex> l(chain_->mu);
  bytes_ = std::move(b);
  // Readers of different slots wait on the same condition variable, so waking just one could pick
  // a reader whose own slot is still empty.
  chain_->cv.notify_all();
}

void LeftoverSlot::poison(std::exception_ptr e) {
  std::lock_guard<std::mutex> l(chain_->mu);
  if (!chain_->failure) chain_->failure = std::move(e);
  chain_->cv.notify_all();
}

void sendServerPacket(const SendFn& send, ConnectionLock& lock, const ServerPacket& message) {
  std::lock_guard<std::mutex> l(lock.mutex);
  sendChunks(send, encodeServerPacket(message));
}

void sendProgressReport(const SendFn& send, ConnectionLock& lock, const Progress& report) {
  // Encoded as it stands, without a copy into a message; only a report that is too deep is
  // copied, and only down to the depth that is kept.
  codec::Bytes message = reportDepth(report) <= kMaxReportDepth ? encodeProgressMessage(report)
                                                                : encodeProgressMessage(cutReport(report));
  // Taken after encoding, so a large report does not hold up other senders while it is encoded.
  std::lock_guard<std::mutex> l(lock.mutex);
  send(message);
}

std::pair<std::function<Plan()>, Slot> askPlanValue(const SendFn& send, const RecvFn& recv, const Lock& lock,
                                                    const PlanID& id, Slot previous) {
  return askVerified<Plan>(send, recv, lock, ServerPacket{AskPlan{id}}, id.digest, planValueDecoder(),
                           std::move(previous));
}

std::tuple<PackageID<SystemName>, Lock, Slot> socketGetRequest(const RecvFn& recv) {
  // A request that fails to arrive or decode throws here, before anything is printed.
  auto [request, rest] = recvPacket(recv, decodeRequest(), codec::Bytes());
  std::string line = receivedRequestLine(request);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  auto lock = std::make_shared<ConnectionLock>();
  auto slot = LeftoverSlot::full(std::make_shared<LeftoverSlot::Chain>(), std::move(rest));
  return {std::move(request), std::move(lock), std::move(slot)};
}

}  // namespace zarn::vorl
