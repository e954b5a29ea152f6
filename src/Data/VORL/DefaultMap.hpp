// Per-system values: one default plus overrides for single keys.
//
// The value for a key is its override when the map holds one, else the default; there is no
// other fallback (an AnySystem override is the value for AnySystem only). The elements, for
// mapping, folding and traversal, are the default first and then the overrides in ascending key
// order.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::vorl {

// ORDER: fields in this order (default, overrides) form the encoding and so plan digests.
template <class K, class V, class Cmp = std::less<K>>
struct DefaultMap {
  V defaultMapVal;
  std::map<K, V, Cmp> defaultMapMap;

  friend bool operator==(const DefaultMap&, const DefaultMap&) = default;
};

template <class K, class V, class C>
DefaultMap(V, std::map<K, V, C>) -> DefaultMap<K, V, C>;

// The override for `k`, else the default (an override equal to the default is still found).
template <class K, class V, class C>
const V& lookupDefaultMap(const K& k, const DefaultMap<K, V, C>& m) {
  auto it = m.defaultMapMap.find(k);
  return it == m.defaultMapMap.end() ? m.defaultMapVal : it->second;
}

// ---------------------------------------------------------------------------------------------
// Mapping

// f applied to the default and to each override; the keys stay.
template <class K, class V, class C, class F>
auto fmapDefaultMap(F&& f, const DefaultMap<K, V, C>& m) {
  using W = std::decay_t<decltype(f(m.defaultMapVal))>;
  DefaultMap<K, W, C> r{f(m.defaultMapVal), {}};
  for (const auto& [k, v] : m.defaultMapMap) r.defaultMapMap.emplace_hint(r.defaultMapMap.end(), k, f(v));
  return r;
}

// `x` as the default and as every override; the keys stay.
template <class K, class V, class C, class W>
DefaultMap<K, W, C> replaceAllDefaultMap(const W& x, const DefaultMap<K, V, C>& m) {
  DefaultMap<K, W, C> r{x, {}};
  for (const auto& e : m.defaultMapMap) r.defaultMapMap.emplace_hint(r.defaultMapMap.end(), e.first, x);
  return r;
}

// Runs `step` on the default first, then on each override in ascending key order, and collects
// the results under the same keys. A step that throws stops the traversal there: nothing after
// the failing element is visited.
template <class K, class V, class C, class F>
auto traverseDefaultMap(F&& step, const DefaultMap<K, V, C>& m) {
  return fmapDefaultMap(std::forward<F>(step), m);  // fmap visits in exactly this order
}

// ---------------------------------------------------------------------------------------------
// Folding, over the elements e0 (the default), e1 ... en (the overrides in key order).

// Calls `f(e)` for each element in visiting order.
template <class K, class V, class C, class F>
void forEachDefaultMap(const DefaultMap<K, V, C>& m, F&& f) {
  f(m.defaultMapVal);
  for (const auto& e : m.defaultMapMap) f(e.second);
}

template <class K, class V, class C>
std::vector<V> toListDefaultMap(const DefaultMap<K, V, C>& m) {
  std::vector<V> xs;
  xs.reserve(m.defaultMapMap.size() + 1);
  forEachDefaultMap(m, [&](const V& v) { xs.push_back(v); });
  return xs;
}

// Never empty: the default is always an element.
template <class K, class V, class C>
bool nullDefaultMap(const DefaultMap<K, V, C>&) {
  return false;
}

template <class K, class V, class C>
std::size_t lengthDefaultMap(const DefaultMap<K, V, C>& m) {
  return m.defaultMapMap.size() + 1;
}

// f(...f(f(z, e0), e1)..., en)
template <class K, class V, class C, class F, class Z>
Z foldlDefaultMap(F&& f, Z z, const DefaultMap<K, V, C>& m) {
  forEachDefaultMap(m, [&](const V& v) { z = f(std::move(z), v); });
  return z;
}

// f(e0, f(e1, ... f(en, z)))
template <class K, class V, class C, class F, class Z>
Z foldrDefaultMap(F&& f, Z z, const DefaultMap<K, V, C>& m) {
  for (auto it = m.defaultMapMap.rbegin(); it != m.defaultMapMap.rend(); ++it)
    z = f(it->second, std::move(z));
  return f(m.defaultMapVal, std::move(z));
}

// f(e0) <> f(e1) <> ... <> f(en), starting from the neutral element u.
template <class K, class V, class C, class Op, class U, class F>
U foldMapDefaultMap(Op&& op, U u, F&& f, const DefaultMap<K, V, C>& m) {
  forEachDefaultMap(m, [&](const V& v) { u = op(std::move(u), f(v)); });
  return u;
}

// e0 when there are no overrides, else f(...f(e0, e1)..., en).
template <class K, class V, class C, class F>
V foldl1DefaultMap(F&& f, const DefaultMap<K, V, C>& m) {
  V acc = m.defaultMapVal;
  for (const auto& e : m.defaultMapMap) acc = f(std::move(acc), e.second);
  return acc;
}

// e0 when there are no overrides, else f(e0, f(e1, ... en)).
template <class K, class V, class C, class F>
V foldr1DefaultMap(F&& f, const DefaultMap<K, V, C>& m) {
  if (m.defaultMapMap.empty()) return m.defaultMapVal;
  auto it = m.defaultMapMap.rbegin();
  V acc = it->second;
  for (++it; it != m.defaultMapMap.rend(); ++it) acc = f(it->second, std::move(acc));
  return f(m.defaultMapVal, std::move(acc));
}

