// CBOR encoders of the leaf and string items: integers, bytes, byte strings, texts, and the
// pieces of strings written in parts, plus the constant one-byte chunks that indefinite arrays
// and strings share.
//
// Every encoder hands its output to a chunk consumer `k`, a callable from one chunk (`Bytes`)
// to a step; the encoder's result is the step the consumer returns for its last chunk. Nothing
// is performed while an encoder is called: the consumer's steps do the work when performed.
//
// Chunk rules, which writers and digests may rely on:
//  - an integer, a byte, a byte string and a text reach the consumer as one chunk, header and
//    payload together;
//  - a piece of a string written in parts is two chunks: its header, then the piece itself,
//    handed on without a copy;
//  - headers are always in the shortest form (CborHeader.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/CborHeader.hpp"

namespace zarn::codec {

// The shared chunk 0x9f: the header of an indefinite-length array.
const Bytes& indefiniteArrayChunk();
// The shared chunk 0xff: the break byte that closes an indefinite-length item.
const Bytes& breakByteChunk();

// One chunk holding exactly the shortest-form header of `major` (0 to 6) with `argument`
// (absent: indefinite length). Headers of one byte are shared constants, so the common small
// headers cost no allocation.
Bytes cborHeaderChunk(std::uint8_t major, std::optional<std::int64_t> argument);

// One chunk holding the definite-length header of `major` for `size` bytes followed by those
// bytes: the form of a byte string (major 2) or a text (major 3) in one piece. One copy.
Bytes cborStringChunk(std::uint8_t major, const std::uint8_t* data, std::size_t size);

// The chunk of a CBOR integer: major type 0 for n >= 0, else major type 1 with -1 - n.
inline Bytes cborIntChunk(std::int64_t n) {
  // ~n is -1 - n without overflow: the smallest integer gives 2^63 - 1.
  return n >= 0 ? cborHeaderChunk(0, n) : cborHeaderChunk(1, ~n);
}

// ---- Leaf encoders ---------------------------------------------------------------------------

// A signed 64-bit integer: one chunk of 1 to 9 bytes.
template <class K>
auto encodeCborInt(const K& k, std::int64_t n) {
  return k(cborIntChunk(n));
}

// An unsigned 8-bit value as a CBOR unsigned integer: one chunk of 1 or 2 bytes.
template <class K>
auto encodeViaBuilder(const K& k, std::uint8_t w) {
  return k(cborHeaderChunk(0, static_cast<std::int64_t>(w)));
}

// A byte string in one piece: header and bytes in one chunk.
template <class K>
auto encodeCborByteString(const K& k, const Bytes& b) {
  return k(cborStringChunk(2, b.data(), b.size()));
}

// A short byte string in one piece: header and bytes in one chunk.
template <class K, class Short>
auto encodeCborShortByteString(const K& k, const Short& b) {
  return k(cborStringChunk(2, b.data(), b.size()));
}

// A text in one piece, given as its UTF-8 bytes: header and bytes in one chunk. The bytes are
// not checked; the text types hold valid UTF-8 by construction.
template <class K>
auto encodeCborText(const K& k, const Bytes& utf8) {
  return k(cborStringChunk(3, utf8.data(), utf8.size()));
}

// ---- Pieces of strings written in parts ---------------------------------------------------

namespace encode_detail {
// The step that hands k the chunk a, then the chunk b; its result is that of b's step.
template <class K>
auto twoChunks(const K& k, Bytes a, Bytes b) {
  auto first = k(std::move(a));
  auto second = k(std::move(b));
  using S = decltype(second);
  return S([first = std::move(first), second = std::move(second)]() {
    first();
    return second();
  });
}
}  // namespace encode_detail

// One definite-length text item for a piece: the header chunk, then the piece unchanged.
template <class K>
auto encodeTextChunk(const K& k, const Bytes& piece) {
  return encode_detail::twoChunks(k, cborHeaderChunk(3, static_cast<std::int64_t>(piece.size())),
                                  piece);
}

// One definite-length byte-string item for a piece: the header chunk, then the piece unchanged.
template <class K>
auto encodeByteChunk(const K& k, const Bytes& piece) {
  return encode_detail::twoChunks(k, cborHeaderChunk(2, static_cast<std::int64_t>(piece.size())),
                                  piece);
}

}  // namespace zarn::codec
