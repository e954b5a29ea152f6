// The visitor framework: visitor records, layers and the interfaces HasHylo, HasHylo1 and
// Hylomorphism, with the implementations for the nodes of generic representations and for
// every type that declares one (Generic.hpp).
//
// A visitor of a type A producing B is the record `DefaultHylo<A, B>`; its callbacks return
// steps (Step.hpp). The four operations of every implementation, in this order:
//   run    performHylo(v, x) performs the visit now and yields v's result; runHylo(v, x) is the
//          step that does it when performed (it refers to an lvalue x, which must outlive the
//          step, and holds a moved-in rvalue);
//   build  buildHylo<A>(): the rebuilding visitor, whose result is the visited value;
//   hoist  hoistHylo<A>(change, v): every step that v holds or returns passes through change;
//   bind   bindHylo<A>(v, k): v whose result goes on into k (B -> Step<C>).
// Making, hoisting or binding a visitor calls no callback and performs no step. The visitors of
// parts are held in `FreeHylo` layers made on first use (`Lazy`), so the visitor of a recursive
// type is a finite structure.
//
// Implementations are trait specialisations: `HasHylo<A>` (value types), `HasHylo1<F>` (nodes)
// and `Hylomorphism<H>` (visitor families). Each provides
//   template <class B> using Visitor = ...;
//   static Step<B> run(Visitor<B>, x);        // from HyloRun: the step of perform
//   template <class B> static B perform(const Visitor<B>&, const Input&);
//   static Visitor<Built> build();
//   template <class X, class F> static Visitor<X> buildWith(F);  // build, result f(built)
//   template <class B> static Visitor<B> hoist(const ContextChange&, const Visitor<B>&);
//   template <class B, class K> static Visitor<C> bind(const Visitor<B>&, K);  // K: B -> Step<C>
// A record or variant type gets its HasHylo from its Generic declaration; other types
// specialise HasHylo themselves (see HyloLeaf.hpp for the single-callback form); deriving from
// ImplBase<Self, Built> supplies run and a shared build from perform and buildWith.
//
// Driving a visitor (what a decoder does): perform the steps and call the callbacks in the order
// a run would, handing each callback's result to the next. For a FreeHylo, drive
// `layer.get()` and perform `continuation(result)`; for a Pair_Hylo, perform `begin`, drive
// `left(state)`, then `right(t)`; for a Union_Hylo, only the chosen side's begin and callback;
// for a U1_Hylo, perform its step. Steps that are temporaries are best performed as such
// (`continuation(r)()`): a temporary step of `pure` moves its value out instead of copying it.
// A step that fails throws (StepFailure for failures of the data, such as InvalidUtf8).

// Hidden types (a container visitor's state, a layer's intermediate result) are carried in a
// `Box`: the layer of every FreeHylo produces a Box, and the callbacks that made the box are the
// ones that open it. `freeHyloFrom` makes a layer from a visitor with a typed result.
#pragma once

#include <type_traits>
#include <utility>

#include "codec/Generic.hpp"
#include "codec/Step.hpp"

