// Fuzzes the source tree decoder: any input, in two chunks split where its first byte says,
// must decode or fail cleanly; a decoded tree, re-encoded while decoding, decodes again to the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/GetTRun.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDecode.hpp"

using namespace zarn::vorl;

namespace {

std::string reencode(const std::vector<Bytes>& chunks, bool& ok) {
  std::string out;
  SourceTreeEncoder enc([&](const Bytes& b) { out.append(b.view()); });
  auto r = zarn::codec::runGetTOnChunks(sourceTreeDecoder(enc), zarn::codec::LazyBytes::fromChunks(chunks));
  ok = r.ok();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t cut = data[0] % size;
  const std::uint8_t* in = data + 1;
  std::size_t n = size - 1;
  if (cut > n) cut = n;
  std::vector<Bytes> chunks{Bytes::copy(in, cut), Bytes::copy(in + cut, n - cut)};

  bool ok = false;
  std::string first = reencode(chunks, ok);
  if (!ok) return 0;
  bool again = false;
  std::string second = reencode({Bytes::copy(first)}, again);
  if (!again || second != first) std::abort();
  return 0;
}
