// The cache file's decoder on arbitrary content: it never fails, gives the same map for the
// content whole and cut in two, and a map it gives encodes to bytes that decode to it again.
#include <cstdint>
#include <cstdlib>

#include "src/Zarn/Client/SourceIDCache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn;
  codec::Bytes whole = codec::Bytes::copy(data, size);
  client::SourceIDCache m = client::decodeSourceIDCache(whole);
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  client::SourceIDCache split =
      client::decodeSourceIDCacheChunks({codec::Bytes::copy(data, cut), codec::Bytes::copy(data + cut, size - cut)});
  if (split != m) std::abort();
  if (client::decodeSourceIDCache(client::encodeSourceIDCache(m)) != m) std::abort();
  return 0;
}
