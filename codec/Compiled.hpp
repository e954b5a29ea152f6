// Compiled codecs: a record or variant type whose visitor operations, decoder and encoder are
// compiled once, in the one unit that instantiates them (CompiledImpl.hpp), and called from
// every other unit through the declarations below. Instantiation stops at the type: a record
// whose field is of a compiled type calls the field's compiled codec instead of instantiating
// the field's tree again.
//
// A type opts in where its Generic declaration stands, before any use of it:
//   template <> struct zarn::codec::HasHylo<T> : zarn::codec::CompiledHasHylo<T> {};
//   template <> struct zarn::codec::Incremental<T> : zarn::codec::CompiledIncremental<T> {};
//   extern template struct zarn::codec::Compiled<T>;
// (CompiledIncremental<T, Tags> with the type's own tag settings), and exactly one unit
// includes CompiledImpl.hpp and writes `template struct zarn::codec::Compiled<T>;`.
// Visitors, bytes and messages are those of the generic codec: only where the code is
// compiled changes.
#pragma once

#include <type_traits>
#include <utility>

#include "codec/Generic.hpp"
#include "codec/GetT.hpp"
#include "codec/Hylo.hpp"
#include "codec/Incremental.hpp"

namespace zarn::codec {

// The compiled operations of T. The visitor of T is one layer over T's representation whose
// result is a Box, then a continuation; the operations below work on that layer, so they do
// not depend on the visitor's result type.
template <class T>
struct Compiled {
  using Layer = DefaultHylo1<Rep<T>, Box>;
  // Walks x with the layer and yields the layer's result.
  static Box perform(const Layer& layer, const T& x);
  // The layer with every step it holds or returns passed through c.
  static Layer hoist(const ContextChange& c, const Layer& layer);
  // The rebuilding layer: its result is a Box holding the rebuilt representation.
  static Lazy<Layer> buildLayer();
  // The generic decoder of one value driving the visitor (tag, field array, fields).
  static GetT<Box> decode(const GenericDefaultHylo<T, Box>& visitor);
  // The generic encoder: the visitor that hands the value's bytes to c.
  static GenericDefaultHylo<T, Unit> encoder(const ChunkConsumer& c);
};

namespace compiled_detail {
template <class T>
struct LayerOps {
  using Layer = typename Compiled<T>::Layer;
  static Box perform(const Layer& layer, const T& x) { return Compiled<T>::perform(layer, x); }
  static Layer hoist(const ContextChange& c, const Layer& layer) { return Compiled<T>::hoist(c, layer); }
};
inline Step<Box> passBox(Box b) { return pure(std::move(b)); }
}  // namespace compiled_detail

// HasHylo of a compiled type: the generic rules, with the layer's walk, hoist and rebuild
// compiled.
template <class T>
struct CompiledHasHylo : ImplBase<CompiledHasHylo<T>, T> {
  using R = Rep<T>;
  using Rules = hylo_detail::FreeRules<compiled_detail::LayerOps<T>, FreeHylo<DefaultHylo1Of<R>, Box>>;
  template <class B>
  using Visitor = GenericDefaultHylo<T, B>;

  template <class B>
  static B perform(const Visitor<B>& v, const T& x) {
    return Rules::perform(v, x);
  }
  template <class X, class Fun>
  static Visitor<X> buildWith(Fun f) {
    return {Compiled<T>::buildLayer(), [f](Box b) -> Step<X> { return pure(f(Generic<T>::to(b.take<R>()))); }};
  }
  template <class B>
  static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return Rules::hoist(c, v);
  }
  template <class B, class K>
  static auto bind(const Visitor<B>& v, K k) {
    return Rules::bind(v, std::move(k));
  }
};

// Incremental of a compiled type, with the tag settings of Tags. A visitor with another result
// than Box is run through the one compiled decoder: its layer is decoded, then its
// continuation performed, as the generic decoder does.
template <class T, class Tags = IncrementalDefaults>
struct CompiledIncremental : Tags {
  template <class V>
  static GetT<typename V::Result> decodeIncremental(const V& v) {
    using B = typename V::Result;
    if constexpr (std::is_same_v<B, Box>) {
      return Compiled<T>::decode(v);
    } else {
      GenericDefaultHylo<T, Box> boxed{v.layer, compiled_detail::passBox};
      return GetT<B>(bindGetT(Compiled<T>::decode(boxed), detail::ContinueLayer<B>{v.continuation}));
    }
  }
  static GenericDefaultHylo<T, Unit> encodeIncremental(const ChunkConsumer& c) { return Compiled<T>::encoder(c); }
};

}  // namespace zarn::codec

// The opt-in of one type, written inside namespace zarn::codec after the type's Generic
// declaration; the optional second argument is the type's tag settings.
#define ZARN_COMPILED_CODEC(T, ...)                                                              \
  template <>                                                                                    \
  struct HasHylo<T> : CompiledHasHylo<T> {};                                                     \
  template <>                                                                                    \
  struct Incremental<T> : CompiledIncremental<T __VA_OPT__(, ) __VA_ARGS__> {};                  \
  extern template struct Compiled<T>;
