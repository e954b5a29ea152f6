// The codec interface: `Incremental<T>` says how values of T are decoded from CBOR (driving a
// visitor as the bytes arrive) and encoded (handing chunks to a consumer while a visitor walks
// the value). Implementations are trait specialisations:
//
//   template <> struct zarn::codec::Incremental<T> : zarn::codec::IncrementalDefaults {
//     // A parser (any concrete parser or a GetT) of V::Result that reads one CBOR item and
//     // drives v; V is DefaultHylo<T, B> (every visitor record names its B as Result).
//     template <class V> static auto decodeIncremental(const V& v);
//     // A visitor that, run over a value, hands its CBOR bytes to c in order.
//     static DefaultHylo<T, Unit> encodeIncremental(const ChunkConsumer& c);
//   };
//
// The tag settings (tagOffsetEncode, tagOffsetDecode, alwaysTagged) come from
// IncrementalDefaults unless the type gives its own (plans: tag 800 for every index, index 0
// for every tag, always tagged). The visitor operations of a type (slot `incrementalHasHylo`)
// are its HasHylo trait; those of containers are derived from their elements' at compile time.
#pragma once

#include <cstdint>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "codec/Hylo.hpp"
#include "codec/Step.hpp"

namespace zarn::codec {

// Takes one chunk of output and gives the step that hands it on.
using ChunkConsumer = Fn<Step<Unit>(Bytes)>;

template <class T>
struct Incremental;

// Tag numbers come off the wire as any 64-bit value: the offset wraps instead of overflowing, and
// an index that wrapped is out of every type's range, so the tag check rejects it.
inline constexpr std::int64_t defaultTagOffsetEncode(std::int64_t index) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(index) + 6u);
}
inline constexpr std::int64_t defaultTagOffsetDecode(std::int64_t tag) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(tag) - 6u);
}
inline constexpr bool defaultAlwaysTagged() { return false; }

// The default tag settings: constructor i is tag i + 6; one constructor is written untagged.
struct IncrementalDefaults {
  static constexpr std::int64_t tagOffsetEncode(std::int64_t index) { return defaultTagOffsetEncode(index); }
  static constexpr std::int64_t tagOffsetDecode(std::int64_t tag) { return defaultTagOffsetDecode(tag); }
  static constexpr bool alwaysTagged() { return defaultAlwaysTagged(); }
};

// ---- Accessors ----------------------------------------------------------------------------------

template <class T>
using incrementalHasHylo = HasHylo<T>;

template <class T>
constexpr std::int64_t tagOffsetEncode(std::int64_t index) {
  return Incremental<T>::tagOffsetEncode(index);
}
template <class T>
constexpr std::int64_t tagOffsetDecode(std::int64_t tag) {
  return Incremental<T>::tagOffsetDecode(tag);
}
template <class T>
constexpr bool alwaysTagged() {
  return Incremental<T>::alwaysTagged();
}
template <class T, class V>
auto decodeIncremental(const V& visitor) {
  return Incremental<T>::decodeIncremental(visitor);
}
template <class T>
DefaultHylo<T, Unit> encodeIncremental(const ChunkConsumer& consume) {
  return Incremental<T>::encodeIncremental(consume);
}

// ---- One nested item ------------------------------------------------------------------------------

namespace detail {
template <class A>
struct ContinueLayer {
  Fn<Step<A>(Box)> continuation;
  LiftOnceP<Step<A>> operator()(Box b) const { return liftOnceGetT(continuation(std::move(b))); }
};
template <class K>
struct ContinueWith {
  K k;
  template <class X>
  auto operator()(X&& x) const {
    return liftOnceGetT(k(std::forward<X>(x)));
  }
};
}  // namespace detail

// Decodes one nested item of type C through the layer's visitor, then performs the layer's
// continuation (consuming nothing) and yields its result. The continuation runs after the
// item's last byte and never when the item fails. Each nested item counts one level towards
// the nesting limit.
template <class C, class A>
auto getDefaultField(const FreeHylo<DefaultHyloOf<C>, A>& layer) {
  return bindGetT(nestedGetT(decodeIncremental<C>(layer.layer.get())),
                  detail::ContinueLayer<A>{layer.continuation});
}

// The same with the item visitor and the continuation given apart.
template <class C, class V, class K>
auto getDefaultField(const V& visitor, K continuation) {
  return bindGetT(nestedGetT(decodeIncremental<C>(visitor)),
                  detail::ContinueWith<K>{std::move(continuation)});
}

}  // namespace zarn::codec
