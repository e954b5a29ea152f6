#include "src/Daemon/Fetch.hpp"

#include "src/Daemon/Upload.hpp"
#include "src/Data/VORL/PacketSocket.hpp"

namespace zarn::daemon {

std::shared_ptr<const vorl::Plan> PlanCache::find(const vorl::PlanID& id) const {
  std::shared_ptr<const Map> m = map_.load();
  auto it = m->find(id);
  if (it == m->end()) return nullptr;
  return it->second;
}

void PlanCache::insert(const vorl::PlanID& id, vorl::Plan plan) {
  auto value = std::make_shared<const vorl::Plan>(std::move(plan));
  std::shared_ptr<const Map> old = map_.load();
  for (;;) {
    auto next = std::make_shared<Map>(*old);
    (*next)[id] = value;
    if (map_.compare_exchange_weak(old, std::shared_ptr<const Map>(std::move(next)))) return;
  }
}

std::size_t PlanCache::size() const { return map_.load()->size(); }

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