// Whether `x == e` for some element; stops at the first equal element.
template <class K, class V, class C, class T>
bool elemDefaultMap(const T& x, const DefaultMap<K, V, C>& m) {
  if (x == m.defaultMapVal) return true;
  for (const auto& e : m.defaultMapMap)
    if (x == e.second) return true;
  return false;
}

// The greatest element; of equal greatest ones the earliest in visiting order.
template <class K, class V, class C>
const V& maximumDefaultMap(const DefaultMap<K, V, C>& m) {
  const V* best = &m.defaultMapVal;
  for (const auto& e : m.defaultMapMap)
    if (!(*best >= e.second)) best = &e.second;
  return *best;
}

// The least element; of equal least ones the earliest in visiting order.
template <class K, class V, class C>
const V& minimumDefaultMap(const DefaultMap<K, V, C>& m) {
  const V* best = &m.defaultMapVal;
  for (const auto& e : m.defaultMapMap)
    if (!(*best <= e.second)) best = &e.second;
  return *best;
}

template <class K, class V, class C>
V sumDefaultMap(const DefaultMap<K, V, C>& m) {
  return foldlDefaultMap([](V a, const V& b) { return a + b; }, V(0), m);
}

template <class K, class V, class C>
V productDefaultMap(const DefaultMap<K, V, C>& m) {
  return foldlDefaultMap([](V a, const V& b) { return a * b; }, V(1), m);
}

// ---------------------------------------------------------------------------------------------
// Pointwise combination

template <class K, class V, class C = std::less<K>>
DefaultMap<K, V, C> uniformDefaultMap(V x) {
  return DefaultMap<K, V, C>{std::move(x), {}};
}

// Applies per-system functions to per-system arguments: the result's default is df(dx); its
// keys are those of either side, each once; under a key held by both, F[k](X[k]); by the
// functions only, F[k](dx); by the arguments only, df(X[k]). `apply(f, x)` performs one
// application.
template <class K, class FV, class XV, class C, class Apply>
auto applyDefaultMapWith(Apply&& apply, const DefaultMap<K, FV, C>& fs,
                         const DefaultMap<K, XV, C>& xs) {
  using R = std::decay_t<decltype(apply(fs.defaultMapVal, xs.defaultMapVal))>;
  DefaultMap<K, R, C> r{apply(fs.defaultMapVal, xs.defaultMapVal), {}};
  const C& less = fs.defaultMapMap.key_comp();
  auto f = fs.defaultMapMap.begin(), fe = fs.defaultMapMap.end();
  auto x = xs.defaultMapMap.begin(), xe = xs.defaultMapMap.end();
  auto& out = r.defaultMapMap;
  while (f != fe || x != xe) {
    if (x == xe || (f != fe && less(f->first, x->first))) {
      out.emplace_hint(out.end(), f->first, apply(f->second, xs.defaultMapVal));
      ++f;
    } else if (f == fe || less(x->first, f->first)) {
      out.emplace_hint(out.end(), x->first, apply(fs.defaultMapVal, x->second));
      ++x;
    } else {
      out.emplace_hint(out.end(), f->first, apply(f->second, x->second));
      ++f, ++x;
    }
  }
  return r;
}

// applyDefaultMap where the per-system values are callables.
template <class K, class FV, class XV, class C>
auto applyDefaultMap(const DefaultMap<K, FV, C>& fs, const DefaultMap<K, XV, C>& xs) {
  return applyDefaultMapWith([](const FV& f, const XV& x) { return f(x); }, fs, xs);
}

// f pointwise over a and b; a key of one side only meets the other side's default.
template <class K, class A, class B, class C, class F>
auto combineDefaultMap(F&& f, const DefaultMap<K, A, C>& a, const DefaultMap<K, B, C>& b) {
  return applyDefaultMapWith([&](const A& x, const B& y) { return f(x, y); }, a, b);
}

// b's default, and under every key of a or b: b's override, else b's default.
template <class K, class V, class C>
DefaultMap<K, V, C> keepRightDefaultMap(const DefaultMap<K, V, C>& a, const DefaultMap<K, V, C>& b) {
  return combineDefaultMap([](const V&, const V& y) { return y; }, a, b);
}

// a's default, and under every key of a or b: a's override, else a's default.
template <class K, class V, class C>
DefaultMap<K, V, C> keepLeftDefaultMap(const DefaultMap<K, V, C>& a, const DefaultMap<K, V, C>& b) {
  return combineDefaultMap([](const V& x, const V&) { return x; }, a, b);
}

// ---------------------------------------------------------------------------------------------
// Display:
//   DefaultMap {defaultMapVal = 1, defaultMapMap = fromList [(Linux_X86_64,2)]}
// enclosed in parentheses at precedence 11 or more.

template <class K, class V, class C, class ShowKey, class ShowVal>
void showsPrecDefaultMap(std::string& out, int prec, const DefaultMap<K, V, C>& m,
                         ShowKey&& showKey, ShowVal&& showVal) {
  showParen(out, prec >= 11, [&] {
    out += "DefaultMap {defaultMapVal = ";
    showVal(out, 0, m.defaultMapVal);
    out += ", defaultMapMap = ";
    showsPrecMapWith(out, 0, m.defaultMapMap, showKey, showVal);
    out += '}';
  });
}

template <class K, class V, class C>
void showsPrec(std::string& out, int prec, const DefaultMap<K, V, C>& m) {
  showsPrecDefaultMap(
      out, prec, m, [](std::string& o, int p, const K& k) { showsPrec(o, p, k); },
      [](std::string& o, int p, const V& v) { showsPrec(o, p, v); });
}

}  // namespace zarn::vorl
