// The plan cache that every connection shares, and the fetches that a connection's build asks
// of its client: a plan (from the cache, or asked and checked against its digest), a source
// tree (asked; the caller runs the receive), and the settings' temporary directory and jail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "src/Daemon/Connection.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"
#include "src/Realize/ServerBuild.hpp"

namespace zarn::daemon {

// Plans by digest, shared by all connections: read without a lock, changed only by one atomic
// read-modify-write per insert; it only grows.
class PlanCache {
public:
  using Map = std::map<vorl::PlanID, std::shared_ptr<const vorl::Plan>>;
  PlanCache() : map_(std::make_shared<const Map>()) {}
  std::shared_ptr<const vorl::Plan> find(const vorl::PlanID& id) const;
  // Inserts or replaces the entry of `id`.
  void insert(const vorl::PlanID& id, vorl::Plan plan);
  std::size_t size() const;

private:
  std::atomic<std::shared_ptr<const Map>> map_;
};

// What one connection's fetches need: its socket, its receive limit for replies, and the
// shared cache.
struct FetchContext {
  std::shared_ptr<Connection> connection;
  std::chrono::milliseconds replyWait;
  std::shared_ptr<PlanCache> cache;
};

// The plan of `id`: the cached one, or else the client's reply to one question (read at once),
// accepted only when the SHA-256 of its bytes is `id` (HashMismatchError otherwise) and then
// cached. A failed or stalled reply stops the connection's receiving, so every later reply
// fails too.
vorl::Plan bcFetchPlan(const FetchContext& ctx, const vorl::PlanID& id);

// Records a plan read from an installed package; the caller vouches for the digest.
void bcRememberPlan(const FetchContext& ctx, const std::pair<vorl::PlanID, vorl::Plan>& entry);

// Asks for the tree of `id` and returns at once: the transfer's size (0), its progress count
// (always 0) and the receive, which the caller must run exactly once: it decodes the reply into
// `sink` and checks its digest (HashMismatchError); receiving, hashing and writing run in
// stages (Upload.hpp).
realize::SourceFetch bcFetchSource(const FetchContext& ctx, const vorl::SourceID& id, realize::SourceConsumer sink);

}  // namespace zarn::daemon
