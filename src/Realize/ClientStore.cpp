#include "src/Realize/ClientStore.hpp"

#include <cstdint>
#include <optional>

#include "src/Data/VORL/SourceTreeDecode.hpp"
#include "src/Realize/StoreProgram.hpp"

namespace zarn::realize {

ClientStore localClientStore(const std::string& root) {
  return ClientStore(localStore<ClientCodecs>(jobs::ioMonadAsync, root));
}

ClientStore programClientStore(const std::string& program) {
  return ClientStore(programStore<ClientCodecs>(jobs::ioMonadAsync, program));
}

vorl::Plan getStoredPlan(const ClientStore& store, const vorl::PlanID& id) {
  return store.storePlan.assocGetWith(id, vorl::planValueDecoder())();
}

vorl::PlanID putStoredPlan(const ClientStore& store, const vorl::Plan& plan) {
  return store.storePlan.assocPutEncoded([&plan](const ByteBackend::ChunkWriter& w) {
    codec::ChunkConsumer consume([&w](codec::Bytes b) {
      return codec::Step<codec::Unit>([&w, b] {
        w(b);
        return codec::Unit{};
      });
    });
    vorl::encodePlan(plan, consume)();
  })();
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
  static DiscardTree discard;
  store.storeTree.assocForward(id, vorl::sourceTreeDecoder(discard), send)();
}

}  // namespace zarn::realize
