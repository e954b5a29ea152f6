/*
 * Packs encoded chunks into output buffers. A chunk goes from the consumer into a step, and
 * performing that step copies the bytes into the current buffer or, for a large chunk, flushes
 * that buffer first so that order is kept. The consumer holds only a pointer, so the builder must
 * outlive every step made from it.
 */
#include "codec/IncrementalChunks.hpp"

#include <algorithm>

namespace zarn::codec {

void OutputBuilder::flush() {
  if (!buf_.empty()) out_.push_back(Bytes::adopt(std::move(buf_)));
  // A moved-from vector has no specified content, so it is emptied before reuse.
  buf_.clear();
}

void OutputBuilder::encodeChunkStep(const Bytes& chunk) {
  if (chunk.size() > kCopyLimit) {
    flush();
    out_.push_back(chunk);
    return;
  }
  const std::uint8_t* p = chunk.data();
  std::size_t left = chunk.size();
  while (left > 0) {
    if (buf_.capacity() < kBufferSize) buf_.reserve(kBufferSize);
    std::size_t n = std::min(left, kBufferSize - buf_.size());
    buf_.insert(buf_.end(), p, p + n);
    p += n;
    left -= n;
    if (buf_.size() == kBufferSize) flush();
  }
}

LazyBytes OutputBuilder::finish() {
  flush();
  std::vector<Bytes> out = std::move(out_);
  out_.clear();
  return LazyBytes::fromChunks(std::move(out));
}

ChunkConsumer tellChunk(OutputBuilder& builder) {
  return [b = &builder](Bytes chunk) -> Step<Unit> {
    return [b, chunk = std::move(chunk)]() {
      b->encodeChunkStep(chunk);
      return Unit{};
    };
  };
}

const Bytes& cborFalseChunk() {
  static const Bytes chunk = Bytes::copy("\xf4", 1);
  return chunk;
}
const Bytes& cborTrueChunk() {
  static const Bytes chunk = Bytes::copy("\xf5", 1);
  return chunk;
}
const Bytes& cborEmptyArrayChunk() {
  static const Bytes chunk = Bytes::copy("\x80", 1);
  return chunk;
}

Step<Unit> encodeCborBool(const ChunkConsumer& consume, bool b) {
  return consume(b ? cborTrueChunk() : cborFalseChunk());
}

}  // namespace zarn::codec
