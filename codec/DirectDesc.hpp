// The descriptors of the direct codec (Direct.hpp), derived at compile time from a type's generic
// declaration (Generic.hpp), its tag settings and the leaf descriptors. Only the unit that
// compiles a model type's direct codec includes this header.
//
//   DirectLeaf<T>   a leaf: `static constexpr Desc desc` with its op and accessors
//   DirectTags<T>   the tag settings of a generic type: the default ones unless specialised
//   descOf<T>()     the descriptor of T: a leaf, a std::vector, a std::map or a generic type
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Direct.hpp"
#include "codec/Generic.hpp"
#include "codec/Incremental.hpp"

namespace zarn::codec::direct {

template <class T>
struct DirectLeaf;

template <class T>
struct DirectTags : IncrementalDefaults {};

template <class T>
struct DescOf {
  static const Desc value;
};

template <class T>
constexpr const Desc* descOf() {
  return &DescOf<T>::value;
}

namespace desc_detail {

template <class T>
void* createOf() {
  return new T();
}
template <class T>
void destroyOf(void* p) {
  delete static_cast<T*>(p);
}

template <class T>
concept IsLeaf = requires { DirectLeaf<T>::desc; };

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// ---- Fields -------------------------------------------------------------------------------------

template <class F>
void* fieldAt(void* owner) {
  using C = std::remove_cvref_t<typename F::Type>;
  return const_cast<C*>(&F::get(*static_cast<const typename F::Owner*>(owner)));
}
template <class F>
const void* fieldCAt(const void* owner) {
  return &F::get(*static_cast<const typename F::Owner*>(owner));
}

template <class Fs>
struct Fields;
template <class... Fs>
struct Fields<TypeList<Fs...>> {
  static constexpr std::uint32_t count = sizeof...(Fs);
  static constexpr FieldDesc table[sizeof...(Fs) + 1] = {
      FieldDesc{&DescOf<std::remove_cvref_t<typename Fs::Type>>::value, &fieldAt<Fs>, &fieldCAt<Fs>}...,
      FieldDesc{nullptr, nullptr, nullptr}};
  static constexpr CtorDesc ctor() { return CtorDesc{count, table}; }
};

template <class T>
std::int64_t tagEncode(std::int64_t i) {
  return DirectTags<T>::tagOffsetEncode(i);
}
template <class T>
std::int64_t tagDecode(std::int64_t t) {
  return DirectTags<T>::tagOffsetDecode(t);
}

// ---- Records ------------------------------------------------------------------------------------

template <class T>
void* selectSelf(void* obj, std::uint32_t) {
  return obj;
}
template <class T>
std::uint32_t whichSelf(const void* obj, const void** owner) {
  *owner = obj;
  return 0;
}

template <class T>
struct RecordCtors {
  static constexpr CtorDesc table[1] = {Fields<typename Generic<T>::Fields>::ctor()};
};

// ---- Variants -----------------------------------------------------------------------------------

template <class T, class Cs>
struct VariantCtors;
template <class T, class... Cs>
struct VariantCtors<T, TypeList<Cs...>> {
  using Access = typename Generic<T>::VariantAccess;
  using Var = typename Access::Var;

  static constexpr CtorDesc table[sizeof...(Cs)] = {
      Fields<typename generic_detail::CtorOf<Cs>::Fields>::ctor()...};

  template <std::size_t I>
  static void* selectAt(void* obj) {
    auto& var = const_cast<Var&>(Access::get(*static_cast<const T*>(obj)));
    return &var.template emplace<I>();
  }
  template <std::size_t... I>
  static constexpr auto selectors(std::index_sequence<I...>) {
    using Sel = void* (*)(void*);
    return std::array<Sel, sizeof...(I)>{&selectAt<I>...};
  }
  static constexpr auto kSelectors = selectors(std::index_sequence_for<Cs...>{});

