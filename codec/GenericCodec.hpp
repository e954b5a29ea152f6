// The generic record and sum codec: every record and variant type is decoded and encoded
// through its generic representation (Generic.hpp), node by node.
//
// Wire form of one value of a type with n constructors, of constructor i with f fields:
//   - a tag header (major type 6, argument tagOffsetEncode(i), shortest form) exactly when
//     n > 1 or the type is always tagged; exactly one, whatever the number of fields;
//   - f = 0: the byte 0x80; f = 1: the field alone; f >= 2: an array header of f, then the
//     fields in declaration order.
// A type opts in with
//   template <> struct zarn::codec::Incremental<T> : zarn::codec::GenericIncremental<T> {};
// (or GenericIncremental<T, Tags> with its own tag settings, as plans do).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/CborHeader.hpp"
#include "codec/GetT.hpp"
#include "codec/Hylo.hpp"
#include "codec/Incremental.hpp"
#include "codec/IncrementalChunks.hpp"
#include "codec/Struct.hpp"

namespace zarn::codec {

inline constexpr const char* kVoidTypeMessage = "Tried to parse void type (that's impossible)";
inline constexpr const char* kIndefiniteFieldArrayMessage =
    "Expected definite-length array, got indefinite-length instead";
// "Expected array of size %d, got %d"
std::string fieldArraySizeMessage(std::int64_t expected, std::int64_t got);
// A tag that selects no constructor of the type.
std::string constructorTagMessage(std::int64_t tag, std::int64_t constructors);

// ---- A parser that is one of two ----------------------------------------------------------------

template <Parser P1, Parser P2>
  requires std::is_same_v<parser_value_t<P1>, parser_value_t<P2>>
struct EitherP {
  using value_type = parser_value_t<P1>;
  std::variant<P1, P2> p;
  static EitherP first(P1 x) { return {std::variant<P1, P2>(std::in_place_index<0>, std::move(x))}; }
  static EitherP second(P2 x) { return {std::variant<P1, P2>(std::in_place_index<1>, std::move(x))}; }
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    if (p.index() == 0) return std::get<0>(p).step(c, pos);
    return std::get<1>(p).step(c, pos);
  }
};

// ---- PutTag: how the layers of one value agree on what is written where --------------------------

struct PutTag {
  std::int64_t putTagIndex;                     // first constructor of the group being encoded
  Fn<Step<Unit>(std::int64_t)> putTagWriter;    // writes the tag of a constructor index, or nothing
  bool putTagOutermost;                         // the constructor's framing is still to be written
  // The constructor itself must write its tag: the type is always tagged and has one
  // constructor, so no choice above it writes one. (For a type of several constructors the
  // choice directly above each constructor writes its tag, always tagged or not, so that
  // every value carries exactly one tag.)
  bool putTagAlways;
};

inline PutTag PutTagType(std::int64_t index, Fn<Step<Unit>(std::int64_t)> writer, bool outermost,
                         bool always) {
  return PutTag{index, std::move(writer), outermost, always};
}

// ---- The codec of each node ---------------------------------------------------------------------

// DefaultIncremental1<F>:
//   template <class V> static auto decodeDefault1(std::int64_t i, const V& v);
//       V is DefaultHylo1<F, B>: a parser of B that reads the fields of constructor i
//   static DefaultHylo1<F, Unit> encodeDefault1(const PutTag& p, const ChunkConsumer& c);
//   static DefaultHylo1<F, Box> encodeBoxed1(const PutTag& p, const ChunkConsumer& c);
//       the same encoder yielding an empty Box: the form the layers of a value's encoder hold,
//       so that no node's visitor is bound from Unit to Box
template <class F>
struct DefaultIncremental1;

