// The store codec of a type with an `Incremental` codec: its visitors are the type's visitor
// records, its decoder is `decodeIncremental`, and its encoder is `encodeIncremental` handing
// each chunk to the store's writer, bound (`bindHylo`) to the step that files the object.
#pragma once

#include <type_traits>
#include <utility>

#include "codec/Hylo.hpp"
#include "codec/Incremental.hpp"
#include "src/Realize/Store.hpp"

namespace zarn::realize {

template <class T>
struct IncrementalStoreCodec {
  template <class B>
  using Visitor = codec::DefaultHylo<T, B>;

  template <class V>
  static auto decoder(V v) {
    return codec::decodeIncremental<T>(v);
  }

  template <class K>
  static auto encoderThen(ByteBackend::ChunkWriter sink, K k) {
    using R = std::invoke_result_t<K&>;
    codec::ChunkConsumer consume([sink](codec::Bytes b) {
      return codec::Step<codec::Unit>([sink, b] {
        sink(b);
        return codec::Unit{};
      });
    });
    return codec::bindHylo<T>(codec::encodeIncremental<T>(consume), [k](codec::Unit) {
      return codec::Step<R>([k]() mutable { return k(); });
    });
  }
};

// The value source of a plain value: the visitor is performed over it.
template <class Id, class T>
auto valueSource(T value) {
  return [value = std::move(value)](const codec::DefaultHylo<T, Id>& v) { return codec::performHylo(v, value); };
}

}  // namespace zarn::realize
