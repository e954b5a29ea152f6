// The boolean's CBOR form and codec: the single byte 0xf4 (false) or 0xf5 (true), nothing
// before or after it, no header and no tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/CborDecode.hpp"
#include "codec/GetT.hpp"

namespace zarn::codec {

inline constexpr const char* kInvalidBoolMessage = "Invalid boolean encoding";

// Reads one boolean and performs `callback(value)` (a step) after its byte has been accepted.
// Any byte other than 0xf4 and 0xf5 fails after consuming that byte alone. An empty chunk, or
// the end of a chunk, waits for the next one. A StepFailure of the callback's step ends the
// decoding with its message.
template <class F>
struct GetCborBoolP {
  using value_type = std::decay_t<std::invoke_result_t<std::invoke_result_t<const F&, bool>&>>;
  F callback;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    if (pos == c.size()) return ParseStep<value_type>::partial(*this);
    std::uint8_t b = c[pos++];
    if (b != 0xf4 && b != 0xf5) return ParseStep<value_type>::fail(kInvalidBoolMessage);
    return performCallback<value_type>(callback(b == 0xf5));
  }
};

template <class F>
GetCborBoolP<std::decay_t<F>> getCborBool(F&& callback) {
  return {std::forward<F>(callback)};
}

}  // namespace zarn::codec
