// Generic representations of records and variants, computed at compile time.
//
// A record or variant type declares its constructors and fields once, by specialising
// `Generic<T>`; its representation is a balanced tree of the node types below, and `from`/`to`
// convert a value into a view of that tree and a rebuilt tree back into a value.
//
// Layout (ORDER MATTERS: it fixes the CBOR tags and field order of every encoded record, and so
// the digests of plans, trees and metadata; grep ORDER-GENERIC before changing anything here):
//   - the root is M1<MetaD, alternatives>;
//   - alternatives of no constructor are V1, of one constructor that constructor's node, of
//     n >= 2 a Sum whose left side holds the first floor(n/2) constructors and whose right side
//     holds the rest;
//   - a constructor's node is M1<MetaC, fields>;
//   - fields of no field are U1, of one field M1<MetaS, K1<C>>, of k >= 2 a Prod whose left side
//     holds the first floor(k/2) fields and whose right side the rest.
// So `Build` with three constructors maps CommandBuild to L1, SourceBuild to R1(L1(..)) and
// IndirectBuild to R1(R1(..)); five fields a..e become (a * b) * (c * (d * e)).
//
// How a type declares its representation (next to the type, before any use of it):
//
//   struct CommandBuild { std::string cmd; std::vector<std::string> args; };
//   template <> struct zarn::codec::Generic<CommandBuild>
//       : zarn::codec::Record<CommandBuild, &CommandBuild::cmd, &CommandBuild::args> {};
//
//   // ORDER-GENERIC: alternative order fixes CBOR tags.
//   using Build = std::variant<CommandBuild, SourceBuild, IndirectBuild>;
//   template <> struct zarn::codec::Generic<Build> : zarn::codec::Variant<Build> {};
//
//   // A struct that wraps its variant in a member:
//   struct Msg { std::variant<Ping, Pong> value; };
//   template <> struct zarn::codec::Generic<Msg> : zarn::codec::WrappedVariant<Msg, &Msg::value> {};
//
// Fields are listed in declaration order with member pointers; `to` default-constructs the
// record and assigns the fields, so a record must be default-constructible. Each alternative of a
// variant is one constructor: an alternative whose type has a `Record` declaration contributes
// that record's fields (an empty record is a constructor without fields); any other alternative
// type is a constructor of one field of that type. With the declaration in place, `HasHylo<T>`
// visits T generically (see Hylo.hpp).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarn::codec {

// Levels of the metadata wrapper.
struct MetaD {};  // the whole type
struct MetaC {};  // one constructor
struct MetaS {};  // one field

// ----- Node types. Their values are the owning form of a representation: what the rebuilding
// visitors produce and `to` consumes.

// A type without constructors: no value exists.
struct V1 {
  V1() = delete;
  friend bool operator==(const V1&, const V1&) { return true; }
};
// A constructor without fields: the single empty value.
struct U1 {
  friend bool operator==(U1, U1) { return true; }
};
// One field of type C.
template <class C> struct K1 {
  C unK1;
  friend bool operator==(const K1&, const K1&) = default;
};
// One metadata level around a node.
template <class Level, class F> struct M1 {
  F unM1;
  friend bool operator==(const M1&, const M1&) = default;
};
// A product of a left and a right group of fields (the design's :*:).
template <class F, class G> struct Prod {
  F left;
  G right;
  friend bool operator==(const Prod&, const Prod&) = default;
};
// A choice between a left and a right group of constructors (the design's :+:).
template <class F, class G> struct Sum {
  std::variant<F, G> alt;  // index 0 is L1, index 1 is R1
  static Sum L1(F f) { return Sum{std::variant<F, G>(std::in_place_index<0>, std::move(f))}; }
  static Sum R1(G g) { return Sum{std::variant<F, G>(std::in_place_index<1>, std::move(g))}; }
  bool isL1() const { return alt.index() == 0; }
  friend bool operator==(const Sum&, const Sum&) = default;
};

