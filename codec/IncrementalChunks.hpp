// Collecting an encoding in memory: the output builder that packs the chunks an encoder hands
// over into shared buffers (small chunks are copied, chunks over 8160 bytes pass through
// without a copy), the consumer that feeds it, and the shared one-byte chunks of CBOR false,
// true and the empty array.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Incremental.hpp"
#include "codec/LazyBytes.hpp"

namespace zarn::codec {

// Lays out chunks into buffers, front to back. The result is a sequence of non-empty chunks
// whose concatenation is every chunk handed over, in order.
class OutputBuilder {
public:
  static constexpr std::size_t kCopyLimit = 8160;     // the largest chunk that is copied
  static constexpr std::size_t kBufferSize = 32752;   // bytes per output buffer

  // The layout of one chunk (encodeChunkStep): copied into the current buffer, spilling into
  // further buffers as needed, when at most kCopyLimit bytes long; otherwise the bytes written
  // so far are handed on as one chunk and the chunk itself follows, sharing its bytes.
  void encodeChunkStep(const Bytes& chunk);
  // The chunks laid out so far; the builder is left empty.
  LazyBytes finish();

private:
  void flush();
  std::vector<Bytes> out_;
  std::vector<std::uint8_t> buf_;
};

// The consumer that hands every chunk to the builder when its step is performed.
ChunkConsumer tellChunk(OutputBuilder& builder);

// Encodes a value of T with its Incremental encoder into a sequence of chunks.
template <class T>
LazyBytes encodeToLazyBytes(const T& value) {
  OutputBuilder builder;
  performHylo(encodeIncremental<T>(tellChunk(builder)), value);
  return builder.finish();
}

// Shared one-byte chunks, made once.
const Bytes& cborFalseChunk();   // 0xf4
const Bytes& cborTrueChunk();    // 0xf5
const Bytes& cborEmptyArrayChunk();  // 0x80, a definite-length array of no items

// The encoder of booleans: hands the consumer the shared false or true chunk.
Step<Unit> encodeCborBool(const ChunkConsumer& consume, bool b);

}  // namespace zarn::codec
