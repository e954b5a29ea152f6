// The check shared by the message fuzz targets: any input, whole or in two chunks split where
// its first byte says, decodes or fails alike, with the same leftover; a decoded message
// re-encodes to bytes that decode to a message with the same encoding. Aborts otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/GetTRun.hpp"

namespace zarn::vorl::fuzzing {

template <class A, class Encode>
void checkDecoder(const codec::GetT<A>& decoder, Encode encode, const std::uint8_t* data, std::size_t size) {
  using codec::Bytes;
  using codec::LazyBytes;
  if (size == 0) return;
  Bytes input = Bytes::copy(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::size_t cut = data[0] % (input.size() + 1);
  auto whole = codec::runGetTOnChunks(decoder, LazyBytes::fromChunk(input));
  auto split = codec::runGetTOnChunks(decoder, LazyBytes::fromChunks({input.take(cut), input.drop(cut)}));
  if (whole.ok() != split.ok()) std::abort();
  if (!whole.ok()) {
    if (whole.message() != split.message()) std::abort();
    return;
  }
  Bytes again = encode(whole.value().first).concat();
  auto back = codec::runGetTOnChunks(decoder, LazyBytes::fromChunk(again));
  if (!back.ok() || encode(back.value().first).concat() != again) std::abort();
  if (whole.value().second.concat() != split.value().second.concat()) std::abort();
}

}  // namespace zarn::vorl::fuzzing