// ----- Some<F>: one node value of F as the run operations receive it. It is a view: fields are
// held by pointer into the visited value, which must outlive the run.
template <class F> struct Some;
template <> struct Some<V1> {
  Some() = delete;
};
template <> struct Some<U1> {};
template <class C> struct Some<K1<C>> {
  const C* value;
};
template <class L, class F> struct Some<M1<L, F>> {
  Some<F> inner;
};
template <class F, class G> struct Some<Prod<F, G>> {
  Some<F> left;
  Some<G> right;
};
template <class F, class G> struct Some<Sum<F, G>> {
  std::variant<Some<F>, Some<G>> alt;  // index 0 is L1, index 1 is R1
};

// The view of an owning node value.
inline Some<U1> someOf(const U1&) { return {}; }
template <class C> Some<K1<C>> someOf(const K1<C>& k) { return {&k.unK1}; }
template <class L, class F> Some<M1<L, F>> someOf(const M1<L, F>& m) { return {someOf(m.unM1)}; }
template <class F, class G> Some<Prod<F, G>> someOf(const Prod<F, G>& p) {
  return {someOf(p.left), someOf(p.right)};
}
template <class F, class G> Some<Sum<F, G>> someOf(const Sum<F, G>& s) {
  if (s.alt.index() == 0)
    return {std::variant<Some<F>, Some<G>>(std::in_place_index<0>, someOf(std::get<0>(s.alt)))};
  return {std::variant<Some<F>, Some<G>>(std::in_place_index<1>, someOf(std::get<1>(s.alt)))};
}

// ----- Declarations.

// Specialise for each record or variant type that is visited generically.
template <class T> struct Generic;

template <class T> concept GenericType = requires { typename Generic<T>::Rep; };

template <class... Ts> struct TypeList {
  static constexpr std::size_t size = sizeof...(Ts);
};
template <std::size_t I, class L> struct TypeAt;
template <std::size_t I, class... Ts> struct TypeAt<I, TypeList<Ts...>> {
  using type = std::tuple_element_t<I, std::tuple<Ts...>>;
};

// A field given by a member pointer.
template <auto P> struct Field;
template <class T, class C, C T::*P> struct Field<P> {
  using Owner = T;
  using Type = C;
  static const C& get(const T& t) { return t.*P; }
  static void set(T& t, C&& c) { t.*P = std::move(c); }
};
// A field given by its index in a tuple.
template <class T, std::size_t I> struct TupleField {
  using Owner = T;
  using Type = std::tuple_element_t<I, T>;
  static const Type& get(const T& t) { return std::get<I>(t); }
  static void set(T& t, Type&& c) { std::get<I>(t) = std::move(c); }
};
// The whole value as the one field of a constructor.
template <class T> struct SelfField {
  using Owner = T;
  using Type = T;
  static const T& get(const T& t) { return t; }
};