namespace generic_codec_detail {
// encodeDefault1 from encodeBoxed1: the node's encoder with its empty Box dropped.
template <class F>
DefaultHylo1<F, Unit> unitEncoder(const DefaultHylo1<F, Box>& v) {
  return HasHylo1<F>::bind(v, [](Box) { return pure(Unit{}); });
}

template <class B>
struct ContinueBox {
  Fn<Step<B>(Box)> continuation;
  LiftOnceP<Step<B>> operator()(Box b) const { return liftOnceGetT(continuation(std::move(b))); }
};
inline Step<Box> unitBox() { return pure(Box()); }
// The continuations of the encoder's layers. An encoder's node visitors yield an empty Box
// (nothing is built while encoding), so a layer's result is passed on as it is, or dropped for
// the Unit of the whole value; the same two functions serve every node.
inline Fn<Step<Box>(Box)> passEncodedBox() {
  return [](Box b) { return pure(std::move(b)); };
}
inline Fn<Step<Unit>(Box)> encodedUnit() {
  return [](Box) { return pure(Unit{}); };
}
// The encoder's layer of node F under the framing p, made when first needed (so that the
// encoders of recursive types are finite), its result passed on into `continuation`.
template <class F, class A>
FreeHylo<DefaultHylo1Of<F>, A> encodedNodeLayer(const PutTag& p, const ChunkConsumer& c,
                                               Fn<Step<A>(Box)> continuation) {
  using Layer = DefaultHylo1<F, Box>;
  return {Lazy<Layer>::deferred([p, c]() -> Layer { return DefaultIncremental1<F>::encodeBoxed1(p, c); }),
          std::move(continuation)};
}
}  // namespace generic_codec_detail

// Decodes the node's fields with constructor index i through the layer's visitor, then
// performs the layer's continuation.
template <class F, class B>
auto getDefaultConstructor(std::int64_t i, const FreeHylo<DefaultHylo1Of<F>, B>& layer) {
  return bindGetT(DefaultIncremental1<F>::decodeDefault1(i, layer.layer.get()),
                  generic_codec_detail::ContinueBox<B>{layer.continuation});
}

template <>
struct DefaultIncremental1<V1> {
  using Struct = structVoid;
  template <class V>
  static FailP<typename V::Result> decodeDefault1(std::int64_t, const V&) {
    return failGetT<typename V::Result>(kVoidTypeMessage);
  }
  static V1_Hylo<Unit> encodeDefault1(const PutTag&, const ChunkConsumer&) { return {}; }
  static V1_Hylo<Box> encodeBoxed1(const PutTag&, const ChunkConsumer&) { return {}; }
};
using defaultIncrementalVoid = DefaultIncremental1<V1>;

// The decoder of a constructor without fields: performs the visitor's action, reads nothing.
template <class V>
auto liftGetTField(std::int64_t, const V& visitor) {
  return liftGetT(visitor.step);
}

template <>
struct DefaultIncremental1<U1> {
  using Struct = structUnit;
  template <class V>
  static auto decodeDefault1(std::int64_t i, const V& v) {
    return liftGetTField(i, v);
  }
  static U1_Hylo<Unit> encodeDefault1(const PutTag& p, const ChunkConsumer& c) {
    return generic_codec_detail::unitEncoder<U1>(encodeBoxed1(p, c));
  }
  static U1_Hylo<Box> encodeBoxed1(const PutTag& p, const ChunkConsumer& c) {
    if (!p.putTagOutermost) return {generic_codec_detail::unitBox()};
    return {[p, c]() {
      if (p.putTagAlways) p.putTagWriter(p.putTagIndex)();
      c(cborEmptyArrayChunk())();
      return Box();
    }};
  }
};
using defaultIncrementalUnit = DefaultIncremental1<U1>;

template <class C>
struct DefaultIncremental1<K1<C>> {
  using Struct = structField<C>;
  // The field's own decoder drives the field's visitor; the index is not used.
  template <class V>
  static auto decodeDefault1(std::int64_t, const V& layer) {
    return getDefaultField<C>(layer);
  }
  static K1_Hylo<C, Unit> encodeDefault1(const PutTag& p, const ChunkConsumer& c) {
    return generic_codec_detail::unitEncoder<K1<C>>(encodeBoxed1(p, c));
  }
  // The field's own encoder, made when first needed.
  static K1_Hylo<C, Box> encodeBoxed1(const PutTag&, const ChunkConsumer& c) {
    using Layer = DefaultHylo<C, Box>;
    return {Lazy<Layer>::deferred([c]() -> Layer {
              return HasHylo<C>::bind(encodeIncremental<C>(c), [](Unit) { return pure(Box()); });
            }),
            generic_codec_detail::passEncodedBox()};
  }
};
template <class C>
using defaultIncrementalField = DefaultIncremental1<K1<C>>;

