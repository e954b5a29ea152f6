// Decoders of CBOR containers: maps (definite length only), strict lists (definite-length
// arrays only) and plain lists (arrays of either form).
//
// Each decoder reads the header, performs begin, then reads the items one after the other with
// the item loop (one C++ loop per chunk, so the stack does not grow with the number of items),
// handing each item to the layer that the visitor gives for it, and performs end after the last.
// Counts read off the input are only counted down: nothing is reserved from them, and a
// negative count (an 8-byte argument of 2^63 or more) is an error before begin runs. Nested
// containers count against the nesting limit of the parser.
//
// The element, key and value decoders are callables from a layer's visitor to the parser of
// one item (for a type's codec: its decodeIncremental).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "codec/CborDecode.hpp"
#include "codec/CborHeader.hpp"
#include "codec/CborItems.hpp"
#include "codec/GetT.hpp"

namespace zarn::codec {

namespace detail {

// Performs a layer's continuation on the result of its visitor.
template <class K>
struct ContinueLayer {
  K k;
  template <class R>
  auto operator()(R r, const Bytes&, std::size_t&) const {
    using X = std::decay_t<decltype(k(std::move(r))())>;
    return Step<X>::done(k(std::move(r))());
  }
};

// One item read into a layer (a visitor and a continuation): the item's decoder driven by the
// layer's visitor, then the continuation on its result.
template <class Decode, class Layer>
auto decodeLayer(const Decode& decode, const Layer& layer) {
  auto item = decode(layer.layer.get());
  using X = std::decay_t<decltype(layer.continuation(std::declval<parser_value_t<decltype(item)>>())())>;
  return thenFinish<X>(std::move(item), ContinueLayer<std::decay_t<decltype(layer.continuation)>>{
                                            layer.continuation});
}

// The item step of a list: element(state) gives the layer of the next item.
template <class Element, class Decode>
struct ElementStep {
  Element element;
  Decode decode;
  template <class S>
  auto operator()(S s) const {
    return decodeLayer(decode, element(std::move(s)));
  }
};

// The item step of a map: key(state) gives the layer of the key, value(its result) the layer
// of the value.
template <class Key, class DecodeK, class Value, class DecodeV>
struct EntryStep {
  Key key;
  DecodeK decodeK;
  Value value;
  DecodeV decodeV;
  template <class S>
  auto operator()(S s) const {
    auto k = decodeLayer(decodeK, key(std::move(s)));
    using T = parser_value_t<decltype(k)>;
    return bindGetT(std::move(k), [value = value, decodeV = decodeV](T t) {
      return decodeLayer(decodeV, value(std::move(t)));
    });
  }
};

template <class End>
struct PerformEnd {
  End end;
  template <class S>
  auto operator()(S s, const Bytes&, std::size_t&) const {
    using B = std::decay_t<decltype(end(std::move(s))())>;
    return Step<B>::done(end(std::move(s))());
  }
};

// After the header: begin with what it needs, the items, then end.
template <class S, class B, class BeginS, class Item, class End>
struct ItemsBody {
  BeginS begin;  // the header's argument to the first state (performs the visitor's begin)
  Item item;
  End end;
  const char* indefinite;  // the failure for an absent count, or null when it is allowed
  Step<B> operator()(std::optional<std::int64_t> arg, const Bytes& c, std::size_t& pos) const {
    if (!arg && indefinite) return Step<B>::fail(indefinite);
    if (arg && *arg < 0) return Step<B>::fail(negativeItemCountMessage(*arg));
    return thenFinish<B>(getCborItems(arg, begin(arg), item), PerformEnd<End>{end}).step(c, pos);
  }
};

template <class B, class BeginS, class Item, class End>
auto containerOf(std::uint8_t major, const char* indefinite, BeginS begin, Item item, End end) {
  using S = std::decay_t<std::invoke_result_t<const BeginS&, std::optional<std::int64_t>>>;
  using Body = ItemsBody<S, B, BeginS, Item, End>;
  return nestedGetT(thenFinish<B>(expectHeader(major),
                                  Body{std::move(begin), std::move(item), std::move(end), indefinite}));
}

template <class V, class S>
using EndResult = std::decay_t<decltype(std::declval<const V&>().end(std::declval<S>())())>;

}  // namespace detail

// Reads one map of definite length: begin(count), then per entry the key into key(state)'s
// layer and the value into value(t)'s layer, then end(state). Keys come in any order and may
// repeat; the visitor decides what that means. An indefinite-length map fails at once.
template <class DecodeK, class DecodeV, class V>
auto getCborMap(DecodeK decodeK, DecodeV decodeV, const V& visitor) {
  using S = std::decay_t<decltype(visitor.begin(std::int64_t{0})())>;
  using B = detail::EndResult<V, S>;
  auto begin = [b = visitor.begin](std::optional<std::int64_t> n) { return b(*n)(); };
  detail::EntryStep<decltype(visitor.key), DecodeK, decltype(visitor.value), DecodeV> entry{
      visitor.key, std::move(decodeK), visitor.value, std::move(decodeV)};
  return detail::containerOf<B>(5, kIndefiniteMapMessage, std::move(begin), std::move(entry),
                                visitor.end);
}

// Reads one array of definite length: begin(count), one element per item, end. An
// indefinite-length array fails at once.
template <class Decode, class V>
auto getCborStrictList(Decode decode, const V& visitor) {
  using S = std::decay_t<decltype(visitor.begin(std::int64_t{0})())>;
  using B = detail::EndResult<V, S>;
  auto begin = [b = visitor.begin](std::optional<std::int64_t> n) { return b(*n)(); };
  detail::ElementStep<decltype(visitor.element), Decode> item{visitor.element, std::move(decode)};
  return detail::containerOf<B>(4, kIndefiniteStrictListMessage, std::move(begin), std::move(item),
                                visitor.end);
}

// Reads one array in either form (items up to the break byte for the indefinite form): begin
// (which receives no count), one element per item, end.
template <class Decode, class V>
auto getCborList(Decode decode, const V& visitor) {
  using S = std::decay_t<decltype(visitor.begin())>;
  using B = detail::EndResult<V, S>;
  auto begin = [b = visitor.begin](std::optional<std::int64_t>) { return b(); };
  detail::ElementStep<decltype(visitor.element), Decode> item{visitor.element, std::move(decode)};
  return detail::containerOf<B>(4, nullptr, std::move(begin), std::move(item), visitor.end);
}

}  // namespace zarn::codec
