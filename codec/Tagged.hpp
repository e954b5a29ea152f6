// Values with an explicit CBOR tag number (`Tagged`), their visitor and codec, and the hashing
// consumer that digests an encoding while it is written.
//
// Wire form of Tagged(n, x): a tag header (major type 6) whose argument is n itself, with no
// offset, then x's own encoding. No record, message or stored object of the system holds one.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "codec/CborHeader.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTHashed.hpp"
#include "codec/Hylo.hpp"
#include "codec/Incremental.hpp"

namespace zarn::codec {

// ORDER: tag number, then value.
template <class A>
struct Tagged {
  std::int64_t tag;
  A value;
  friend bool operator==(const Tagged&, const Tagged&) = default;
};

// The visitor of Tagged A: begin gets the tag number before anything of the value; element
// gives the layer that visits the value.
template <class A, class B>
struct Tagged_Hylo {
  using Result = B;
  Fn<Step<Box>(std::int64_t)> begin;
  Fn<FreeHylo<DefaultHyloOf<A>, B>(Box)> element;
};

template <class A>
struct HasHylo<Tagged<A>> {
  template <class B>
  using Visitor = Tagged_Hylo<A, B>;
  using Rules = hylo_detail::FreeRules<HasHylo<A>, FreeHylo<DefaultHyloOf<A>, Box>>;

  // begin(n), then the whole value through element's layer, then the layer's continuation.
  template <class B>
  static B perform(const Visitor<B>& v, const Tagged<A>& x) {
    FreeHylo<DefaultHyloOf<A>, B> layer = v.element(v.begin(x.tag)());
    return Rules::perform(layer, x.value);
  }
  static Visitor<Tagged<A>> build() { return buildWith<Tagged<A>>(hylo_detail::Identity{}); }
  template <class X, class Fun>
  static Visitor<X> buildWith(Fun f) {
    auto layer = boxedBuildLayer<HasHylo<A>>();
    return {[](std::int64_t n) { return pure(Box(n)); },
            [layer, f](Box s) {
              std::int64_t n = s.get<std::int64_t>();
              return FreeHylo<DefaultHyloOf<A>, X>{
                  layer, [n, f](Box r) -> Step<X> { return pure(f(Tagged<A>{n, r.take<A>()})); }};
            }};
  }
  template <class B>
  static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return {[c, begin = v.begin](std::int64_t n) { return c(begin(n)); },
            [c, element = v.element](Box s) { return Rules::hoist(c, element(std::move(s))); }};
  }
  template <class B, class K>
  static auto bind(const Visitor<B>& v, K k) {
    using C = ContinuationResult<K, B>;
    return Tagged_Hylo<A, C>{v.begin,
                             [element = v.element, k](Box s) { return Rules::bind(element(std::move(s)), k); }};
  }
};
template <class A>
using hasHyloTagged = HasHylo<Tagged<A>>;
template <class A>
using hasHyloTaggedFromIncremental = HasHylo<Tagged<A>>;

// The decoder of Tagged values: one tag header of any number, handed to begin unchanged, then
// the value through element's layer.
template <class A, class B>
auto getCborTagged(const Tagged_Hylo<A, B>& v) {
  return bindGetT(getTagHeader(), [v](std::int64_t n) {
    return bindGetT(liftGetT(v.begin(n)), [element = v.element](Box s) {
      return getDefaultField<A>(element(std::move(s)));
    });
  });
}
template <class A, class B>
auto getTaggedValue(const Tagged_Hylo<A, B>& v) {
  return getCborTagged(v);
}

// The encoder of Tagged values: the tag header of n itself, then the value.
template <class A>
Tagged_Hylo<A, Unit> encodeCborTaggedHylo(const ChunkConsumer& consume) {
  auto layer = Lazy<DefaultHylo<A, Box>>::deferred([consume] {
    return HasHylo<A>::bind(encodeIncremental<A>(consume), [](Unit) { return pure(Box()); });
  });
  return {[consume](std::int64_t n) {
            return mapStep([](Unit) { return Box(); }, consume(renderCborHeader(6, n)));
          },
          [layer](Box) {
            return FreeHylo<DefaultHyloOf<A>, Unit>{layer, [](Box) { return pure(Unit{}); }};
          }};
}

template <class A>
struct Incremental<Tagged<A>> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborTagged(v);
  }
  static Tagged_Hylo<A, Unit> encodeIncremental(const ChunkConsumer& consume) {
    return encodeCborTaggedHylo<A>(consume);
  }
};

// A consumer that feeds every chunk to one SHA-256 context before handing it to `consume`, and
// the step that finishes the digest of all chunks fed so far (to be performed once).
struct HashingConsumer {
  ChunkConsumer consume;
  Step<Sha2_256> finish;
};

// The step that creates the digest context and yields the hashing consumer.
inline Step<HashingConsumer> hashingConsumer(ChunkConsumer consume) {
  return [consume]() {
    auto ctx = std::make_shared<Sha256>();
    ChunkConsumer hashed = [ctx, consume](Bytes chunk) -> Step<Unit> {
      return [ctx, consume, chunk]() {
        ctx->update(chunk);
        return consume(chunk)();
      };
    };
    return HashingConsumer{std::move(hashed), [ctx]() { return ctx->finish(); }};
  };
}

}  // namespace zarn::codec