template <class V>
auto getFieldIncremental(std::int64_t i, const V& layer) {
  using C = typename V::Family::Input;
  return DefaultIncremental1<K1<C>>::decodeDefault1(i, layer);
}

template <class Level, class F>
struct DefaultIncremental1<M1<Level, F>> {
  using Struct = structMeta<Level, F>;
  template <class V>
  static auto decodeDefault1(std::int64_t i, const V& layer) {
    return getDefaultConstructor<F>(i, layer);
  }
  static M1_Hylo<Level, F, Unit> encodeDefault1(const PutTag& p, const ChunkConsumer& c) {
    return generic_codec_detail::unitEncoder<M1<Level, F>>(encodeBoxed1(p, c));
  }
  static M1_Hylo<Level, F, Box> encodeBoxed1(const PutTag& p, const ChunkConsumer& c) {
    return generic_codec_detail::encodedNodeLayer<F, Box>(p, c, generic_codec_detail::passEncodedBox());
  }
};
template <class Level, class F>
using defaultIncrementalMeta = DefaultIncremental1<M1<Level, F>>;

template <class F, class G>
struct DefaultIncremental1<Prod<F, G>> {
  using Struct = structProduct<F, G>;

  template <class V>
  static auto decodeDefault1(std::int64_t i, const V& v) {
    return getDefaultStep(i, v);
  }
  // begin (nothing read), then the left group completely, then the right group; both groups
  // get the same index. The field array header was read before, by the constructor decoder.
  template <class V>
  static auto getDefaultStep(std::int64_t i, const V& v) {
    return bindGetT(liftGetT(v.begin), [i, left = v.left, right = v.right](Box s) {
      return bindGetT(getDefaultConstructor<F>(i, left(std::move(s))), [i, right](Box t) {
        return getDefaultConstructor<G>(i, right(std::move(t)));
      });
    });
  }

  static Pair_Hylo<F, G, Unit> encodeDefault1(const PutTag& p, const ChunkConsumer& c) {
    return generic_codec_detail::unitEncoder<Prod<F, G>>(encodeBoxed1(p, c));
  }
  static Pair_Hylo<F, G, Box> encodeBoxed1(const PutTag& p, const ChunkConsumer& c) {
    // Below the outermost product nothing frames the fields any more.
    PutTag inner = p;
    inner.putTagOutermost = false;
    auto leftLayer = generic_codec_detail::encodedNodeLayer<F, Box>(inner, c, generic_codec_detail::passEncodedBox());
    auto rightLayer = generic_codec_detail::encodedNodeLayer<G, Box>(inner, c, generic_codec_detail::passEncodedBox());
    Step<Box> begin = generic_codec_detail::unitBox();
    if (p.putTagOutermost) {
      constexpr std::int64_t fields = constructorFieldCount<F>(0) + constructorFieldCount<G>(0);
      Bytes header = renderCborHeader(4, fields);
      begin = [p, c, header]() {
        if (p.putTagAlways) p.putTagWriter(0)();
        c(header)();
        return Box();
      };
    }
    return {std::move(begin), [leftLayer](Box) { return leftLayer; }, [rightLayer](Box) { return rightLayer; }};
  }
};
template <class F, class G>
using defaultIncrementalProduct = DefaultIncremental1<Prod<F, G>>;

template <class F, class G>
struct DefaultIncremental1<Sum<F, G>> {
  using Struct = structSum<F, G>;
  static constexpr std::int64_t L = constructorCount<F>();
  static constexpr std::int64_t R = constructorCount<G>();

