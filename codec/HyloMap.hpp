// Map visitor.
//
// An ordered map (std::map) is visited as begin with its entry count, then for each entry in
// ascending key order one key layer and one value layer, then end; performing the visit is one
// loop over the entries (runMapLoop). The rebuilding visitor collects the pairs in arrival order
// and inserts them when the map is first needed; a later pair with a key equal to an earlier one
// replaces both its key and its value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "codec/Hylo.hpp"
#include "codec/HyloLog.hpp"

namespace zarn::codec {

// The visitor of maps from K to V. The state s between pairs and t between a key and its value
// are Boxes.
template <class K, class V, class B> struct Map_Hylo {
  using Result = B;
  Fn<Step<Box>(std::int64_t)> begin;
  Fn<FreeHylo<DefaultHyloOf<K>, Box>(Box)> key;
  Fn<FreeHylo<DefaultHyloOf<V>, Box>(Box)> value;
  Fn<Step<B>(Box)> end;
};

template <class K, class V, class B, class Cmp>
B performMapLoop(const Fn<Step<Box>(std::int64_t)>& begin,
                 const Fn<FreeHylo<DefaultHyloOf<K>, Box>(Box)>& key,
                 const Fn<FreeHylo<DefaultHyloOf<V>, Box>(Box)>& value, const Fn<Step<B>(Box)>& end,
                 const std::map<K, V, Cmp>& m) {
  Box s = begin(static_cast<std::int64_t>(m.size()))();
  for (const auto& [k, v] : m) {
    auto kl = key(std::move(s));
    Box t = kl.continuation(HasHylo<K>::perform(kl.layer.get(), k))();
    auto vl = value(std::move(t));
    s = vl.continuation(HasHylo<V>::perform(vl.layer.get(), v))();
  }
  return end(std::move(s))();
}
// The run of a map with the visitor's callbacks passed one by one. The map must outlive the step.
template <class K, class V, class B, class Cmp>
Step<B> runMapLoop(Fn<Step<Box>(std::int64_t)> begin, Fn<FreeHylo<DefaultHyloOf<K>, Box>(Box)> key,
                   Fn<FreeHylo<DefaultHyloOf<V>, Box>(Box)> value, Fn<Step<B>(Box)> end,
                   const std::map<K, V, Cmp>& m) {
  return [begin = std::move(begin), key = std::move(key), value = std::move(value),
          end = std::move(end), p = &m] { return performMapLoop<K, V, B, Cmp>(begin, key, value, end, *p); };
}
template <class K, class V, class B, class Cmp>
Step<B> runMap(Map_Hylo<K, V, B> v, const std::map<K, V, Cmp>& m) {
  return runMapLoop<K, V, B, Cmp>(std::move(v.begin), std::move(v.key), std::move(v.value),
                                  std::move(v.end), m);
}

namespace hylo_detail {
// Inserts under the map's ordering; an equal key's entry is replaced, key and value.
template <class K, class V, class Cmp> void insertReplacing(std::map<K, V, Cmp>& m, const K& k, const V& v) {
  auto it = m.lower_bound(k);
  if (it != m.end() && !m.key_comp()(k, it->first)) it = m.erase(it);
  m.emplace_hint(it, k, v);
}
}  // namespace hylo_detail

// The rebuilding visitor of maps, its result f applied to the rebuilt map.
template <class K, class V, class Cmp, class X, class Fun> Map_Hylo<K, V, X> buildMapWith(Fun f) {
  using Pairs = AppendLog<std::pair<K, V>>;
  using Pending = std::pair<Pairs, K>;
  Step<Box> empty = pure(Box(Pairs()));
  auto keyLayer = boxedBuildLayer<HasHylo<K>>();
  auto valueLayer = boxedBuildLayer<HasHylo<V>>();
  return {[empty](std::int64_t) { return empty; },
          [keyLayer](Box s) {
            return FreeHylo<DefaultHyloOf<K>, Box>{keyLayer, [s = std::move(s)](Box k) -> Step<Box> {
                                                     return pure(Box(Pending(s.get<Pairs>(), k.take<K>())));
                                                   }};
          },
          [valueLayer](Box t) {
            return FreeHylo<DefaultHyloOf<V>, Box>{
                valueLayer, [t = std::move(t)](Box v) -> Step<Box> {
                  const Pending& p = t.get<Pending>();
                  return pure(Box(p.first.push(std::pair<K, V>(p.second, v.take<V>()))));
                }};
          },
          [f](Box s) -> Step<X> {
            return [s = std::move(s), f] {
              std::map<K, V, Cmp> m;
              s.get<Pairs>().forEach(
                  [&](const std::pair<K, V>& kv) { hylo_detail::insertReplacing(m, kv.first, kv.second); });
              return f(std::move(m));
            };
          }};
}
template <class K, class V, class Cmp = std::less<K>> Map_Hylo<K, V, std::map<K, V, Cmp>> buildMap() {
  return buildMapWith<K, V, Cmp, std::map<K, V, Cmp>>(hylo_detail::Identity{});
}

template <class K, class V, class B>
Map_Hylo<K, V, B> hoistMap(const ContextChange& c, const Map_Hylo<K, V, B>& v) {
  using RK = hylo_detail::FreeRules<HasHylo<K>, FreeHylo<DefaultHyloOf<K>, Box>>;
  using RV = hylo_detail::FreeRules<HasHylo<V>, FreeHylo<DefaultHyloOf<V>, Box>>;
  return {[c, f = v.begin](std::int64_t n) { return c(f(n)); },
          [c, f = v.key](Box s) { return RK::hoist(c, f(std::move(s))); },
          [c, f = v.value](Box t) { return RV::hoist(c, f(std::move(t))); },
          [c, f = v.end](Box s) { return c(f(std::move(s))); }};
}
template <class K, class V, class B, class Kont> auto bindMap(const Map_Hylo<K, V, B>& v, Kont k) {
  using C = ContinuationResult<Kont, B>;
  return Map_Hylo<K, V, C>{v.begin, v.key, v.value, [end = v.end, k = std::move(k)](Box s) {
                             return then(end(std::move(s)), k);
                           }};
}

template <class K, class V, class Cmp>
struct HasHylo<std::map<K, V, Cmp>> : HyloRun<HasHylo<std::map<K, V, Cmp>>> {
  template <class B> using Visitor = Map_Hylo<K, V, B>;
  template <class B> static B perform(const Visitor<B>& v, const std::map<K, V, Cmp>& m) {
    return performMapLoop<K, V, B, Cmp>(v.begin, v.key, v.value, v.end, m);
  }
  static Visitor<std::map<K, V, Cmp>> build() {
    static const Visitor<std::map<K, V, Cmp>> visitor = buildMap<K, V, Cmp>();
    return visitor;
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return buildMapWith<K, V, Cmp, X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return hoistMap(c, v);
  }
  template <class B, class Kont> static auto bind(const Visitor<B>& v, Kont k) {
    return bindMap(v, std::move(k));
  }
};
template <class K, class V, class Cmp = std::less<K>> using hasHyloMap = HasHylo<std::map<K, V, Cmp>>;

}  // namespace zarn::codec
