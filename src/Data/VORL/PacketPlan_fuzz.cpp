// Fuzzes the client-message decoder: any input, whole or in two chunks split where its first
// byte says, decodes or fails alike, with the same leftover; a decoded message re-encodes to
// bytes that decode to a message with the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/GetTRun.hpp"
#include "src/Data/VORL/PacketPlan.hpp"

using namespace zarn::vorl;
using zarn::codec::Bytes;
using zarn::codec::LazyBytes;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes input = Bytes::copy(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::size_t cut = data[0] % (input.size() + 1);
  auto whole = zarn::codec::runGetTOnChunks(decodeClientPacket(), LazyBytes::fromChunk(input));
  auto split = zarn::codec::runGetTOnChunks(decodeClientPacket(),
                                            LazyBytes::fromChunks({input.take(cut), input.drop(cut)}));
  if (whole.ok() != split.ok()) std::abort();
  if (!whole.ok()) {
    if (whole.message() != split.message()) std::abort();
    return 0;
  }
  Bytes again = encodeClientPacket(whole.value().first).concat();
  auto back = zarn::codec::runGetTOnChunks(decodeClientPacket(), LazyBytes::fromChunk(again));
  if (!back.ok() || encodeClientPacket(back.value().first).concat() != again) std::abort();
  if (whole.value().second.concat() != split.value().second.concat()) std::abort();
  return 0;
}
