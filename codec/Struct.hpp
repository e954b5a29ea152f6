// The layout of a generic representation: how many constructors a node covers and how many
// fields a constructor has. The answers are fixed by the node types alone and computed at
// compile time where the index is known.
//
// They decide the wire form of records and variants: a tag is written when the type has more
// than one constructor (or is always tagged); a constructor of one field is written bare, any
// other as an array of its field count.
#pragma once

#include <cstdint>

#include "codec/Generic.hpp"

namespace zarn::codec {

// Struct<F>::constructorCount() and Struct<F>::constructorFieldCount(i) for every node type.
// No index is checked: a negative index reaches the first constructor and an index of
// constructorCount() or more the last.
template <class F>
struct Struct;

template <>
struct Struct<V1> {
  static constexpr std::int64_t constructorCount() { return 0; }
  static constexpr std::int64_t constructorFieldCount(std::int64_t) { return 0; }
};
template <>
struct Struct<U1> {
  static constexpr std::int64_t constructorCount() { return 1; }
  static constexpr std::int64_t constructorFieldCount(std::int64_t) { return 0; }
};
template <class C>
struct Struct<K1<C>> {
  static constexpr std::int64_t constructorCount() { return 1; }
  static constexpr std::int64_t constructorFieldCount(std::int64_t) { return 1; }
};
template <class Level, class F>
struct Struct<M1<Level, F>> {
  static constexpr std::int64_t constructorCount() { return Struct<F>::constructorCount(); }
  static constexpr std::int64_t constructorFieldCount(std::int64_t i) {
    return Struct<F>::constructorFieldCount(i);
  }
};
template <class F, class G>
struct Struct<Prod<F, G>> {
  static constexpr std::int64_t constructorCount() { return 1; }
  static constexpr std::int64_t constructorFieldCount(std::int64_t i) {
    return Struct<F>::constructorFieldCount(i) + Struct<G>::constructorFieldCount(i);
  }
};
template <class F, class G>
struct Struct<Sum<F, G>> {
  static constexpr std::int64_t constructorCount() {
    return Struct<F>::constructorCount() + Struct<G>::constructorCount();
  }
  static constexpr std::int64_t constructorFieldCount(std::int64_t i) {
    constexpr std::int64_t l = Struct<F>::constructorCount();
    return i < l ? Struct<F>::constructorFieldCount(i) : Struct<G>::constructorFieldCount(i - l);
  }
};

using structVoid = Struct<V1>;
using structUnit = Struct<U1>;
template <class C>
using structField = Struct<K1<C>>;
template <class Level, class F>
using structMeta = Struct<M1<Level, F>>;
template <class F, class G>
using structProduct = Struct<Prod<F, G>>;
template <class F, class G>
using structSum = Struct<Sum<F, G>>;

template <class F>
constexpr std::int64_t constructorCount() {
  return Struct<F>::constructorCount();
}
template <class F>
constexpr std::int64_t constructorFieldCount(std::int64_t i) {
  return Struct<F>::constructorFieldCount(i);
}

}  // namespace zarn::codec
