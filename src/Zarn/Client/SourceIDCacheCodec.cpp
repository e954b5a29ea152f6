// The cache file's codec: the map codec over the compiled codecs of package identifiers and
// SourceIDs (kept in a unit of its own, as the codec templates are heavy to compile).
#include "codec/GetTRun.hpp"
#include "codec/Hylo.hpp"
#include "codec/Instances.hpp"
#include "codec/InstancesContainers.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"
#include "src/Zarn/Client/SourceIDCache.hpp"

namespace zarn::client {

SourceIDCache decodeSourceIDCache(const codec::Bytes& content) { return decodeSourceIDCacheChunks({content}); }

SourceIDCache decodeSourceIDCacheChunks(std::vector<codec::Bytes> chunks) {
  try {
    static const auto decoder = codec::decodeIncremental<SourceIDCache>(codec::buildHylo<SourceIDCache>());
    auto out = codec::runGetTOnChunks(decoder, codec::LazyBytes::fromChunks(std::move(chunks)));
    if (!out.ok()) return {};
    return std::move(out.value().first);
  } catch (const codec::Exception&) {
    return {};
  }
}

codec::Bytes encodeSourceIDCache(const SourceIDCache& cache) {
  std::vector<codec::Bytes> chunks;
  codec::ChunkConsumer collect = [&chunks](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [&chunks, b = std::move(b)] {
      chunks.push_back(b);
      return codec::Unit{};
    };
  };
  codec::performHylo(codec::Incremental<SourceIDCache>::encodeIncremental(collect), cache);
  std::string all;
  for (const codec::Bytes& b : chunks) all.append(b.view());
  return codec::Bytes::adopt(std::move(all));
}

}  // namespace zarn::client
