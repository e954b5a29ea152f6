// The store's bridge to a type with an `Incremental` codec: the writer of a value's encoding,
// the decoder for a visitor of the type, and putting a value into an area.
#pragma once

#include <utility>

#include "codec/Hylo.hpp"
#include "codec/Incremental.hpp"
#include "src/Realize/Store.hpp"

namespace zarn::realize {

// The encoder's chunk consumer that hands every chunk to `write` (which must outlive it).
codec::ChunkConsumer chunkConsumerOf(const ChunkWriter& write);

// Hands the encoding of `value` to `write` chunk by chunk, as the encoder emits it.
template <class T>
void writeIncremental(const ChunkWriter& write, const T& value) {
  codec::performHylo(codec::encodeIncremental<T>(chunkConsumerOf(write)), value);
}

// The decoder of T that drives the visitor.
template <class T, class V>
auto incrementalDecoder(const V& visitor) {
  return codec::decodeIncremental<T>(visitor);
}

// Stores the encoding of value in the area; yields its id.
template <class Id, class T>
Id putValue(const StoreAssoc<Id>& area, const T& value) {
  return area.assocPut([&value](const ChunkWriter& w) { writeIncremental(w, value); });
}

}  // namespace zarn::realize