namespace generic_detail {

// The balanced tree over items [Lo, Hi): Empty for none, Leaf<I> for the one item I, and
// Node<left, right> for more, the left holding the first floor(n/2) items.
template <template <std::size_t> class Leaf, template <class, class> class Node, class Empty,
          std::size_t Lo, std::size_t Hi>
struct Balanced {
  static constexpr std::size_t Mid = Lo + (Hi - Lo) / 2;  // ORDER-GENERIC: floor half on the left
  using type = Node<typename Balanced<Leaf, Node, Empty, Lo, Mid>::type,
                    typename Balanced<Leaf, Node, Empty, Mid, Hi>::type>;
};
template <template <std::size_t> class Leaf, template <class, class> class Node, class Empty,
          std::size_t Lo, std::size_t Hi>
  requires(Hi == Lo)
struct Balanced<Leaf, Node, Empty, Lo, Hi> {
  using type = Empty;
};
template <template <std::size_t> class Leaf, template <class, class> class Node, class Empty,
          std::size_t Lo, std::size_t Hi>
  requires(Hi == Lo + 1)
struct Balanced<Leaf, Node, Empty, Lo, Hi> {
  using type = typename Leaf<Lo>::type;
};

template <class Fs> struct FieldLeaf {
  template <std::size_t I> struct At {
    using type = M1<MetaS, K1<typename TypeAt<I, Fs>::type::Type>>;
  };
};
template <class Fs, std::size_t Lo, std::size_t Hi>
using FieldsNode = Balanced<FieldLeaf<Fs>::template At, Prod, U1, Lo, Hi>;

// View of fields [Lo, Hi) of an owner object.
template <class Fs, std::size_t Lo, std::size_t Hi, class O>
Some<typename FieldsNode<Fs, Lo, Hi>::type> someFields(const O& o) {
  if constexpr (Hi == Lo) {
    return {};
  } else if constexpr (Hi == Lo + 1) {
    using F = typename TypeAt<Lo, Fs>::type;
    return {{&F::get(o)}};
  } else {
    constexpr std::size_t Mid = Lo + (Hi - Lo) / 2;
    return {someFields<Fs, Lo, Mid>(o), someFields<Fs, Mid, Hi>(o)};
  }
}

// Assign fields [Lo, Hi) of an owner object from a rebuilt node.
template <class Fs, std::size_t Lo, std::size_t Hi, class O>
void setFields(O& o, typename FieldsNode<Fs, Lo, Hi>::type&& n) {
  if constexpr (Hi == Lo) {
    (void)o;
    (void)n;
  } else if constexpr (Hi == Lo + 1) {
    TypeAt<Lo, Fs>::type::set(o, std::move(n.unM1.unK1));
  } else {
    constexpr std::size_t Mid = Lo + (Hi - Lo) / 2;
    setFields<Fs, Lo, Mid>(o, std::move(n.left));
    setFields<Fs, Mid, Hi>(o, std::move(n.right));
  }
}

template <class T> concept HasFieldList = requires { typename Generic<T>::Fields; };

// A constructor: the object that holds its fields and the list of its fields.
template <class C> struct CtorOf {
  using Fields = TypeList<SelfField<C>>;
};
template <class C>
  requires HasFieldList<C>
struct CtorOf<C> {
  using Fields = typename Generic<C>::Fields;
};

template <class Fs> using CtorNodeWith = M1<MetaC, typename FieldsNode<Fs, 0, Fs::size>::type>;
template <class C> using CtorNode = CtorNodeWith<typename CtorOf<C>::Fields>;

template <class Fs, class C> Some<CtorNodeWith<Fs>> someCtorWith(const C& c) {
  return {someFields<Fs, 0, Fs::size>(c)};
}
template <class C> Some<CtorNode<C>> someCtor(const C& c) {
  return someCtorWith<typename CtorOf<C>::Fields>(c);
}
template <class C, class Fs> C makeCtorWith(CtorNodeWith<Fs>&& n) {
  if constexpr (std::is_same_v<Fs, TypeList<SelfField<C>>>) {
    return std::move(n.unM1.unM1.unK1);
  } else {
    C c{};
    setFields<Fs, 0, Fs::size>(c, std::move(n.unM1));
    return c;
  }
}
template <class C> C makeCtor(CtorNode<C>&& n) {
  return makeCtorWith<C, typename CtorOf<C>::Fields>(std::move(n));
}

template <class Cs> struct AltLeaf {
  template <std::size_t I> struct At {
    using type = CtorNode<typename TypeAt<I, Cs>::type>;
  };
};
template <class Cs, std::size_t Lo, std::size_t Hi>
using AltsNode = Balanced<AltLeaf<Cs>::template At, Sum, V1, Lo, Hi>;

template <class Cs, std::size_t Lo, std::size_t Hi, class V>
Some<typename AltsNode<Cs, Lo, Hi>::type> someAlts(const V& v) {
  if constexpr (Hi == Lo + 1) {
    return someCtor(std::get<Lo>(v));
  } else {
    constexpr std::size_t Mid = Lo + (Hi - Lo) / 2;
    using L = typename AltsNode<Cs, Lo, Mid>::type;
    using R = typename AltsNode<Cs, Mid, Hi>::type;
    if (v.index() < Mid)
      return {std::variant<Some<L>, Some<R>>(std::in_place_index<0>, someAlts<Cs, Lo, Mid>(v))};
    return {std::variant<Some<L>, Some<R>>(std::in_place_index<1>, someAlts<Cs, Mid, Hi>(v))};
  }
}

template <class Cs, std::size_t Lo, std::size_t Hi, class V>
V makeAlts(typename AltsNode<Cs, Lo, Hi>::type&& n) {
  if constexpr (Hi == Lo + 1) {
    return V(std::in_place_index<Lo>, makeCtor<typename TypeAt<Lo, Cs>::type>(std::move(n)));
  } else {
    constexpr std::size_t Mid = Lo + (Hi - Lo) / 2;
    if (n.alt.index() == 0) return makeAlts<Cs, Lo, Mid, V>(std::get<0>(std::move(n.alt)));
    return makeAlts<Cs, Mid, Hi, V>(std::get<1>(std::move(n.alt)));
  }
}

template <class V> struct VariantAlts;
template <class... Cs> struct VariantAlts<std::variant<Cs...>> {
  using type = TypeList<Cs...>;
};

template <class T> struct SelfAccess {
  using Var = T;
  static const T& get(const T& t) { return t; }
  static T make(Var&& v) { return std::move(v); }
};
template <auto P> struct MemberAccess;
template <class T, class V, V T::*P> struct MemberAccess<P> {
  using Var = V;
  static const V& get(const T& t) { return t.*P; }
  static T make(V&& v) {
    T t{};
    t.*P = std::move(v);
    return t;
  }
};

}  // namespace generic_detail

