// Codecs of the containers: plain lists (std::vector), StrictList and ordered maps (std::map).
//
//  - A plain list is an indefinite-length array: the shared chunk 0x9f, the elements, the
//    shared chunk 0xff. Its decoder takes either array form.
//  - A StrictList is a definite-length array: the header chunk for the element count, then the
//    elements. Its decoder takes the definite form only.
//  - A map is a definite-length map: the header chunk for the entry count, then each key and
//    its value, in the map's ascending key order. For texts and byte strings that order is by
//    unsigned bytes with a prefix first, not RFC 8949's length-first order. Its decoder takes
//    the definite form only.
// Elements, keys and values are written by their own types' encoders through the same consumer;
// the encoders add only the headers and never walk the container themselves (the framework's
// run does). Every record has the default tag settings and writes no tag.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "codec/CborDecodeContainer.hpp"
#include "codec/CborEncode.hpp"
#include "codec/HyloList.hpp"
#include "codec/HyloMap.hpp"
#include "codec/Incremental.hpp"
#include "codec/InstancesLeaf.hpp"

namespace zarn::codec {

// The layer that writes one value of E through the consumer and yields an empty state. It is
// made once per container visitor and shared by every element; E's encoder is made when the
// first element needs it, so the visitor of a recursive type stays finite.
template <class E>
FreeHylo<DefaultHyloOf<E>, Box> encodeElementLayer(const ChunkConsumer& consume) {
  using Layer = DefaultHylo<E, Box>;
  return {Lazy<Layer>::deferred([consume]() -> Layer {
            return HasHylo<E>::bind(Incremental<E>::encodeIncremental(consume),
                                    [](Unit) { return pure(Box()); });
          }),
          [](Box b) -> Step<Box> { return pure(std::move(b)); }};
}

namespace encode_detail {
// The step that hands one chunk to the consumer and yields the empty state.
inline Step<Box> writeThenEmptyState(const SharedConsumer& consume, Bytes chunk) {
  return [consume, chunk = std::move(chunk)] {
    consume(chunk)();
    return Box();
  };
}
}  // namespace encode_detail

// The encoder visitor of plain lists: 0x9f, the elements, 0xff.
template <class E>
List_Hylo<E, Unit> encodeCborListHylo(const ChunkConsumer& consumer) {
  SharedConsumer consume(consumer);
  auto layer = encodeElementLayer<E>(consumer);
  return {encode_detail::writeThenEmptyState(consume, indefiniteArrayChunk()),
          [layer](Box) { return layer; },
          [consume](Box) { return consume(breakByteChunk()); }};
}

// The encoder visitor of strict lists: the header for the count, the elements.
template <class E>
StrictList_Hylo<E, Unit> encodeCborStrictListHylo(const ChunkConsumer& consumer) {
  SharedConsumer consume(consumer);
  auto layer = encodeElementLayer<E>(consumer);
  return {[consume](std::int64_t n) {
            return encode_detail::writeThenEmptyState(consume, cborHeaderChunk(4, n));
          },
          [layer](Box) { return layer; }, [](Box) { return pure(Unit{}); }};
}

// The encoder visitor of maps: the header for the entry count, then key, value, key, value...
// in the order the run hands them over (ascending keys).
template <class K, class V>
Map_Hylo<K, V, Unit> encodeCborMapHylo(const ChunkConsumer& consumer) {
  SharedConsumer consume(consumer);
  auto keyLayer = encodeElementLayer<K>(consumer);
  auto valueLayer = encodeElementLayer<V>(consumer);
  return {[consume](std::int64_t n) {
            return encode_detail::writeThenEmptyState(consume, cborHeaderChunk(5, n));
          },
          [keyLayer](Box) { return keyLayer; }, [valueLayer](Box) { return valueLayer; },
          [](Box) { return pure(Unit{}); }};
}

namespace encode_detail {
// The decoder of one nested item of type C, driven by a layer's visitor.
template <class C>
struct DecodeItem {
  template <class V>
  auto operator()(const V& v) const {
    return decodeIncremental<C>(v);
  }
};
}  // namespace encode_detail

template <class E>
struct Incremental<std::vector<E>> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborList(encode_detail::DecodeItem<E>{}, v);
  }
  static List_Hylo<E, Unit> encodeIncremental(const ChunkConsumer& consume) {
    return encodeCborListHylo<E>(consume);
  }
};
template <class E>
using incrementalList = Incremental<std::vector<E>>;

template <class E>
struct Incremental<StrictList<E>> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborStrictList(encode_detail::DecodeItem<E>{}, v);
  }
  static StrictList_Hylo<E, Unit> encodeIncremental(const ChunkConsumer& consume) {
    return encodeCborStrictListHylo<E>(consume);
  }
};
template <class E>
using incrementalStrictList = Incremental<StrictList<E>>;

// The key ordering is the map's own comparison: the run visits entries in that order, and the
// rebuilding visitor orders the decoded map by it.
template <class K, class V, class Cmp>
struct Incremental<std::map<K, V, Cmp>> : IncrementalDefaults {
  template <class Vis>
  static auto decodeIncremental(const Vis& v) {
    return getCborMap(encode_detail::DecodeItem<K>{}, encode_detail::DecodeItem<V>{}, v);
  }
  static Map_Hylo<K, V, Unit> encodeIncremental(const ChunkConsumer& consume) {
    return encodeCborMapHylo<K, V>(consume);
  }
};
template <class K, class V, class Cmp = std::less<K>>
using incrementalMap = Incremental<std::map<K, V, Cmp>>;

}  // namespace zarn::codec
