// Shared pieces of the typed CBOR decoders: the messages they fail with, the step that finishes
// a decoder once its last input has been read, and the guard that turns a failing visitor step
// into a decode error at the point of input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "codec/GetT.hpp"

namespace zarn::codec {

inline constexpr const char* kIndefiniteAsSingleChunkMessage =
    "Cannot parse indefinite-length CBOR bytestring as a single chunk";
inline constexpr const char* kIndefiniteChunkMessage = "Expected definite-length bytestring as chunk";
inline constexpr const char* kIndefiniteMapMessage = "Expected definite-sized map";
inline constexpr const char* kIndefiniteStrictListMessage = "Expected a definite-sized array";
inline constexpr const char* kIndefiniteWord8Message = "Invalid indeterminate Word8 value";
inline constexpr const char* kIndefiniteIntMessage = "Invalid indeterminate integer value";
inline constexpr const char* kDoubleHeaderMessage =
    "Invalid CBOR header for double-precision floating point";
inline constexpr const char* kFloatHeaderMessage =
    "Invalid CBOR header for single-precision floating point";

// "Expected major tag 0 or 1 when parsing integer value (got %d)"
std::string intMajorTypeMessage(int got);
// An argument that does not fit the decoded integer type; `major` is 0 or 1 and `argument` the
// header's 64-bit argument as it stood on the wire (unsigned).
std::string integerRangeMessage(const char* type, int major, std::uint64_t argument);
// Ill-formed UTF-8 in a text string; `offset` counts from the first byte of the text.
std::string invalidUtf8Message(std::int64_t offset);
// The longest string that a strict decoder holds in memory: a longer header is refused before
// any of its payload is taken, so a peer cannot make a decoder keep what it trickles without end.
inline constexpr std::int64_t kMaxStrictStringBytes = std::int64_t{64} << 20;
// "CBOR string of %d bytes is longer than the limit of %d bytes"
std::string stringTooLongMessage(std::int64_t length);

// The value type of the step that a visitor callback returns for an argument of type A.
template <class F, class... A>
using CallbackResult = std::decay_t<std::invoke_result_t<std::invoke_result_t<const F&, A...>&>>;

// Runs p; on its value, `finish(value, chunk, pos)` gives the final step of the decoder (it may
// consume more of the same chunk, perform visitor steps or fail). When p suspends, `finish` is
// the frame that the stack of its Partial carries.
template <Parser P, class B, class Finish>
struct ThenFinishP {
  using A = parser_value_t<P>;
  using value_type = B;
  P p;
  Finish finish;
  ParseStep<B> step(const Bytes& c, std::size_t& pos) const {
    ParseStep<A> s = p.step(c, pos);
    if (s.isDone()) return finish(std::move(s.value()), c, pos);
    if (s.isPartial()) return suspend(std::move(s.next()), finish);
    return passFail<B>(s);
  }
  // Out of line and cold, as the combinators of GetT.hpp suspend; finish is the frame.
  [[gnu::noinline, gnu::cold]] static ParseStep<B> suspend(GetT<A>&& next, const Finish& finish) {
    return detail::suspendFrame<B>(std::move(next), finish);
  }
};

// Runs p, then finish(value, chunk, pos) -> ParseStep<B> on the same chunk.
template <class B, Parser P, class Finish>
ThenFinishP<std::decay_t<P>, B, std::decay_t<Finish>> thenFinish(P&& p, Finish&& finish) {
  return {std::forward<P>(p), std::forward<Finish>(finish)};
}

// Performs a visitor's step, consuming nothing. As with liftGetT, a StepFailure that it raises
// (a value the visitor refuses) ends the decoding with that message where the input stands.
template <class B, class S>
ParseStep<B> performCallback(S&& step) {
  std::size_t none = 0;
  return liftOnceGetT(std::forward<S>(step)).step(Bytes(), none);
}

}  // namespace zarn::codec
