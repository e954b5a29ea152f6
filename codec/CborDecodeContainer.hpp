// Decoders of CBOR containers: maps (definite length only), strict lists (definite-length
// arrays only) and plain lists (arrays of either form).
//
// Each decoder reads the header, performs begin, then reads the items one after the other with
// the item loop (one C++ loop per chunk, so the stack does not grow with the number of items),
// handing each item to the layer that the visitor gives for it, and performs end after the last.
// Counts read off the input are only counted down: nothing is reserved from them, and a
// negative count (an 8-byte argument of 2^63 or more) is an error before begin runs. Every item
// counts one level against the nesting limit of the parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "codec/CborDecode.hpp"
#include "codec/CborHeader.hpp"
#include "codec/CborItems.hpp"
#include "codec/GetT.hpp"
#include "codec/HyloList.hpp"
#include "codec/HyloMap.hpp"

namespace zarn::codec {

namespace detail {

template <class A>
struct ContinueItem {
  Fn<Step<A>(Box)> continuation;
  LiftOnceP<Step<A>> operator()(Box b) const { return liftOnceGetT(continuation(std::move(b))); }
};

// One nested item read into a layer: the item's decoder driven by the layer's visitor, then the
// layer's continuation (taken over, not copied: one that holds the state is too large to be
// copied without an allocation, and this runs once per item). Each item counts one level
// towards the nesting limit.
template <class Decode, class H, class A>
auto readLayer(const Decode& decode, FreeHylo<H, A>&& layer) {
  return bindGetT(nestedGetT(decode(layer.layer.get())), ContinueItem<A>{std::move(layer.continuation)});
}

// The item step of a list: element(state) gives the layer of the next item, which reads it.
template <class Element, class Decode>
struct ElementStep {
  Element element;
  Decode decode;
  auto operator()(Box&& s) const { return readLayer(decode, element(std::move(s))); }
};

// The item step of a map: key(state) gives the layer of the key, value(its result) the layer
// of the value.
template <class Key, class DecodeK, class Value, class DecodeV>
struct EntryStep {
  Key key;
  DecodeK decodeK;
  Value value;
  DecodeV decodeV;
  struct ValueOf {
    Value value;
    DecodeV decodeV;
    auto operator()(Box&& t) const { return readLayer(decodeV, value(std::move(t))); }
  };
  auto operator()(Box&& s) const {
    return bindGetT(readLayer(decodeK, key(std::move(s))), ValueOf{value, decodeV});
  }
};

template <class B, class End>
struct PerformEnd {
  End end;
  ParseStep<B> operator()(Box s, const Bytes&, std::size_t&) const {
    return performCallback<B>(end(std::move(s)));
  }
};

// After the header: begin (given the count when it takes one), the items, then end.
template <class B, class Begin, class Item, class End>
struct ItemsBody {
  Begin begin;
  Item item;
  End end;
  const char* indefinite;  // the failure for an absent count, or null when it is allowed
  ParseStep<B> operator()(std::optional<std::int64_t> arg, const Bytes& c, std::size_t& pos) const {
    if (!arg && indefinite) return ParseStep<B>::fail(indefinite);
    if (arg && *arg < 0) return ParseStep<B>::fail(negativeItemCountMessage(*arg));
    ParseStep<Box> s0 = [&] {
      if constexpr (std::is_invocable_v<const Begin&, std::int64_t>) return performCallback<Box>(begin(*arg));
      else return performCallback<Box>(begin);
    }();
    if (!s0.isDone()) return passFail<B>(s0);
    return thenFinish<B>(getCborItems(arg, std::move(s0.value()), item), PerformEnd<B, End>{end})
        .step(c, pos);
  }
};

template <class B, class Begin, class Item, class End>
auto containerOf(std::uint8_t major, const char* indefinite, Begin begin, Item item, End end) {
  using Body = ItemsBody<B, Begin, Item, End>;
  return thenFinish<B>(expectHeader(major),
                       Body{std::move(begin), std::move(item), std::move(end), indefinite});
}

}  // namespace detail

// Reads one map of definite length: begin(count), then per entry the key into key(state)'s
// layer and the value into value(t)'s layer, then end(state). Keys come in any order and may
// repeat; the visitor decides what that means. An indefinite-length map fails at once.
//
// decodeK and decodeV read one key and one value, driving the visitor that the layer gives
// (for a type's codec: its decodeIncremental).
template <class DecodeK, class DecodeV, class K, class V, class B>
auto getCborMap(DecodeK decodeK, DecodeV decodeV, const Map_Hylo<K, V, B>& v) {
  using Entry = detail::EntryStep<decltype(v.key), DecodeK, decltype(v.value), DecodeV>;
  return detail::containerOf<B>(5, kIndefiniteMapMessage, v.begin,
                                Entry{v.key, std::move(decodeK), v.value, std::move(decodeV)}, v.end);
}

// Reads one array of definite length: begin(count), one element per item, end. An
// indefinite-length array fails at once.
// `decode` reads one element as for getCborMap.
template <class Decode, class E, class B>
auto getCborStrictList(Decode decode, const StrictList_Hylo<E, B>& v) {
  return detail::containerOf<B>(4, kIndefiniteStrictListMessage, v.begin,
                                detail::ElementStep<decltype(v.element), Decode>{v.element, std::move(decode)},
                                v.end);
}

// Reads one array in either form (items up to the break byte for the indefinite form): begin
// (which receives no count), one element per item, end.
// `decode` reads one element as for getCborMap.
template <class Decode, class E, class B>
auto getCborList(Decode decode, const List_Hylo<E, B>& v) {
  return detail::containerOf<B>(4, nullptr, v.begin,
                                detail::ElementStep<decltype(v.element), Decode>{v.element, std::move(decode)},
                                v.end);
}

}  // namespace zarn::codec