  static void* select(void* obj, std::uint32_t i) { return kSelectors[i](obj); }
  static std::uint32_t which(const void* obj, const void** owner) {
    const Var& v = Access::get(*static_cast<const T*>(obj));
    *owner = std::visit([](const auto& x) -> const void* { return &x; }, v);
    return static_cast<std::uint32_t>(v.index());
  }
};

// ---- Containers ---------------------------------------------------------------------------------

// Lists of the model are short: the first element gets room for a few, so that a list of up to
// four takes one allocation instead of three. (A fixed amount: no count read from the input.)
inline constexpr std::size_t kFirstListRoom = 4;

template <class L>
void* listAppend(void* l) {
  auto& v = *static_cast<L*>(l);
  if (v.capacity() == 0) v.reserve(kFirstListRoom);
  v.emplace_back();
  return &v.back();
}
template <class L>
void listAppendInts(void* l, const std::int64_t* values, std::size_t n) {
  auto& v = *static_cast<L*>(l);
  v.insert(v.end(), values, values + n);
}
template <class C>
std::size_t containerSize(const void* c) {
  return static_cast<const C*>(c)->size();
}
template <class L>
const void* listAt(const void* l, std::size_t i) {
  return &(*static_cast<const L*>(l))[i];
}

template <class M>
void* mapInsert(void* m, void* key) {
  auto& map = *static_cast<M*>(m);
  auto& k = *static_cast<typename M::key_type*>(key);
  // Encoded maps arrive in key order: with the end as the hint, a key past the last one is
  // placed after two comparisons instead of a search from the root (try_emplace with a hint
  // makes four). The key is moved into the new node even when an equal one is there.
  std::size_t before = map.size();
  auto it = map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                             std::forward_as_tuple());
  // A later entry of an equal key replaces the earlier one.
  if (map.size() == before) it->second = typename M::mapped_type{};
  return &it->second;
}
template <class M>
void mapEach(const void* m, void* ctx, void (*f)(void*, const void*, const void*)) {
  for (const auto& [k, v] : *static_cast<const M*>(m)) f(ctx, &k, &v);
}

template <class T>
consteval Desc makeDesc() {
  Desc d{Op::Int};
  if constexpr (IsLeaf<T>) {
    d = DirectLeaf<T>::desc;
  } else if constexpr (IsVector<T>::value) {
    d.op = Op::List;
    d.element = &DescOf<typename T::value_type>::value;
    d.append = &listAppend<T>;
    if constexpr (std::is_same_v<typename T::value_type, std::int64_t>) d.appendInts = &listAppendInts<T>;
    d.size = &containerSize<T>;
    d.at = &listAt<T>;
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    static_assert(IsLeaf<K>, "map keys are leaves");
    static_assert(DirectLeaf<K>::desc.op == Op::Text ? std::is_same_v<K, std::string>
                                                      : DirectLeaf<K>::desc.op == Op::Word8 &&
                                                            std::is_trivially_copyable_v<K> &&
                                                            sizeof(K) <= 16 && alignof(K) <= 16,
                  "map keys are texts or small codes");
    d.op = Op::Map;
    d.element = &DescOf<K>::value;
    d.value = &DescOf<typename T::mapped_type>::value;
    d.insert = &mapInsert<T>;
    d.size = &containerSize<T>;
    d.each = &mapEach<T>;
  } else if constexpr (requires { typename Generic<T>::Fields; }) {
    d.op = Op::Generic;
    d.ctorCount = 1;
    d.ctors = RecordCtors<T>::table;
    d.tagged = DirectTags<T>::alwaysTagged();
    d.select = &selectSelf<T>;
    d.which = &whichSelf<T>;
  } else {
    using Cs = typename Generic<T>::Constructors;
    using V = VariantCtors<T, Cs>;
    d.op = Op::Generic;
    d.ctorCount = static_cast<std::uint32_t>(Cs::size);
    d.ctors = V::table;
    d.tagged = Cs::size > 1 || DirectTags<T>::alwaysTagged();
    d.select = &V::select;
    d.which = &V::which;
  }
  if (d.op == Op::Generic) {
    d.tagEncode = &tagEncode<T>;
    d.tagDecode = &tagDecode<T>;
  }
  d.create = &createOf<T>;
  d.destroy = &destroyOf<T>;
  return d;
}

// Leaf accessors.
template <class T>
std::span<const std::uint8_t> stringView(const void* v) {
  const auto& s = *static_cast<const T*>(v);
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline void setPlainBool(void* t, bool b) { ::new (t) bool(b); }
inline bool getPlainBool(const void* v) { return *static_cast<const bool*>(v); }
inline bool setPlainBytes(void* t, Bytes payload, std::string&) {
  *static_cast<Bytes*>(t) = std::move(payload);
  return true;
}

}  // namespace desc_detail

template <class T>
constinit const Desc DescOf<T>::value = desc_detail::makeDesc<T>();

template <>
struct DirectLeaf<std::int64_t> {
  static constexpr Desc desc{Op::Int};
};
template <>
struct DirectLeaf<bool> {
  static constexpr Desc desc{.op = Op::Bool, .setBool = &desc_detail::setPlainBool,
                             .getBool = &desc_detail::getPlainBool};
};
template <>
struct DirectLeaf<std::string> {
  static constexpr Desc desc{.op = Op::Text, .view = &desc_detail::stringView<std::string>};
};
template <>
struct DirectLeaf<Bytes> {
  static constexpr Desc desc{.op = Op::Bytes, .setBytes = &desc_detail::setPlainBytes,
                             .view = &desc_detail::stringView<Bytes>};
};

}  // namespace zarn::codec::direct