  template <class V>
  static auto decodeDefault1(std::int64_t i, const V& v) {
    return getDefaultSum(i, v);
  }
  // Only the side that holds constructor i is taken: its begin step runs (nothing read), then
  // its constructors are decoded with the index narrowed to that side.
  template <class V>
  static auto leftSide(std::int64_t i, const V& v) {
    return bindGetT(liftGetT(v.leftBegin),
                    [i, left = v.left](Box s) { return getDefaultConstructor<F>(i, left(std::move(s))); });
  }
  template <class V>
  static auto rightSide(std::int64_t d, const V& v) {
    return bindGetT(liftGetT(v.rightBegin),
                    [d, right = v.right](Box t) { return getDefaultConstructor<G>(d, right(std::move(t))); });
  }
  // Only the side that holds constructor i is taken: its begin step runs (nothing read), then
  // its constructors are decoded with the index narrowed to that side.
  template <class V>
  static auto getDefaultSum(std::int64_t i, const V& v) {
    using E = EitherP<decltype(leftSide(i, v)), decltype(rightSide(i, v))>;
    if (i < L) return E::first(leftSide(i, v));
    return E::second(rightSide(i - L, v));
  }

  static Union_Hylo<F, G, Unit> encodeDefault1(const PutTag& p, const ChunkConsumer& c) {
    return generic_codec_detail::unitEncoder<Sum<F, G>>(encodeBoxed1(p, c));
  }
  static Union_Hylo<F, G, Box> encodeBoxed1(const PutTag& p, const ChunkConsumer& c) {
    return encodeDefaultSum(p, c);
  }
  // The choice directly above a constructor writes that constructor's tag: the left begin step
  // when the left group is that constructor alone, the right begin step likewise.
  static Union_Hylo<F, G, Box> encodeDefaultSum(const PutTag& p, const ChunkConsumer& c) {
    PutTag rightTag = p;
    rightTag.putTagIndex = p.putTagIndex + L;
    auto leftLayer = generic_codec_detail::encodedNodeLayer<F, Box>(p, c, generic_codec_detail::passEncodedBox());
    auto rightLayer = generic_codec_detail::encodedNodeLayer<G, Box>(rightTag, c, generic_codec_detail::passEncodedBox());
    Step<Box> leftBegin = generic_codec_detail::unitBox();
    if (L == 1 && R > 0)
      leftBegin = [w = p.putTagWriter, i = p.putTagIndex]() {
        w(i)();
        return Box();
      };
    Step<Box> rightBegin = generic_codec_detail::unitBox();
    if (L > 0 && R == 1)
      rightBegin = [w = p.putTagWriter, i = rightTag.putTagIndex]() {
        w(i)();
        return Box();
      };
    return {std::move(leftBegin), [leftLayer](Box) { return leftLayer; }, std::move(rightBegin),
            [rightLayer](Box) { return rightLayer; }};
  }
};
template <class F, class G>
using defaultIncrementalSum = DefaultIncremental1<Sum<F, G>>;

// Accessors of a node's codec record.
template <class F>
using defaultStruct = Struct<F>;
template <class F>
using defaultHasHylo1 = HasHylo1<F>;
template <class F, class V>
auto decodeDefault1(std::int64_t index, const V& visitor) {
  return DefaultIncremental1<F>::decodeDefault1(index, visitor);
}
template <class F>
DefaultHylo1<F, Unit> encodeDefault1(const PutTag& p, const ChunkConsumer& consume) {
  return DefaultIncremental1<F>::encodeDefault1(p, consume);
}

// ---- Whole types ----------------------------------------------------------------------------------

// The constructor index that a tag read off the wire selects in T, with the tag settings of
// Tags (T's own by default): a parser that yields the index, or fails with
// constructorTagMessage when the tag names no constructor of T or is not the tag written for it
// (a type that is always tagged accepts only its own tag). A type without constructors accepts
// any tag and fails on its fields.
template <class T, class Tags = Incremental<T>>
struct TagToIndex {
  using E = EitherP<PureP<std::int64_t>, FailP<std::int64_t>>;
  E operator()(std::int64_t tag) const {
    constexpr std::int64_t n = constructorCount<Rep<T>>();
    std::int64_t index = Tags::tagOffsetDecode(tag);
    if (n > 0 && (index < 0 || index >= n || Tags::tagOffsetEncode(index) != tag))
      return E::second(failGetT<std::int64_t>(constructorTagMessage(tag, n)));
    return E::first(pureGetT(index));
  }
};

