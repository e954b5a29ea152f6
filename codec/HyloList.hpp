// List and strict-list visitors.
//
// A list (std::vector) is visited as begin, one element layer per element in list order, and
// end; a StrictList announces its element count to begin. Performing the visit is one loop over
// the elements (runListLoop): the C++ stack does not grow with the number of elements. The
// rebuilding visitors thread an AppendLog (constant work per element) and form the list at end.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/Hylo.hpp"
#include "codec/HyloLog.hpp"

namespace zarn::codec {

// A list whose visit begins with its element count.
template <class E> struct StrictList {
  std::vector<E> list;
  friend bool operator==(const StrictList&, const StrictList&) = default;
};

template <class E> using ElementLayer = FreeHylo<DefaultHyloOf<E>, Box>;

// The visitor of lists of E. State s is a Box.
template <class E, class B> struct List_Hylo {
  using Result = B;
  Step<Box> begin;
  Fn<ElementLayer<E>(Box)> element;
  Fn<Step<B>(Box)> end;
};
// The visitor of strict lists of E: begin receives the element count.
template <class E, class B> struct StrictList_Hylo {
  using Result = B;
  Fn<Step<Box>(std::int64_t)> begin;
  Fn<ElementLayer<E>(Box)> element;
  Fn<Step<B>(Box)> end;
};

namespace hylo_detail {
// The walk: each element's layer run with E's implementation, its continuation giving the next
// state. A loop: nothing nests per element.
template <class E>
Box walkElements(Box s, const Fn<ElementLayer<E>(Box)>& element, const std::vector<E>& xs) {
  for (const E& x : xs) {
    ElementLayer<E> layer = element(std::move(s));
    Box r = HasHylo<E>::perform(layer.layer.get(), x);
    s = layer.continuation(std::move(r))();
  }
  return s;
}

// The rebuilding element callback: appends the rebuilt element to the log in the state.
template <class E> Fn<ElementLayer<E>(Box)> buildElement() {
  return [layer = boxedBuildLayer<HasHylo<E>>()](Box s) {
    return ElementLayer<E>{layer, [s = std::move(s)](Box x) -> Step<Box> {
                             return pure(Box(s.get<AppendLog<E>>().push(x.take<E>())));
                           }};
  };
}
template <class E> Fn<ElementLayer<E>(Box)> hoistElement(const ContextChange& c,
                                                         Fn<ElementLayer<E>(Box)> element) {
  using R = FreeRules<HasHylo<E>, ElementLayer<E>>;
  return [c, element = std::move(element)](Box s) { return R::hoist(c, element(std::move(s))); };
}
template <class B> Fn<Step<B>(Box)> hoistEnd(const ContextChange& c, Fn<Step<B>(Box)> end) {
  return [c, end = std::move(end)](Box s) { return c(end(std::move(s))); };
}
template <class B, class K> auto bindEnd(Fn<Step<B>(Box)> end, K k) {
  using C = ContinuationResult<K, B>;
  return Fn<Step<C>(Box)>(
      [end = std::move(end), k = std::move(k)](Box s) { return then(end(std::move(s)), k); });
}
}  // namespace hylo_detail

// ----- Lists.

template <class E, class B>
B performListLoop(const Step<Box>& begin, const Fn<ElementLayer<E>(Box)>& element,
                  const Fn<Step<B>(Box)>& end, const std::vector<E>& xs) {
  Box s = hylo_detail::walkElements<E>(begin(), element, xs);
  return end(std::move(s))();
}
// The run of a list with the visitor's callbacks passed one by one. The list must outlive the
// step.
template <class E, class B>
Step<B> runListLoop(Step<Box> begin, Fn<ElementLayer<E>(Box)> element, Fn<Step<B>(Box)> end,
                    const std::vector<E>& xs) {
  return [begin = std::move(begin), element = std::move(element), end = std::move(end), p = &xs]() {
    return performListLoop<E, B>(begin, element, end, *p);
  };
}
template <class E, class B> Step<B> runList(List_Hylo<E, B> v, const std::vector<E>& xs) {
  return runListLoop<E, B>(std::move(v.begin), std::move(v.element), std::move(v.end), xs);
}
namespace hylo_detail {
// The end step of a rebuilding visitor: f applied to the list in the log of state s, wrapped by
// `wrap`. Performed as a temporary (the usual case: the step of end performed at once) it takes
// the elements out of the log when nothing else holds it; performed again it copies them.
template <class E, class Fun, class Wrap> struct BuildEnd {
  Box s;
  Fun f;
  auto operator()() const& { return f(Wrap{}(s.get<AppendLog<E>>().toVector())); }
  auto operator()() && { return f(Wrap{}(s.take<AppendLog<E>>().takeVector())); }
};
struct AsVector {
  template <class V> V operator()(V v) const { return v; }
};
struct AsStrictList {
  template <class E> StrictList<E> operator()(std::vector<E> v) const { return StrictList<E>{std::move(v)}; }
};
}  // namespace hylo_detail

// The rebuilding visitor of lists, its result f applied to the rebuilt list.
template <class E, class X, class Fun> List_Hylo<E, X> buildListWith(Fun f) {
  return {pure(Box(AppendLog<E>())), hylo_detail::buildElement<E>(),
          [f](Box s) -> Step<X> { return hylo_detail::BuildEnd<E, Fun, hylo_detail::AsVector>{std::move(s), f}; }};
}
template <class E> List_Hylo<E, std::vector<E>> buildList() {
  return buildListWith<E, std::vector<E>>(hylo_detail::Identity{});
}
template <class E, class B> List_Hylo<E, B> hoistList(const ContextChange& c, const List_Hylo<E, B>& v) {
  auto begin = Lazy<Step<Box>>::deferred([c, b = v.begin] { return c(b); });
  return {[begin] { return begin.get()(); }, hylo_detail::hoistElement<E>(c, v.element),
          hylo_detail::hoistEnd<B>(c, v.end)};
}
template <class E, class B, class K> auto bindList(const List_Hylo<E, B>& v, K k) {
  using C = ContinuationResult<K, B>;
  return List_Hylo<E, C>{v.begin, v.element, hylo_detail::bindEnd<B>(v.end, std::move(k))};
}

template <class E> struct HasHylo<std::vector<E>> : ImplBase<HasHylo<std::vector<E>>, std::vector<E>> {
  template <class B> using Visitor = List_Hylo<E, B>;
  template <class B> static B perform(const Visitor<B>& v, const std::vector<E>& xs) {
    return performListLoop<E, B>(v.begin, v.element, v.end, xs);
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return buildListWith<E, X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return hoistList(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return bindList(v, std::move(k));
  }
};
template <class E> using hasHyloList = HasHylo<std::vector<E>>;

// ----- Strict lists.

template <class E, class B>
B performStrictList(const StrictList_Hylo<E, B>& v, const StrictList<E>& xs) {
  Box s = v.begin(static_cast<std::int64_t>(xs.list.size()))();
  s = hylo_detail::walkElements<E>(std::move(s), v.element, xs.list);
  return v.end(std::move(s))();
}
template <class E, class B> Step<B> runStrictList(StrictList_Hylo<E, B> v, const StrictList<E>& xs) {
  return [v = std::move(v), p = &xs] { return performStrictList(v, *p); };
}
template <class E, class X, class Fun> StrictList_Hylo<E, X> buildStrictListWith(Fun f) {
  Step<Box> empty = pure(Box(AppendLog<E>()));
  return {[empty](std::int64_t) { return empty; }, hylo_detail::buildElement<E>(),
          [f](Box s) -> Step<X> { return hylo_detail::BuildEnd<E, Fun, hylo_detail::AsStrictList>{std::move(s), f}; }};
}
template <class E> StrictList_Hylo<E, StrictList<E>> buildStrictList() {
  return buildStrictListWith<E, StrictList<E>>(hylo_detail::Identity{});
}
template <class E, class B>
StrictList_Hylo<E, B> hoistStrictList(const ContextChange& c, const StrictList_Hylo<E, B>& v) {
  return {[c, b = v.begin](std::int64_t n) { return c(b(n)); },
          hylo_detail::hoistElement<E>(c, v.element), hylo_detail::hoistEnd<B>(c, v.end)};
}
template <class E, class B, class K> auto bindStrictList(const StrictList_Hylo<E, B>& v, K k) {
  using C = ContinuationResult<K, B>;
  return StrictList_Hylo<E, C>{v.begin, v.element, hylo_detail::bindEnd<B>(v.end, std::move(k))};
}

template <class E> struct HasHylo<StrictList<E>> : ImplBase<HasHylo<StrictList<E>>, StrictList<E>> {
  template <class B> using Visitor = StrictList_Hylo<E, B>;
  template <class B> static B perform(const Visitor<B>& v, const StrictList<E>& xs) {
    return performStrictList(v, xs);
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return buildStrictListWith<E, X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return hoistStrictList(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return bindStrictList(v, std::move(k));
  }
};
template <class E> using hasHyloStrictList = HasHylo<StrictList<E>>;

}  // namespace zarn::codec