namespace zarn::codec {

template <class A> struct HasHylo;
template <class F> struct HasHylo1;
template <class H> struct Hylomorphism;

// The visitor of values of A producing B.
template <class A, class B> using DefaultHylo = typename HasHylo<A>::template Visitor<B>;
// The visitor of one node F of a generic representation producing B.
template <class F, class B> using DefaultHylo1 = typename HasHylo1<F>::template Visitor<B>;

// ----- Visitor families: a way of forming a visitor type for any result type.
template <class A> struct DefaultHyloOf {
  template <class B> using Visitor = DefaultHylo<A, B>;
  using Input = A;
  using Built = A;
};
template <class F> struct DefaultHylo1Of {
  template <class B> using Visitor = DefaultHylo1<F, B>;
  using Input = Some<F>;
  using Built = F;
};
template <class A, class B> struct SimpleHylo;
template <class A> struct SimpleHyloOf {
  template <class B> using Visitor = SimpleHylo<A, B>;
  using Input = A;
  using Built = A;
};
template <class H, class A> struct FreeHylo;
template <class H> struct FreeHyloOf {
  template <class B> using Visitor = FreeHylo<H, B>;
  using Input = typename H::Input;
  using Built = typename H::Built;
};

// The result type C of a continuation K from B.
template <class K, class B> using ContinuationResult = StepResult<std::invoke_result_t<K&, B>>;

// ----- Records.

// The visitor of a leaf value: one callback.
template <class A, class B> struct SimpleHylo {
  using Result = B;
  Fn<Step<B>(A)> callback;
};

// One visitor layer of family H followed by a continuation. The layer's result (a Box) goes
// only from the layer into the continuation.
template <class H, class A> struct FreeHylo {
  using Family = H;
  using Result = A;
  using Layer = typename H::template Visitor<Box>;
  Lazy<Layer> layer;
  Fn<Step<A>(Box)> continuation;
};

template <class H, class A> FreeHylo<H, A> mkFreeHylo(typename H::template Visitor<Box> layer,
                                                      Fn<Step<A>(Box)> continuation) {
  return {Lazy<typename H::template Visitor<Box>>::ready(std::move(layer)), std::move(continuation)};
}

// The visitor of a type without constructors.
template <class B> struct V1_Hylo {
  using Result = B;
};
// The visitor of a constructor without fields: one step.
template <class B> struct U1_Hylo {
  using Result = B;
  Step<B> step;
};
// The visitor of a metadata wrapper around F: one layer.
template <class Level, class F, class B> using M1_Hylo = FreeHylo<DefaultHylo1Of<F>, B>;
// The visitor of one field of type C: one layer over C's own visitor.
template <class C, class B> using K1_Hylo = FreeHylo<DefaultHyloOf<C>, B>;
// The visitor of a product F * G. The state s and the intermediate t are Boxes.
template <class F, class G, class B> struct Pair_Hylo {
  using Result = B;
  Step<Box> begin;
  Fn<FreeHylo<DefaultHylo1Of<F>, Box>(Box)> left;
  Fn<FreeHylo<DefaultHylo1Of<G>, B>(Box)> right;
};
// The visitor of a choice F + G. Each side has its own begin; only the taken side is used.
template <class F, class G, class B> struct Union_Hylo {
  using Result = B;
  Step<Box> leftBegin;
  Fn<FreeHylo<DefaultHylo1Of<F>, B>(Box)> left;
  Step<Box> rightBegin;
  Fn<FreeHylo<DefaultHylo1Of<G>, B>(Box)> right;
};
// The visitor of a generically visited type T.
template <class T, class B> using GenericDefaultHylo = FreeHylo<DefaultHylo1Of<Rep<T>>, B>;

// The run operation of an implementation, from its perform: the step that visits x when
// performed. An lvalue x is referred to and must outlive the step; an rvalue is moved in.
template <class Self> struct HyloRun {
  template <class V, class X> static Step<typename V::Result> run(V v, X&& x) {
    using B = typename V::Result;
    using In = std::decay_t<X>;
    if constexpr (std::is_lvalue_reference_v<X>) {
      return [v = std::move(v), p = &x]() -> B { return Self::perform(v, *p); };
    } else {
      return [v = std::move(v), x = In(std::move(x))]() -> B { return Self::perform(v, x); };
    }
  }
};

namespace hylo_detail {
struct Identity {
  template <class X> X operator()(X x) const { return x; }
};
struct Boxing {
  template <class X> Box operator()(X x) const { return Box(std::move(x)); }
};
}  // namespace hylo_detail
// The run operation and a rebuilding visitor made once, from the implementation's buildWith.
template <class Self, class Built> struct ImplBase : HyloRun<Self> {
  static auto build() {
    static const auto visitor = Self::template buildWith<Built>(hylo_detail::Identity{});
    return visitor;
  }
};

// ----- Free functions over the interfaces.

template <class V, class A> typename V::Result performHylo(const V& v, const A& x) {
  return HasHylo<A>::perform(v, x);
}
template <class V, class X> Step<typename V::Result> runHylo(V v, X&& x) {
  return HasHylo<std::decay_t<X>>::run(std::move(v), std::forward<X>(x));
}
template <class A> DefaultHylo<A, A> buildHylo() { return HasHylo<A>::build(); }
template <class A, class V> V hoistHylo(const ContextChange& c, const V& v) {
  return HasHylo<A>::hoist(c, v);
}
template <class A, class V, class K> auto bindHylo(const V& v, K k) {
  return HasHylo<A>::bind(v, std::move(k));
}

template <class V, class F> typename V::Result performHylo1(const V& v, const Some<F>& x) {
  return HasHylo1<F>::perform(v, x);
}
template <class V, class F> Step<typename V::Result> runHylo1(V v, Some<F> x) {
  return HasHylo1<F>::run(std::move(v), std::move(x));
}
template <class F> DefaultHylo1<F, F> buildHylo1() { return HasHylo1<F>::build(); }
template <class F, class V> V hoistHylo1(const ContextChange& c, const V& v) {
  return HasHylo1<F>::hoist(c, v);
}
template <class F, class V, class K> auto bindHylo1(const V& v, K k) {
  return HasHylo1<F>::bind(v, std::move(k));
}

template <class H, class V> typename V::Result performH(const V& v, const typename H::Input& x) {
  return Hylomorphism<H>::perform(v, x);
}
template <class H, class V, class X> Step<typename V::Result> runH(V v, X&& x) {
  return Hylomorphism<H>::run(std::move(v), std::forward<X>(x));
}
template <class H> typename H::template Visitor<typename H::Built> buildH() {
  return Hylomorphism<H>::build();
}
template <class H, class V> V hoistH(const ContextChange& c, const V& v) {
  return Hylomorphism<H>::hoist(c, v);
}
template <class H, class V, class K> auto bindH(const V& v, K k) {
  return Hylomorphism<H>::bind(v, std::move(k));
}

// ----- Layers.

// A layer whose visitor has a typed result X: the visitor is bound (when first needed) so that
// it yields a Box, and the continuation opens it.
template <class H, class V, class K> auto freeHyloFrom(V visitor, K k) {
  using X = typename V::Result;
  using A = ContinuationResult<K, X>;
  using Layer = typename H::template Visitor<Box>;
  return FreeHylo<H, A>{
      Lazy<Layer>::deferred([visitor = std::move(visitor)]() -> Layer {
        return Hylomorphism<H>::bind(visitor, [](X x) { return pure(Box(std::move(x))); });
      }),
      [k = std::move(k)](Box b) -> Step<A> { return k(b.take<X>()); }};
}
// Maps the layer's result: the new continuation performs the old one and applies f.
template <class H, class A, class F> auto fmapFreeHylo(F f, const FreeHylo<H, A>& v) {
  using A2 = std::invoke_result_t<F&, A>;
  return FreeHylo<H, A2>{v.layer, [k = v.continuation, f = std::move(f)](Box x) -> Step<A2> {
                           return mapStep(f, k(std::move(x)));
                         }};
}
// Replaces the layer's result by y; every step is still performed.
template <class H, class A, class Y> auto replaceFreeHylo(Y y, const FreeHylo<H, A>& v) {
  return fmapFreeHylo([y = std::move(y)](const A&) { return y; }, v);
}
// The two mapping operations of FreeHylo, in order.
struct FreeHyloMapping {
  template <class H, class A, class F> static auto fmap(F f, const FreeHylo<H, A>& v) {
    return fmapFreeHylo(std::move(f), v);
  }
  template <class H, class A, class Y> static auto replace(Y y, const FreeHylo<H, A>& v) {
    return replaceFreeHylo(std::move(y), v);
  }
};
using functorFreeHylo = FreeHyloMapping;
using freeHyloMapping = FreeHyloMapping;

namespace hylo_detail {
// The continuations of hoisted and bound layers. They depend only on the result types (and
// the bound continuation), not on the layer: every node of a representation shares one type
// of each, so their callable code is compiled once per result type.
template <class A> struct HoistedContinuation {
  ContextChange c;
  Fn<Step<A>(Box)> k;
  Step<A> operator()(Box x) const { return c(k(std::move(x))); }
};
template <class A, class K> struct BoundContinuation {
  using C = ContinuationResult<K, A>;
  Fn<Step<A>(Box)> k;
  K j;
  Step<C> operator()(Box x) const { return then(k(std::move(x)), j); }
};
// The rules of a FreeHylo layer whose family has the implementation Impl.
template <class Impl, class FH> struct FreeRules {
  using H = typename FH::Family;
  using Layer = typename FH::Layer;
  template <class A, class In> static A perform(const FreeHylo<H, A>& v, const In& x) {
    Box r = Impl::perform(v.layer.get(), x);
    return v.continuation(std::move(r))();
  }
  template <class A> static FreeHylo<H, A> hoist(const ContextChange& c, const FreeHylo<H, A>& v) {
    return FreeHylo<H, A>{
        Lazy<Layer>::deferred([c, l = v.layer]() -> Layer { return Impl::hoist(c, l.get()); }),
        HoistedContinuation<A>{c, v.continuation}};
  }
  template <class A, class K> static auto bind(const FreeHylo<H, A>& v, K j) {
    using C = ContinuationResult<K, A>;
    return FreeHylo<H, C>{v.layer, BoundContinuation<A, K>{v.continuation, std::move(j)}};
  }
};
template <class X> Step<Box> boxStep(X x) { return pure(Box(std::move(x))); }
}  // namespace hylo_detail

// The rebuilding visitor of an implementation whose result is boxed: the layer through which a
// composite rebuilding visitor holds the rebuilding visitor of a part. Made once per
// implementation.
template <class Impl> const auto& boxedBuild() {
  static const auto visitor = Impl::template buildWith<Box>(hylo_detail::Boxing{});
  return visitor;
}
// The same, as a layer made when first needed.
template <class Impl> auto boxedBuildLayer() {
  using V = std::decay_t<decltype(boxedBuild<Impl>())>;
  return Lazy<V>::deferred([]() -> V { return boxedBuild<Impl>(); });
}

// Generic layer helpers, as the framework applies them to the layers of parts.
// runFreeHyloLayer: the layer run by `runLayer`, then the continuation.
template <class A, class H, class R> Step<A> runFreeHyloLayer(R runLayer, const FreeHylo<H, A>& v) {
  return [runLayer = std::move(runLayer), v]() -> A {
    Box r = runLayer(v.layer.get())();
    return v.continuation(std::move(r))();
  };
}
// runBeginThenStep: b; f of its state gives a layer; the layer run by `runLayer`; its continuation.
template <class A, class H, class R, class F>
Step<A> runBeginThenStep(R runLayer, Step<Box> b, F f) {
  return [runLayer = std::move(runLayer), b = std::move(b), f = std::move(f)]() -> A {
    FreeHylo<H, A> layer = f(b());
    Box r = runLayer(layer.layer.get())();
    return layer.continuation(std::move(r))();
  };
}
template <class F, class G, class B, class R>
Step<B> runUnionLeftWith(R runLayer, const Union_Hylo<F, G, B>& v) {
  return runBeginThenStep<B, DefaultHylo1Of<F>>(std::move(runLayer), v.leftBegin, v.left);
}
template <class F, class G, class B, class R>
Step<B> runUnionRightWith(R runLayer, const Union_Hylo<F, G, B>& v) {
  return runBeginThenStep<B, DefaultHylo1Of<G>>(std::move(runLayer), v.rightBegin, v.right);
}

// ----- Node implementations.

template <> struct HasHylo1<V1> : HyloRun<HasHylo1<V1>> {
  template <class B> using Visitor = V1_Hylo<B>;
  template <class B> static B perform(const V1_Hylo<B>&, const Some<V1>&) {
    throw std::logic_error("a type without constructors has no values to visit");
  }
  static V1_Hylo<V1> build() { return {}; }
  template <class X, class Fun> static V1_Hylo<X> buildWith(Fun) { return {}; }
  template <class B> static V1_Hylo<B> hoist(const ContextChange&, const V1_Hylo<B>&) { return {}; }
  template <class B, class K> static auto bind(const V1_Hylo<B>&, K) {
    return V1_Hylo<ContinuationResult<K, B>>{};
  }
};
using hasHylo1Void = HasHylo1<V1>;

template <> struct HasHylo1<U1> : HyloRun<HasHylo1<U1>> {
  template <class B> using Visitor = U1_Hylo<B>;
  template <class B> static B perform(const U1_Hylo<B>& v, const Some<U1>&) { return v.step(); }
  static U1_Hylo<U1> build() { return {pure(U1{})}; }
  template <class X, class Fun> static U1_Hylo<X> buildWith(Fun f) {
    return {[f] { return f(U1{}); }};
  }
  template <class B> static U1_Hylo<B> hoist(const ContextChange& c, const U1_Hylo<B>& v) {
    return {c(v.step)};
  }
  template <class B, class K> static auto bind(const U1_Hylo<B>& v, K k) {
    return U1_Hylo<ContinuationResult<K, B>>{then(v.step, std::move(k))};
  }
};
using hasHylo1Unit = HasHylo1<U1>;

template <class Level, class F> struct HasHylo1<M1<Level, F>> : ImplBase<HasHylo1<M1<Level, F>>, M1<Level, F>> {
  template <class B> using Visitor = M1_Hylo<Level, F, B>;
  using Rules = hylo_detail::FreeRules<HasHylo1<F>, FreeHylo<DefaultHylo1Of<F>, Box>>;

  template <class B> static B perform(const Visitor<B>& v, const Some<M1<Level, F>>& x) {
    return Rules::perform(v, x.inner);
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return {boxedBuildLayer<HasHylo1<F>>(),
            [f](Box b) -> Step<X> { return pure(f(M1<Level, F>{b.take<F>()})); }};
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return Rules::hoist(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return Rules::bind(v, std::move(k));
  }
};
template <class F> using hasHylo1Meta = HasHylo1<M1<MetaC, F>>;
// A constructor wrapper around a constructor without fields.
using hasHylo1MetaUnit = HasHylo1<M1<MetaC, U1>>;
using hasHylo1NoFieldsConstructor = hasHylo1MetaUnit;

template <class C> struct HasHylo1<K1<C>> : ImplBase<HasHylo1<K1<C>>, K1<C>> {
  template <class B> using Visitor = K1_Hylo<C, B>;
  using Rules = hylo_detail::FreeRules<HasHylo<C>, FreeHylo<DefaultHyloOf<C>, Box>>;

  template <class B> static B perform(const Visitor<B>& v, const Some<K1<C>>& x) {
    return Rules::perform(v, *x.value);
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return {boxedBuildLayer<HasHylo<C>>(),
            [f](Box b) -> Step<X> { return pure(f(K1<C>{b.take<C>()})); }};
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return Rules::hoist(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return Rules::bind(v, std::move(k));
  }
};
template <class C> using hasHylo1Field = HasHylo1<K1<C>>;

// ----- Products.

template <class F, class G, class B>
B performPair(const Pair_Hylo<F, G, B>& v, const Some<F>& l, const Some<G>& r) {
  Box s = v.begin();
  FreeHylo<DefaultHylo1Of<F>, Box> lf = v.left(std::move(s));
  Box t = lf.continuation(HasHylo1<F>::perform(lf.layer.get(), l))();
  FreeHylo<DefaultHylo1Of<G>, B> rf = v.right(std::move(t));
  return rf.continuation(HasHylo1<G>::perform(rf.layer.get(), r))();
}
// The run of a product over its two halves.
template <class F, class G, class B>
Step<B> runPair(Pair_Hylo<F, G, B> v, Some<F> l, Some<G> r) {
  return [v = std::move(v), l, r]() -> B { return performPair(v, l, r); };
}
// The rebuilding visitor of a product, its result f applied to the rebuilt node.
template <class F, class G, class X, class Fun> Pair_Hylo<F, G, X> buildPairWith(Fun f) {
  using LF = FreeHylo<DefaultHylo1Of<F>, Box>;
  auto leftLayer = Lazy<LF>::deferred([]() -> LF {
    return {boxedBuildLayer<HasHylo1<F>>(), [](Box b) { return pure(std::move(b)); }};
  });
  auto rightLayer = boxedBuildLayer<HasHylo1<G>>();
  return Pair_Hylo<F, G, X>{
      pure(Box()), [leftLayer](Box) { return leftLayer.get(); },
      [rightLayer, f](Box l) {
        return FreeHylo<DefaultHylo1Of<G>, X>{rightLayer, [l = std::move(l), f](Box r) -> Step<X> {
                                                return pure(f(Prod<F, G>{l.get<F>(), r.take<G>()}));
                                              }};
      }};
}
template <class F, class G> Pair_Hylo<F, G, Prod<F, G>> buildPair() {
  return buildPairWith<F, G, Prod<F, G>>(hylo_detail::Identity{});
}
template <class F, class G, class B>
Pair_Hylo<F, G, B> hoistPair(const ContextChange& c, Step<Box> begin,
                             Fn<FreeHylo<DefaultHylo1Of<F>, Box>(Box)> left,
                             Fn<FreeHylo<DefaultHylo1Of<G>, B>(Box)> right) {
  using RF = hylo_detail::FreeRules<HasHylo1<F>, FreeHylo<DefaultHylo1Of<F>, Box>>;
  using RG = hylo_detail::FreeRules<HasHylo1<G>, FreeHylo<DefaultHylo1Of<G>, Box>>;
  return Pair_Hylo<F, G, B>{c(std::move(begin)),
                            [c, left = std::move(left)](Box s) { return RF::hoist(c, left(std::move(s))); },
                            [c, right = std::move(right)](Box t) { return RG::hoist(c, right(std::move(t))); }};
}
template <class F, class G, class B, class K> auto bindPair(const Pair_Hylo<F, G, B>& v, K k) {
  using C = ContinuationResult<K, B>;
  using RG = hylo_detail::FreeRules<HasHylo1<G>, FreeHylo<DefaultHylo1Of<G>, Box>>;
  return Pair_Hylo<F, G, C>{v.begin, v.left, [right = v.right, k = std::move(k)](Box t) {
                              return RG::bind(right(std::move(t)), k);
                            }};
}

template <class F, class G> struct HasHylo1<Prod<F, G>> : ImplBase<HasHylo1<Prod<F, G>>, Prod<F, G>> {
  template <class B> using Visitor = Pair_Hylo<F, G, B>;
  template <class B> static B perform(const Visitor<B>& v, const Some<Prod<F, G>>& x) {
    return performPair(v, x.left, x.right);
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return buildPairWith<F, G, X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return hoistPair<F, G, B>(c, v.begin, v.left, v.right);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return bindPair(v, std::move(k));
  }
};
template <class F, class G> using hasHylo1Product = HasHylo1<Prod<F, G>>;

// ----- Sums.

template <class F, class G, class B>
B performUnion(const Union_Hylo<F, G, B>& v, const Some<Sum<F, G>>& x) {
  if (x.alt.index() == 0) {
    FreeHylo<DefaultHylo1Of<F>, B> lf = v.left(v.leftBegin());
    return lf.continuation(HasHylo1<F>::perform(lf.layer.get(), std::get<0>(x.alt)))();
  }
  FreeHylo<DefaultHylo1Of<G>, B> rf = v.right(v.rightBegin());
  return rf.continuation(HasHylo1<G>::perform(rf.layer.get(), std::get<1>(x.alt)))();
}
template <class F, class G, class B> Step<B> runUnion(Union_Hylo<F, G, B> v, Some<Sum<F, G>> x) {
  return [v = std::move(v), x = std::move(x)]() -> B { return performUnion(v, x); };
}
// The rebuilding visitor of a sum, its result f applied to the rebuilt node.
template <class F, class G, class X, class Fun> Union_Hylo<F, G, X> buildUnionWith(Fun f) {
  using S = Sum<F, G>;
  using LF = FreeHylo<DefaultHylo1Of<F>, X>;
  using LG = FreeHylo<DefaultHylo1Of<G>, X>;
  auto leftLayer = Lazy<LF>::deferred([f]() -> LF {
    return {boxedBuildLayer<HasHylo1<F>>(),
            [f](Box b) -> Step<X> { return pure(f(S::L1(b.take<F>()))); }};
  });
  auto rightLayer = Lazy<LG>::deferred([f]() -> LG {
    return {boxedBuildLayer<HasHylo1<G>>(),
            [f](Box b) -> Step<X> { return pure(f(S::R1(b.take<G>()))); }};
  });
  return Union_Hylo<F, G, X>{pure(Box()), [leftLayer](Box) { return leftLayer.get(); }, pure(Box()),
                             [rightLayer](Box) { return rightLayer.get(); }};
}
template <class F, class G> Union_Hylo<F, G, Sum<F, G>> buildUnion() {
  return buildUnionWith<F, G, Sum<F, G>>(hylo_detail::Identity{});
}
template <class F, class G, class B>
Union_Hylo<F, G, B> hoistUnion(const ContextChange& c, Step<Box> leftBegin,
                               Fn<FreeHylo<DefaultHylo1Of<F>, B>(Box)> left, Step<Box> rightBegin,
                               Fn<FreeHylo<DefaultHylo1Of<G>, B>(Box)> right) {
  using RF = hylo_detail::FreeRules<HasHylo1<F>, FreeHylo<DefaultHylo1Of<F>, Box>>;
  using RG = hylo_detail::FreeRules<HasHylo1<G>, FreeHylo<DefaultHylo1Of<G>, Box>>;
  return Union_Hylo<F, G, B>{
      c(std::move(leftBegin)),
      [c, left = std::move(left)](Box s) { return RF::hoist(c, left(std::move(s))); },
      c(std::move(rightBegin)),
      [c, right = std::move(right)](Box t) { return RG::hoist(c, right(std::move(t))); }};
}
template <class F, class G, class B, class K> auto bindUnion(const Union_Hylo<F, G, B>& v, K k) {
  using C = ContinuationResult<K, B>;
  using RF = hylo_detail::FreeRules<HasHylo1<F>, FreeHylo<DefaultHylo1Of<F>, Box>>;
  using RG = hylo_detail::FreeRules<HasHylo1<G>, FreeHylo<DefaultHylo1Of<G>, Box>>;
  return Union_Hylo<F, G, C>{
      v.leftBegin, [left = v.left, k](Box s) { return RF::bind(left(std::move(s)), k); },
      v.rightBegin, [right = v.right, k](Box t) { return RG::bind(right(std::move(t)), k); }};
}

template <class F, class G> struct HasHylo1<Sum<F, G>> : ImplBase<HasHylo1<Sum<F, G>>, Sum<F, G>> {
  template <class B> using Visitor = Union_Hylo<F, G, B>;
  template <class B> static B perform(const Visitor<B>& v, const Some<Sum<F, G>>& x) {
    return performUnion(v, x);
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return buildUnionWith<F, G, X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return hoistUnion<F, G, B>(c, v.leftBegin, v.left, v.rightBegin, v.right);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return bindUnion(v, std::move(k));
  }
};
template <class F, class G> using hasHylo1Sum = HasHylo1<Sum<F, G>>;

// ----- The generic visiting rule: HasHylo of a type through its representation.

// The rebuilding visitor of T: the representation's, converted back with Generic<T>::to.
template <GenericType T, class X, class Fun> GenericDefaultHylo<T, X> freeHyloFoldWith(Fun f) {
  using R = Rep<T>;
  return {boxedBuildLayer<HasHylo1<R>>(),
          [f](Box b) -> Step<X> { return pure(f(Generic<T>::to(b.take<R>()))); }};
}
template <GenericType T> GenericDefaultHylo<T, T> freeHyloFold() {
  return freeHyloFoldWith<T, T>(hylo_detail::Identity{});
}

template <GenericType T> struct GenericHasHylo : ImplBase<GenericHasHylo<T>, T> {
  using R = Rep<T>;
  using Rules = hylo_detail::FreeRules<HasHylo1<R>, FreeHylo<DefaultHylo1Of<R>, Box>>;
  template <class B> using Visitor = GenericDefaultHylo<T, B>;

  template <class B> static B perform(const Visitor<B>& v, const T& x) {
    return Rules::perform(v, Generic<T>::from(x));
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return freeHyloFoldWith<T, X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return Rules::hoist(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return Rules::bind(v, std::move(k));
  }
};
template <GenericType T> struct HasHylo<T> : GenericHasHylo<T> {};

template <GenericType T, class V, class X> Step<typename V::Result> genericRunHylo(V v, X&& x) {
  return runHylo(std::move(v), std::forward<X>(x));
}
template <GenericType T> GenericDefaultHylo<T, T> genericBuildHylo() { return freeHyloFold<T>(); }
template <GenericType T, class B>
GenericDefaultHylo<T, B> genericHoistHylo(const ContextChange& c, const GenericDefaultHylo<T, B>& v) {
  return GenericHasHylo<T>::hoist(c, v);
}
template <GenericType T, class B, class K>
auto genericBindHylo(const GenericDefaultHylo<T, B>& v, K k) {
  return GenericHasHylo<T>::bind(v, std::move(k));
}

// ----- Hylomorphism: the rules of the visitor families.

// A family that presents an implementation of HasHylo or HasHylo1: its operations are that
// implementation's.
template <class Impl> struct ImplFamilyRules : HyloRun<Impl> {
  template <class B> using Visitor = typename Impl::template Visitor<B>;
  template <class B, class In> static B perform(const Visitor<B>& v, const In& x) {
    return Impl::perform(v, x);
  }
  static auto build() { return Impl::build(); }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return Impl::template buildWith<X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return Impl::hoist(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return Impl::bind(v, std::move(k));
  }
};
template <class A> struct Hylomorphism<DefaultHyloOf<A>> : ImplFamilyRules<HasHylo<A>> {};
template <class A> using hylomorphismDefault = Hylomorphism<DefaultHyloOf<A>>;
template <class F> struct Hylomorphism<DefaultHylo1Of<F>> : ImplFamilyRules<HasHylo1<F>> {};
template <class F> using hylomorphismDefault1 = Hylomorphism<DefaultHylo1Of<F>>;

// The leaf rule.
template <class A> struct Hylomorphism<SimpleHyloOf<A>> : HyloRun<Hylomorphism<SimpleHyloOf<A>>> {
  template <class B> using Visitor = SimpleHylo<A, B>;
  template <class B> static B perform(const Visitor<B>& v, const A& x) { return v.callback(x)(); }
  static Visitor<A> build() { return {[](A x) { return pure(std::move(x)); }}; }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return {[f](A x) -> Step<X> { return pure(f(std::move(x))); }};
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return {[c, f = v.callback](A x) { return c(f(std::move(x))); }};
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    using C = ContinuationResult<K, B>;
    return SimpleHylo<A, C>{[f = v.callback, k = std::move(k)](A x) { return then(f(std::move(x)), k); }};
  }
};
template <class A> using hylomorphismSimple = Hylomorphism<SimpleHyloOf<A>>;

template <class H> struct Hylomorphism<FreeHyloOf<H>> : HyloRun<Hylomorphism<FreeHyloOf<H>>> {
  template <class B> using Visitor = FreeHylo<H, B>;
  using Rules = hylo_detail::FreeRules<Hylomorphism<H>, FreeHylo<H, Box>>;
  template <class B> static B perform(const Visitor<B>& v, const typename H::Input& x) {
    return Rules::perform(v, x);
  }
  // The family's rebuilding visitor as the layer, the layer's value passed on unchanged.
  static Visitor<typename H::Built> build() { return buildWith<typename H::Built>(hylo_detail::Identity{}); }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    using Built = typename H::Built;
    return {boxedBuildLayer<Hylomorphism<H>>(),
            [f](Box b) -> Step<X> { return pure(f(b.take<Built>())); }};
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return Rules::hoist(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return Rules::bind(v, std::move(k));
  }
};
template <class H> using hylomorphismFreeHylo = Hylomorphism<FreeHyloOf<H>>;

}  // namespace zarn::codec