namespace generic_codec_detail {
struct CheckFieldCount {
  std::int64_t fields;
  EitherP<PureP<Unit>, FailP<Unit>> operator()(std::optional<std::int64_t> n) const {
    using E = EitherP<PureP<Unit>, FailP<Unit>>;
    if (!n) return E::second(failGetT<Unit>(kIndefiniteFieldArrayMessage));
    if (*n != fields) return E::second(failGetT<Unit>(fieldArraySizeMessage(fields, *n)));
    return E::first(pureGetT(Unit{}));
  }
};

template <class T, class B>
GetT<B> decodeFields(std::int64_t index, const FreeHylo<DefaultHylo1Of<Rep<T>>, B>& layer) {
  using R = Rep<T>;
  std::int64_t f = constructorFieldCount<R>(index);
  auto fields = getDefaultConstructor<R>(index, layer);
  // The field array is checked completely before any field is read.
  if (f == 1) return GetT<B>(std::move(fields));
  return GetT<B>(thenGetT(bindGetT(expectHeader(4), CheckFieldCount{f}), std::move(fields)));
}
}  // namespace generic_codec_detail

// The decoder of a generically encoded type T, driving the layer (T's visitor): reads the tag
// when T carries one, checks the field array against the constructor's field count, then reads
// the fields into the layer's visitor and performs its continuation.
template <class T, class B>
GetT<B> decodeConstructorTagged(const FreeHylo<DefaultHylo1Of<Rep<T>>, B>& layer) {
  constexpr std::int64_t n = constructorCount<Rep<T>>();
  if (n == 1 && !alwaysTagged<T>()) return generic_codec_detail::decodeFields<T, B>(0, layer);
  return GetT<B>(bindGetT(bindGetT(getTagHeader(), TagToIndex<T>{}),
                          [layer](std::int64_t index) { return generic_codec_detail::decodeFields<T, B>(index, layer); }));
}

// The encoder of a generically encoded type T: the visitor that, run over a value, hands its
// tag (if any), its field framing and its fields to the consumer, each header a chunk of its own.
template <class T>
GenericDefaultHylo<T, Unit> encodeTagged(const ChunkConsumer& consume) {
  using R = Rep<T>;
  constexpr std::int64_t n = constructorCount<R>();
  constexpr bool always = alwaysTagged<T>();
  // A one-field constructor has no step of its own before its field, so a type that is always
  // tagged needs no fewer than two fields, or none, when it has one constructor.
  static_assert(!(always && n == 1 && constructorFieldCount<R>(0) == 1),
                "an always-tagged type with one constructor must not have exactly one field");
  Fn<Step<Unit>(std::int64_t)> writer = [](std::int64_t) { return pure(Unit{}); };
  if (always || n > 1) {
    auto tags = std::make_shared<std::vector<Bytes>>();
    for (std::int64_t i = 0; i < n; ++i) tags->push_back(renderCborHeader(6, tagOffsetEncode<T>(i)));
    writer = [tags, consume](std::int64_t i) { return consume((*tags)[static_cast<std::size_t>(i)]); };
  }
  PutTag root = PutTagType(0, std::move(writer), true, always && n == 1);
  return generic_codec_detail::encodedNodeLayer<R, Unit>(root, consume, generic_codec_detail::encodedUnit());
}

// The Incremental implementation of a generically encoded type, with the tag settings of Tags.
template <class T, class Tags = IncrementalDefaults>
struct GenericIncremental : Tags {
  template <class V>
  static GetT<typename V::Result> decodeIncremental(const V& visitor) {
    return decodeConstructorTagged<T, typename V::Result>(visitor);
  }
  static GenericDefaultHylo<T, Unit> encodeIncremental(const ChunkConsumer& consume) {
    return encodeTagged<T>(consume);
  }
};

}  // namespace zarn::codec
