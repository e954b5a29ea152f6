// The plan cache that every connection shares, and the fetches that a connection's build asks
// of its client: a plan (from the cache, or asked and checked against its digest), a source
// tree (asked; the caller runs the receive), and the settings' temporary directory and jail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "src/Daemon/Connection.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"
#include "src/Realize/ServerBuild.hpp"

namespace zarn::daemon {

// Plans by digest, shared by all connections, bounded in bytes: each plan counts the bytes of
// its encoding and a fixed share for its entry, and an insert that passes the bound drops the
// least recently used plans (a lookup that finds a plan counts as a use) until the rest fit. A
// plan larger than the whole bound is not kept. One short lock guards every change and lookup.
class PlanCache {
public:
  static constexpr std::uint64_t kDefaultMaxBytes = 64u << 20;
  static constexpr std::uint64_t kEntryBytes = 256;  // the share of an entry's own bookkeeping
  explicit PlanCache(std::uint64_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}
  std::shared_ptr<const vorl::Plan> find(const vorl::PlanID& id);
  // Inserts or replaces the entry of `id`, as the most recently used.
  void insert(const vorl::PlanID& id, vorl::Plan plan);
  std::size_t size() const;
  // What the entries held count together; never above the bound.
  std::uint64_t bytes() const;

private:
  struct Entry {
    vorl::PlanID id;
    std::shared_ptr<const vorl::Plan> plan;
    std::uint64_t bytes;
  };
  using Order = std::list<Entry>;  // most recently used first
  mutable std::mutex mu_;
  std::uint64_t maxBytes_;
  std::uint64_t bytes_ = 0;
  Order order_;
  std::map<vorl::PlanID, Order::iterator> index_;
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
