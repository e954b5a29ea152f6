// Tuple, pair and optional-value visitors: visited through their generic representations.
//
// A pair or tuple is a record of one constructor whose fields are its components, in order (a
// triple splits as a * (b * c), a 4-tuple as (a * b) * (c * d)). An optional value is a variant
// whose first constructor, the absent value, has no fields and whose second holds the value.
#pragma once

#include <optional>
#include <tuple>
#include <utility>

#include "codec/Hylo.hpp"

namespace zarn::codec {

template <class A, class B> struct Generic<std::pair<A, B>>
    : Record<std::pair<A, B>, &std::pair<A, B>::first, &std::pair<A, B>::second> {};

namespace hylo_detail {
template <class T, class Seq> struct TupleRecord;
template <class T, std::size_t... I> struct TupleRecord<T, std::index_sequence<I...>> {
  using type = RecordOf<T, TupleField<T, I>...>;
};
}  // namespace hylo_detail

template <class... Es> struct Generic<std::tuple<Es...>>
    : hylo_detail::TupleRecord<std::tuple<Es...>, std::index_sequence_for<Es...>>::type {};

// ORDER-GENERIC: the absent value is constructor 0, the present value constructor 1.
template <class E> struct Generic<std::optional<E>> {
  using Absent = M1<MetaC, U1>;
  using Present = M1<MetaC, M1<MetaS, K1<E>>>;
  using Rep = M1<MetaD, Sum<Absent, Present>>;
  static Some<Rep> from(const std::optional<E>& x) {
    using Alt = std::variant<Some<Absent>, Some<Present>>;
    if (!x) return {{Alt(std::in_place_index<0>, Some<Absent>{})}};
    return {{Alt(std::in_place_index<1>, Some<Present>{{{&*x}}})}};
  }
  static std::optional<E> to(Rep&& r) {
    if (r.unM1.isL1()) return std::nullopt;
    return std::optional<E>(std::move(std::get<1>(r.unM1.alt).unM1.unM1.unK1));
  }
};

template <class A, class B, class R> using Tuple2_DefaultHylo = GenericDefaultHylo<std::pair<A, B>, R>;
template <class A, class B, class C, class R>
using Tuple3_DefaultHylo = GenericDefaultHylo<std::tuple<A, B, C>, R>;
template <class A, class B, class C, class D, class R>
using Tuple4_DefaultHylo = GenericDefaultHylo<std::tuple<A, B, C, D>, R>;
template <class E, class R> using Maybe_Hylo = GenericDefaultHylo<std::optional<E>, R>;

template <class A, class B> using hasHyloPair = HasHylo<std::pair<A, B>>;
template <class A, class B, class C> using hasHyloTriple = HasHylo<std::tuple<A, B, C>>;
template <class A, class B, class C, class D> using hasHyloQuad = HasHylo<std::tuple<A, B, C, D>>;
template <class E> using hasHyloMaybe = HasHylo<std::optional<E>>;

// The run of an optional value: absent goes through the left constructor's unit step, present
// through the right constructor's field into E's own visitor.
template <class E, class R> Step<R> hyloWrappedStep(Maybe_Hylo<E, R> v, const std::optional<E>& x) {
  return runHylo(std::move(v), x);
}

}  // namespace zarn::codec
