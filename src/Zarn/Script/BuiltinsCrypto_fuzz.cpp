// Fuzz target: the request decoder of the cipher programs on arbitrary bytes, fed whole and in
// two pieces, never crashes; both feedings agree, and the encoding of a request it yields
// decodes to a request with the same encoding, leaving nothing over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/GetTRun.hpp"
#include "src/Zarn/Script/BuiltinsCrypto.hpp"

namespace {

using zarn::codec::Bytes;
using zarn::codec::LazyBytes;

struct Outcome {
  bool ok = false;
  std::string encoding;  // of the request, when one was read
  std::size_t rest = 0;  // bytes left over
};

Outcome decode(const LazyBytes& input) {
  auto r = zarn::codec::runGetTOnChunks(zarn::script::decodeCryptoInput(), input);
  Outcome o;
  if (!r.ok()) return o;
  o.ok = true;
  zarn::script::encodeCryptoInput(r.value().first, [&](const Bytes& b) { o.encoding.append(b.view()); });
  auto c = r.value().second.cursor();
  while (auto piece = c.next()) o.rest += piece->size();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes input = Bytes::copy(data, size);
  Outcome whole = decode(LazyBytes::fromChunk(input));
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  Outcome split = decode(LazyBytes::fromChunks({input.take(cut), input.drop(cut)}));
  if (whole.ok != split.ok || whole.encoding != split.encoding || whole.rest != split.rest) std::abort();
  if (whole.ok) {
    Outcome again = decode(LazyBytes::fromChunk(Bytes::copy(whole.encoding)));
    if (!again.ok || again.encoding != whole.encoding || again.rest != 0) std::abort();
  }
  return 0;
}
