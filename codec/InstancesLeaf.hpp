// Codecs of the integer and byte-string leaf types: `Int` (std::int64_t), `Word8`
// (std::uint8_t), byte strings (Bytes), short byte strings (ShortBytes) and lazy byte strings
// (LazyBytes), with the encoder of strings written in pieces that lazy texts share.
//
// Integers and bytes are CBOR integers; byte strings and short byte strings one definite-length
// byte string, header and payload in one chunk; a lazy byte string value the indefinite form:
// 0x5f, one definite-length piece per stored chunk (its header chunk, then the chunk itself,
// not copied), 0xff. Every record has the default tag settings and writes no tag.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "codec/Bytes.hpp"
#include "codec/CborDecodeNumber.hpp"
#include "codec/CborDecodeString.hpp"
#include "codec/CborEncode.hpp"
#include "codec/HyloBytes.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/Incremental.hpp"

namespace zarn::codec {

// A chunk consumer shared by the callbacks of one encoder visitor. The callbacks and the steps
// they make hold this pointer-sized handle instead of a copy of the consumer, so they fit the
// in-place room of Fn and copying a visitor or making a step allocates nothing.
class SharedConsumer {
public:
  explicit SharedConsumer(const ChunkConsumer& consume)
      : consume_(std::make_shared<const ChunkConsumer>(consume)) {}
  Step<Unit> operator()(Bytes chunk) const { return (*consume_)(std::move(chunk)); }

private:
  std::shared_ptr<const ChunkConsumer> consume_;
};

// ---- Strings written in pieces ----------------------------------------------------------------

// The encoder visitor of a string of major type `Major` (2 bytes, 3 text) that arrives in
// pieces; V is LBS_Hylo<Unit> or LTXT_Hylo<Unit>.
//  - begin(total): the header chunk, definite for a total, 0x5f / 0x7f without one. The state
//    records the form.
//  - chunk(state, piece): definite form, the piece itself; indefinite form, one definite-length
//    item for the piece (its header chunk, then the piece). Pieces are never copied.
//  - end(state): indefinite form, the break byte 0xff; definite form, nothing.
// Nothing checks that the pieces of the definite form add up to the total: whoever drives the
// visitor with a total (a decoder that read a definite header) hands over exactly that much.
template <std::uint8_t Major, class V>
V encodeCborPiecesHylo(const ChunkConsumer& consumer) {
  SharedConsumer consume(consumer);
  return V{
      [consume](std::optional<std::int64_t> total) -> Step<Box> {
        return [consume, total] {
          consume(cborHeaderChunk(Major, total))();
          return Box(!total.has_value());
        };
      },
      [consume](Box state, Bytes piece) -> Step<Box> {
        return [consume, state = std::move(state), piece = std::move(piece)] {
          if (state.get<bool>()) {
            consume(cborHeaderChunk(Major, static_cast<std::int64_t>(piece.size())))();
          }
          consume(piece)();
          return state;
        };
      },
      [consume](Box state) -> Step<Unit> {
        if (state.get<bool>()) return consume(breakByteChunk());
        return pure(Unit{});
      }};
}

// The encoder visitor of lazy byte strings.
inline LBS_Hylo<Unit> encodeCborLazyByteString(const ChunkConsumer& consume) {
  return encodeCborPiecesHylo<2, LBS_Hylo<Unit>>(consume);
}

// ---- Records -------------------------------------------------------------------------------------

// Signed 64-bit integers: major type 0 or 1, shortest header.
template <>
struct Incremental<std::int64_t> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborInt(v.callback);
  }
  static Int_Hylo<Unit> encodeIncremental(const ChunkConsumer& consumer) {
    return {[consume = SharedConsumer(consumer)](std::int64_t n) { return encodeCborInt(consume, n); }};
  }
};
using incrementalInt = Incremental<std::int64_t>;

// Unsigned 8-bit values: major type 0.
template <>
struct Incremental<std::uint8_t> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborWord8(v.callback);
  }
  static Word8_Hylo<Unit> encodeIncremental(const ChunkConsumer& consumer) {
    return {[consume = SharedConsumer(consumer)](std::uint8_t w) { return encodeViaBuilder(consume, w); }};
  }
};
using incrementalWord8 = Incremental<std::uint8_t>;

// Byte strings: one definite-length byte string; the decoder takes the definite form only.
template <>
struct Incremental<Bytes> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborStrictByteString(v.callback);
  }
  static SBS_Hylo<Unit> encodeIncremental(const ChunkConsumer& consumer) {
    return {[consume = SharedConsumer(consumer)](Bytes b) { return encodeCborByteString(consume, b); }};
  }
};
using incrementalStrictByteString = Incremental<Bytes>;

// Short byte strings: as byte strings; decoding copies the payload into a compact value.
template <>
struct Incremental<ShortBytes> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborByteString(v.callback);
  }
  static ShBS_Hylo<Unit> encodeIncremental(const ChunkConsumer& consumer) {
    return {[consume = SharedConsumer(consumer)](ShortBytes b) { return encodeCborShortByteString(consume, b); }};
  }
};
using incrementalByteString = Incremental<ShortBytes>;
using incrementalShortByteString = Incremental<ShortBytes>;

// Lazy byte strings: written in the indefinite form; read in either form.
template <>
struct Incremental<LazyBytes> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborLazyByteString(v.begin, v.chunk, v.end);
  }
  static LBS_Hylo<Unit> encodeIncremental(const ChunkConsumer& consume) {
    return encodeCborLazyByteString(consume);
  }
};
using incrementalLazyByteString = Incremental<LazyBytes>;

}  // namespace zarn::codec
