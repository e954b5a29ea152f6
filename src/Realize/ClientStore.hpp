// The client's store: plans, source trees and metadata in a local directory or behind a store
// program, with the entry points the client session and the script builtins use for whole plans
// and for passing a stored tree on.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "codec/Bytes.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/SourceTree.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"
#include "src/Realize/Client.hpp"
#include "src/Realize/Store.hpp"

namespace zarn::realize {

struct ClientStore : Store {
  explicit ClientStore(Store s) : Store(std::move(s)) {}
};

// The store over the directory root ("plan", "tree", "meta", "by-name" under it), its puts
// committed as `commits` says.
ClientStore localClientStore(const std::string& root, LocalCommits commits = LocalCommits::EachPut);
// The store behind the store program (the text after "pipe:" of the cache setting).
ClientStore programClientStore(const std::string& program);

// The plan stored under id, decoded whole and verified against id.
vorl::Plan getStoredPlan(const ClientStore& store, const vorl::PlanID& id);
// Files the plan's encoding in the plan area; yields its id.
vorl::PlanID putStoredPlan(const ClientStore& store, const vorl::Plan& plan);

// The metadata stored under id, decoded whole and verified against id.
vorl::PlanMeta getStoredMeta(const ClientStore& store, const vorl::MetaID& id);
// The metadata filed under the store name (read without a digest).
vorl::PlanMeta getNamedMeta(const ClientStore& store, const std::string& name);
// Files the metadata's encoding in the metadata area; yields its id.
vorl::MetaID putStoredMeta(const ClientStore& store, const vorl::PlanMeta& meta);

// Hands `send` the stored bytes of the tree filed under id, as they are read, after checking
// that they hold one well-formed tree; the digest is compared once all of it has been passed on
// (HashMismatchError then, InvalidFormat for bytes that are not a tree).
void forwardStoredTree(const ClientStore& store, const vorl::SourceID& id,
                       const std::function<void(const codec::Bytes&)>& send);

// The tree area's read through the configuration's store: the stored tree under id decoded into
// the visitor, verified against id. Compiled here, so that its includers need not instantiate the
// tree decoder.
vorl::SourceTree getConfiguredSourceTree(const RealizeConfig& config, const vorl::SourceID& id,
                                         const vorl::SourceTree_DefaultHylo<vorl::SourceTree>& visitor);

}  // namespace zarn::realize