// A record: one constructor with the given fields (field descriptors), in declaration order.
template <class T, class... Fs> struct RecordOf {
  using Fields = TypeList<Fs...>;
  using Rep = M1<MetaD, generic_detail::CtorNodeWith<Fields>>;
  static Some<Rep> from(const T& t) { return {generic_detail::someCtorWith<Fields>(t)}; }
  static T to(Rep&& r) {
    return generic_detail::makeCtorWith<T, Fields>(std::move(r.unM1));
  }
};
// A record whose fields are given by member pointers.
template <class T, auto... Ps> struct Record : RecordOf<T, Field<Ps>...> {};

// A variant type: `Access::Var` is the std::variant whose alternatives are the constructors.
template <class T, class Access> struct VariantOf {
  using VariantAccess = Access;  // where the std::variant lies in T
  using Constructors = typename generic_detail::VariantAlts<typename Access::Var>::type;
  using Rep = M1<MetaD, typename generic_detail::AltsNode<Constructors, 0, Constructors::size>::type>;
  static Some<Rep> from(const T& t) {
    return {generic_detail::someAlts<Constructors, 0, Constructors::size>(Access::get(t))};
  }
  static T to(Rep&& r) {
    return Access::make(
        generic_detail::makeAlts<Constructors, 0, Constructors::size, typename Access::Var>(
            std::move(r.unM1)));
  }
};
// T is a std::variant.
template <class T> struct Variant : VariantOf<T, generic_detail::SelfAccess<T>> {};
// T holds its std::variant in the member P.
template <class T, auto P> struct WrappedVariant : VariantOf<T, generic_detail::MemberAccess<P>> {};

// A type without constructors: its representation is M1<MetaD, V1> and no value exists.
template <class T> struct NoConstructors {
  using Rep = M1<MetaD, V1>;
  static Some<Rep> from(const T&) { throw std::logic_error("a type without constructors has no values"); }
  static T to(Rep&&) { throw std::logic_error("a type without constructors has no values"); }
};

// The representation of a generically visited type.
template <GenericType T> using Rep = typename Generic<T>::Rep;

}  // namespace zarn::codec
