/*
 * Connects the store's areas for plans, metadata and source trees to the codecs of the values kept
 * in them. A read hands its area a decoder along with the id or name, while a put hands it a
 * producer that writes the encoding chunk by chunk and gets the id back. Forwarding a tree runs a
 * decoder purely as a check while the stored bytes go to the caller's function.
 */
#include "src/Realize/ClientStore.hpp"

#include <cstdint>
#include <optional>

#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/SourceTreeDecode.hpp"
#include "src/Data/VORL/SourceTreeIncremental.hpp"
#include "src/Realize/StoreCodec.hpp"
#include "src/Realize/StoreProgram.hpp"

namespace zarn::realize {

ClientStore localClientStore(const std::string& root, LocalCommits commits) {
  // The empty braces keep the default file operations; localStore also accepts substitutes, such
  // as a sync that fails.
  return ClientStore(localStore(root, {}, commits));
}

ClientStore programClientStore(const std::string& program) {
  return ClientStore(programStore(program));
}

vorl::Plan getStoredPlan(const ClientStore& store, const vorl::PlanID& id) {
  return store.storePlan.assocGet(id, vorl::planValueDecoder());
}

vorl::PlanID putStoredPlan(const ClientStore& store, const vorl::Plan& plan) {
  // encodePlan only builds a callable; the trailing call runs it and pushes the encoding into w.
  // The plan is captured by reference, so the producer must not outlive this call.
  return store.storePlan.assocPut([&plan](const ChunkWriter& w) { vorl::encodePlan(plan, chunkConsumerOf(w))(); });
}

vorl::PlanMeta getStoredMeta(const ClientStore& store, const vorl::MetaID& id) {
  return store.storeMeta.assocGet(id, vorl::planMetaValueDecoder());
}

vorl::PlanMeta getNamedMeta(const ClientStore& store, const std::string& name) {
  return store.storeGetByName(name, vorl::planMetaValueDecoder());
}

vorl::MetaID putStoredMeta(const ClientStore& store, const vorl::PlanMeta& meta) {
  return store.storeMeta.assocPut([&meta](const ChunkWriter& w) { vorl::encodePlanMeta(meta, chunkConsumerOf(w))(); });
}

namespace {
// A tree consumer that keeps nothing: the decoder alone checks the bytes.
class DiscardTree final : public vorl::SourceTreeSink {
public:
  void beginDir(std::int64_t) override {}
  void entryName(const codec::Bytes&) override {}
  void endDir() override {}
  void beginFile(vorl::SourcePerm, std::optional<std::int64_t>) override {}
  void fileChunk(const codec::Bytes&) override {}
  void endFile() override {}
  void symLink(const codec::Bytes&) override {}
};
}  // namespace

void forwardStoredTree(const ClientStore& store, const vorl::SourceID& id,
                       const std::function<void(const codec::Bytes&)>& send) {
  // The sink has no state, so one instance can serve every call, concurrent ones included, and its
  // static lifetime outlasts any decoder that refers to it.
  static DiscardTree discard;
  store.storeTree.assocForward(id, vorl::sourceTreeDecoder(discard), send);
}

vorl::SourceTree getConfiguredSourceTree(const RealizeConfig& config, const vorl::SourceID& id,
                                         const vorl::SourceTree_DefaultHylo<vorl::SourceTree>& visitor) {
  // The store pointer is dereferenced unchecked: a configuration resolved with a null store must
  // not come here.
  return config.rcStore->storeTree.assocGet(id, incrementalDecoder<vorl::SourceTree>(visitor));
}

}  // namespace zarn::realize
