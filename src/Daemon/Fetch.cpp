#include "src/Daemon/Fetch.hpp"

#include "src/Daemon/Upload.hpp"
#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/PlanCodec.hpp"

#include <vector>

namespace zarn::daemon {

std::shared_ptr<const vorl::Plan> PlanCache::find(const vorl::PlanID& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->plan;
}

void PlanCache::insert(const vorl::PlanID& id, vorl::Plan plan) {
  // Measured before the lock: encoding a large plan takes a while.
  std::uint64_t cost = vorl::planBytes(plan).size() + kEntryBytes;
  auto value = std::make_shared<const vorl::Plan>(std::move(plan));
  std::shared_ptr<const vorl::Plan> dropped;  // the replaced plan, freed outside the lock
  std::vector<std::shared_ptr<const vorl::Plan>> evicted;
  std::lock_guard<std::mutex> l(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    bytes_ -= it->second->bytes;
    dropped = std::move(it->second->plan);
    order_.erase(it->second);
    index_.erase(it);
  }
  if (cost > maxBytes_) return;
  while (bytes_ + cost > maxBytes_) {
    Entry& last = order_.back();
    bytes_ -= last.bytes;
    evicted.push_back(std::move(last.plan));
    index_.erase(last.id);
    order_.pop_back();
  }
  order_.push_front(Entry{id, std::move(value), cost});
  index_.emplace(id, order_.begin());
  bytes_ += cost;
}

std::size_t PlanCache::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return index_.size();
}

std::uint64_t PlanCache::bytes() const {
  std::lock_guard<std::mutex> l(mu_);
  return bytes_;
}

namespace {

// Sends one question while holding the chain cell and moves the chain on to the question's
// own slot; a failed send leaves the chain as it was.
template <class Ask>
auto askInOrder(Connection& c, Ask ask) {
  std::lock_guard<std::mutex> chain(c.chainMu);
  auto [reader, next] = ask(c.chain);
  c.chain = std::move(next);
  return std::move(reader);
}

// Runs a reader; when it fails, the connection stops receiving, so that no later reply can be
// read out of step.
template <class R>
auto guarded(std::shared_ptr<Connection> c, std::function<R()> reader) {
  return [c = std::move(c), reader = std::move(reader)]() -> R {
    struct Waiting {
      Connection& c;
      explicit Waiting(Connection& c) : c(c) { c.replyWaitBegins(); }
      ~Waiting() { c.replyWaitEnds(); }
    } waiting{*c};
    try {
      return reader();
    } catch (...) {
      c->stopReceiving();
      throw;
    }
  };
}

}  // namespace

vorl::Plan bcFetchPlan(const FetchContext& ctx, const vorl::PlanID& id) {
  if (auto cached = ctx.cache->find(id)) return *cached;
  Connection& c = *ctx.connection;
  vorl::SendFn send = c.sendFn(ctx.replyWait);
  vorl::RecvFn recv = c.recvFn(ctx.replyWait);
  std::function<vorl::Plan()> reader = askInOrder(c, [&](const vorl::Slot& slot) {
    return vorl::askPlanValue(send, recv, c.lock, id, slot);
  });
  vorl::Plan plan = guarded<vorl::Plan>(ctx.connection, std::move(reader))();
  ctx.cache->insert(id, plan);
  return plan;
}

void bcRememberPlan(const FetchContext& ctx, const std::pair<vorl::PlanID, vorl::Plan>& entry) {
  ctx.cache->insert(entry.first, entry.second);
}

realize::SourceFetch bcFetchSource(const FetchContext& ctx, const vorl::SourceID& id, realize::SourceConsumer sink) {
  Connection& c = *ctx.connection;
  vorl::SendFn send = c.sendFn(ctx.replyWait);
  vorl::RecvFn recv = c.recvFn(ctx.replyWait);
  std::function<codec::Unit()> reader = askInOrder(c, [&](const vorl::Slot& slot) {
    return askSourceStaged(send, recv, c.lock, id, sink, slot);
  });
  auto receive = guarded<codec::Unit>(ctx.connection, std::move(reader));
  realize::SourceFetch fetch;
  fetch.total = 0;
  fetch.done = [] { return std::int64_t{0}; };
  // The sink lives as long as the receive that feeds it.
  fetch.completion = [receive, sink] {
    receive();
    return codec::Unit{};
  };
  return fetch;
}

}  // namespace zarn::daemon
