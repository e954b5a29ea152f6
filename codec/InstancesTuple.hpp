// Codecs of pairs, triples, 4-tuples and optional values, through the generic record codec.
//
// A tuple is one constructor of its components, untagged: 0x82 a b, 0x83 a b c, 0x84 a b c d,
// one array header however the components are grouped. An optional value has two constructors,
// the absent value (index 0, no field) and the present value (index 1, one field): absent is
// 0xc6 0x80, present is 0xc7 followed by the value itself. Default tag settings throughout.
#pragma once

#include <optional>
#include <tuple>
#include <utility>

#include "codec/GenericCodec.hpp"
#include "codec/HyloTuple.hpp"

namespace zarn::codec {

template <class A, class B>
struct Incremental<std::pair<A, B>> : GenericIncremental<std::pair<A, B>> {};
template <class A, class B>
using incrementalPair = Incremental<std::pair<A, B>>;

template <class A, class B, class C>
struct Incremental<std::tuple<A, B, C>> : GenericIncremental<std::tuple<A, B, C>> {};
template <class A, class B, class C>
using incrementalTriple = Incremental<std::tuple<A, B, C>>;

template <class A, class B, class C, class D>
struct Incremental<std::tuple<A, B, C, D>> : GenericIncremental<std::tuple<A, B, C, D>> {};
template <class A, class B, class C, class D>
using incrementalArrayContext = Incremental<std::tuple<A, B, C, D>>;

template <class E>
struct Incremental<std::optional<E>> : GenericIncremental<std::optional<E>> {};
template <class E>
using incrementalContext = Incremental<std::optional<E>>;

}  // namespace zarn::codec
