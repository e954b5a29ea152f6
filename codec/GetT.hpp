// Resumable parser: a GetT<A> is fed input one chunk at a time and answers Done, Partial or
// Error for each chunk.
//
// Two layers live here:
//  - the public one: `GetT<A>` is a callable from one chunk to a `ResultT<A>`, stored
//    type-erased, and `ResultT` is the variant Done / Partial / Error;
//  - the composing one: every combinator (`bindGetT`, `fmapGetT`, ...) returns a concrete parser
//    type that holds its parts by value. A concrete parser is stepped on a chunk from a position
//    (`step(chunk, pos)`), so parsers composed for one item are one inlined object that
//    allocates nothing while its input lies inside the chunk. Type erasure happens only where a
//    continuation has to be stored: in a Partial.
//
// Semantics kept exactly: counts refer to the chunk fed last, a rest is a slice sharing the
// chunk, Partial takes the whole chunk, no byte is read twice, there is no backtracking.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Step.hpp"

namespace zarn::codec {

template <class A>
class GetT;
namespace detail {
template <class R>
struct StackP;
}  // namespace detail

// ---- Results -------------------------------------------------------------------------------

// ORDER: the alternatives of ResultT are Done, Partial, Error, in this order.
template <class A>
struct Done {
  std::int64_t consumed;  // bytes of the chunk fed last
  Bytes rest;             // the unconsumed suffix of that chunk
  A value;
};

template <class A>
struct Partial {
  GetT<A> next;  // the whole chunk was taken; feed the next chunk to this
};

struct Error {
  std::int64_t consumed;  // bytes of the chunk fed last consumed before the failure
  Bytes rest;             // the input at the point of failure
  std::string message;
};

template <class A>
using ResultT = std::variant<Done<A>, Partial<A>, Error>;

// ---- Steps of concrete parsers ---------------------------------------------------------------

// A failure inside a step; the position says where it happened.
struct Fail {
  std::string message;
};

// What a concrete parser answers when it is stepped on a chunk from a position: the value (the
// position has been advanced past what was consumed), the continuation for the next chunk (the
// whole chunk was taken), or a failure (the position is where the failure happened).
template <class A>
class ParseStep {
public:
  static ParseStep done(A a) { return ParseStep(std::in_place_index<0>, std::move(a)); }
  // Done with a value built in place from the arguments.
  template <class... X>
  static ParseStep emplace(X&&... x) {
    return ParseStep(std::in_place_index<0>, std::forward<X>(x)...);
  }
  static ParseStep partial(GetT<A> k) { return ParseStep(std::in_place_index<1>, std::move(k)); }
  static ParseStep fail(std::string m) { return ParseStep(std::in_place_index<2>, Fail{std::move(m)}); }
  static ParseStep fail(Fail f) { return ParseStep(std::in_place_index<2>, std::move(f)); }

  ParseStep(ParseStep&& o) noexcept(std::is_nothrow_move_constructible_v<A>) { moveFrom(o); }
  ParseStep& operator=(ParseStep&& o) noexcept(std::is_nothrow_move_constructible_v<A>) {
    if (this != &o) {
      destroy();
      moveFrom(o);
    }
    return *this;
  }
  ~ParseStep() { destroy(); }

  bool isDone() const { return kind_ == 0; }
  bool isPartial() const { return kind_ == 1; }
  bool isFail() const { return kind_ == 2; }
  A& value() { return value_; }
  GetT<A>& next() { return next_; }
  Fail& failure() { return fail_; }

private:
  // One of three, held in place: a hand-made tagged union rather than a std::variant, whose
  // layers of templates every value type would compile again.
  template <class... X>
  ParseStep(std::in_place_index_t<0>, X&&... x) : kind_(0) {
    ::new (static_cast<void*>(&value_)) A(std::forward<X>(x)...);
  }
  ParseStep(std::in_place_index_t<1>, GetT<A> k) : kind_(1) {
    ::new (static_cast<void*>(&next_)) GetT<A>(std::move(k));
  }
  ParseStep(std::in_place_index_t<2>, Fail f) : kind_(2) { ::new (static_cast<void*>(&fail_)) Fail(std::move(f)); }
  // Holds nothing: only after a move of the value that threw.
  static constexpr unsigned char kEmpty = 3;
  void moveFrom(ParseStep& o) {
    kind_ = kEmpty;
    switch (o.kind_) {
      case 0: ::new (static_cast<void*>(&value_)) A(std::move(o.value_)); break;
      case 1: ::new (static_cast<void*>(&next_)) GetT<A>(std::move(o.next_)); break;
      case 2: ::new (static_cast<void*>(&fail_)) Fail(std::move(o.fail_)); break;
      default: return;
    }
    kind_ = o.kind_;
  }
  void destroy() noexcept {
    switch (kind_) {
      case 0: value_.~A(); break;
      case 1: next_.~GetT<A>(); break;
      case 2: fail_.~Fail(); break;
      default: break;
    }
    kind_ = kEmpty;
  }
  union {
    A value_;
    GetT<A> next_;
    Fail fail_;
  };
  unsigned char kind_;
};

// A concrete parser: has a value type and can be stepped on a chunk from a position.
template <class P>
concept ParserType = requires(const P& p, const Bytes& c, std::size_t& pos) {
  typename P::value_type;
  { p.step(c, pos) } -> std::same_as<ParseStep<typename P::value_type>>;
};
template <class P>
concept Parser = ParserType<std::remove_cvref_t<P>>;

template <class P>
using parser_value_t = typename std::decay_t<P>::value_type;

// Runs a concrete parser on a whole chunk and builds the public result.
template <Parser P>
ResultT<parser_value_t<P>> runParser(const P& p, const Bytes& chunk) {
  using A = parser_value_t<P>;
  std::size_t pos = 0;
  ParseStep<A> s = p.step(chunk, pos);
  if (s.isDone())
    return Done<A>{static_cast<std::int64_t>(pos), chunk.drop(pos), std::move(s.value())};
  if (s.isPartial()) return Partial<A>{std::move(s.next())};
  return Error{static_cast<std::int64_t>(pos), chunk.drop(pos), std::move(s.failure().message)};
}

// ---- The type-erased parser -----------------------------------------------------------------


// A parser with value type A, stored type-erased. It is immutable: running it does not change
// it, and copies share one implementation.
template <class A>
class GetT {
public:
  using value_type = A;

  // Erases a concrete parser.
  template <class P>
    requires(!std::is_same_v<std::decay_t<P>, GetT>) && Parser<P> &&
            std::is_same_v<parser_value_t<P>, A>
  GetT(P p) : impl_(new Holder<std::decay_t<P>>(std::move(p))) {}

  // Wraps a function from one chunk to a result. Its Done and Error results must say what
  // they consumed consistently (count plus rest length is the chunk length); inside a composed
  // parser the rest is what is handed on.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, GetT>) && (!Parser<F>) &&
            std::is_invocable_r_v<ResultT<A>, const F&, const Bytes&>
  GetT(F f) : impl_(new FunctionHolder<F>(std::move(f))) {}

  ResultT<A> operator()(const Bytes& chunk) const { return impl_->call(chunk); }
  ParseStep<A> step(const Bytes& chunk, std::size_t& pos) const { return impl_->step(chunk, pos); }

  // The suspended stack this parser is, or null for any other parser.
  const detail::StackP<A>* stack() const;
  // Whether this is the only reference to its implementation: no one else can run it.
  bool unique() const { return impl_->refs.load(std::memory_order_acquire) == 1; }

private:
  // Bodies are destroyed through the destroy function of their SharedBody, so that a parser
  // type compiles no virtual destructor.
  struct Base : detail::SharedBody {
    using SharedBody::SharedBody;
    virtual ParseStep<A> step(const Bytes& chunk, std::size_t& pos) const = 0;
    virtual ResultT<A> call(const Bytes& chunk) const = 0;
    const detail::StackP<A>* stack = nullptr;  // set when the body is a suspended stack
  };
  template <class P>
  struct Holder final : Base {
    explicit Holder(P p) : Base(&detail::destroyBody<Holder>), p(std::move(p)) {
      if constexpr (std::is_same_v<P, detail::StackP<A>>) this->stack = &this->p;
    }
    ParseStep<A> step(const Bytes& chunk, std::size_t& pos) const override { return p.step(chunk, pos); }
    // Through step, so that the parser's code is compiled once per parser type, not twice.
    ResultT<A> call(const Bytes& chunk) const override { return callByStep(*this, chunk); }
    P p;
  };
  // A body seen as a concrete parser, through its virtual step.
  struct BodyRef {
    using value_type = A;
    const Base& body;
    ParseStep<A> step(const Bytes& chunk, std::size_t& pos) const { return body.step(chunk, pos); }
  };
  // One chunk through a parser's step, on one function per value type.
  [[gnu::noinline]] static ResultT<A> callByStep(const Base& b, const Bytes& chunk) {
    return runParser(BodyRef{b}, chunk);
  }
  template <class F>
  struct FunctionHolder final : Base {
    explicit FunctionHolder(F f) : Base(&detail::destroyBody<FunctionHolder>), f(std::move(f)) {}
    ParseStep<A> step(const Bytes& chunk, std::size_t& pos) const override {
      ResultT<A> r = f(pos == 0 ? chunk : chunk.drop(pos));
      if (auto* d = std::get_if<0>(&r)) {
        pos = chunk.size() - std::min(d->rest.size(), chunk.size() - pos);
        return ParseStep<A>::done(std::move(d->value));
      }
      if (auto* p = std::get_if<1>(&r)) return ParseStep<A>::partial(std::move(p->next));
      auto& e = *std::get_if<2>(&r);
      pos = chunk.size() - std::min(e.rest.size(), chunk.size() - pos);
      return ParseStep<A>::fail(std::move(e.message));
    }
    ResultT<A> call(const Bytes& chunk) const override { return f(chunk); }
    F f;
  };
  detail::SharedRef<const Base> impl_;
};

template <Parser P>
GetT<parser_value_t<P>> eraseGetT(P p) {
  return GetT<parser_value_t<P>>(std::move(p));
}

// Moves a failure from one step type to another.
template <class B, class A>
ParseStep<B> passFail(ParseStep<A>& s) {
  return ParseStep<B>::fail(std::move(s.failure()));
}

// ---- Suspended stacks ---------------------------------------------------------------------------
//
// A parse that runs out of input inside nested combinators is kept as an explicit stack: the
// continuation of the innermost step (the top) and the frames around it, innermost first. A
// frame is what a combinator does with the value of the step inside it (a bind runs its
// continuation, a mapping applies its function, the item loop reads the next item). The next
// chunk goes straight to the top. While the top only asks for more, it alone is replaced and the
// frames are shared with the earlier stack; a frame runs (and leaves the stack) only once the
// step inside it has delivered. So resuming costs the same at any depth of nesting, and a
// continuation stays immutable: running it again starts from the same top and frames.
//
// A combinator that suspends adds its frame at the outer end of the stack its inner step
// suspended with: in place while that stack is new (no one else holds it), which is how a
// chunk that ends deep inside a value builds its stack in time linear in the depth.

// Nested items are decoded by nested C++ calls, so the depth of nesting of the input must be
// bounded: past this many levels decoding ends with an Error instead of exhausting the stack.
// A decoder whose input nests deeper by design runs under a limit of its own (withNestingLimit).
inline constexpr int kMaxNestingDepth = 512;
inline constexpr const char* kNestingTooDeepMessage =
    "Nesting of CBOR items is deeper than the limit of 512 levels";
// "Nesting of CBOR items is deeper than the limit of %d levels"
inline std::string nestingTooDeepMessage(int limit) {
  return "Nesting of CBOR items is deeper than the limit of " + std::to_string(limit) + " levels";
}
// Past kMaxNestingDepth levels, a decoder under a larger limit also stops where the thread's
// stack is nearly used up.
inline constexpr const char* kNestingPastStackMessage =
    "Nesting of CBOR items is deeper than the stack of this thread allows";

namespace detail {

// The levels of nested items around the step that runs (see the nesting limit below).
inline thread_local int nestingDepth = 0;
// The levels allowed: kMaxNestingDepth, or more under withNestingLimit.
inline thread_local int nestingLimit = kMaxNestingDepth;
// Whether less than a safe reserve of the calling thread's stack is left (false when the
// thread's stack bounds cannot be learnt).
bool stackNearlyFull();

// A frame, erased. Frames of nestedGetT count one level of nesting for the steps inside them.
struct FrameBase : SharedBody {
  FrameBase(Destroy d, bool nests) noexcept : SharedBody(d), nests(nests) {}
  bool nests;
};
using FrameRef = SharedRef<const FrameBase>;

struct FrameNode;

// The frames of a stack, innermost first: those of `list`, then those of `pending` from
// `start` on. `pending` grows at its outer end while a chunk ends and the combinators around the
// top add their frames; `list` grows at its inner end when a frame's own step suspends anew.
struct Frames {
  std::shared_ptr<const FrameNode> list;
  std::shared_ptr<std::vector<FrameRef>> pending;
  std::size_t start = 0;
  int nests = 0;  // frames that count a level of nesting

  bool empty() const { return !list && (!pending || start == pending->size()); }
  const FrameBase* head() const;
  // The frames outside the innermost one.
  Frames tail() const;
  // These frames with f added outside them; in place when the pending frames are not shared.
  static Frames addOuter(Frames&& fs, FrameRef f);
  // The frames of `inner`, then those of `outer`.
  static Frames join(const Frames& inner, const Frames& outer);
};

struct FrameNode {
  FrameNode(FrameRef f, std::shared_ptr<const FrameNode> n) : frame(std::move(f)), next(std::move(n)) {}
  FrameNode(const FrameNode&) = delete;
  FrameNode& operator=(const FrameNode&) = delete;
  ~FrameNode();  // unlinks iteratively
  FrameRef frame;
  std::shared_ptr<const FrameNode> next;
};

// The innermost step of a stack, erased with its value type.
struct TopBase;
using TopRef = SharedRef<const TopBase>;

// What a step of the stack came to: its value (in the slot of the stack's value type), a new top
// and frames, or a failure.
struct Resumed {
  enum Kind : unsigned char { Finished, Suspended, Failed } kind;
  TopRef top;
  Frames frames;
  Fail fail;
  static Resumed finished() { return Resumed{Finished, {}, {}, {}}; }
  static Resumed suspended(TopRef t, Frames f) { return Resumed{Suspended, std::move(t), std::move(f), {}}; }
  static Resumed failed(Fail f) { return Resumed{Failed, {}, {}, std::move(f)}; }
};

struct TopBase : SharedBody {
  using SharedBody::SharedBody;
  // Steps the top on c from pos and hands what it delivers to `frames`; `base` is the nesting
  // around the stack; the value of the outermost frame goes to `out`.
  virtual Resumed run(const Bytes& c, std::size_t& pos, const Frames& frames, int base, void* out) const = 0;
};

// A frame whose inner step delivers X.
template <class X>
struct FrameIn : FrameBase {
  using FrameBase::FrameBase;
  virtual Resumed resume(X&& x, const Bytes& c, std::size_t& pos, const Frames& outer, int base,
                         void* out) const = 0;
};

template <class Y>
Resumed continueStack(ParseStep<Y>&& s, const Bytes& c, std::size_t& pos, const Frames& outer, int base,
                      void* out);

template <class X>
struct TopOf final : TopBase {
  explicit TopOf(GetT<X> p) : TopBase(&destroyBody<TopOf>), p(std::move(p)) {}
  Resumed run(const Bytes& c, std::size_t& pos, const Frames& frames, int base, void* out) const override {
    nestingDepth = base + frames.nests;
    return continueStack<X>(p.step(c, pos), c, pos, frames, base, out);
  }
  GetT<X> p;
};

// The frame of a combinator: f(x, chunk, pos) gives the step of Y that the combinator goes on
// with once its inner step has delivered x.
template <class X, class Y, class F>
struct FrameOf final : FrameIn<X> {
  FrameOf(F f, bool nests) : FrameIn<X>(&destroyBody<FrameOf>, nests), f(std::move(f)) {}
  Resumed resume(X&& x, const Bytes& c, std::size_t& pos, const Frames& outer, int base,
                 void* out) const override {
    nestingDepth = base + outer.nests;
    return continueStack<Y>(f(std::move(x), c, pos), c, pos, outer, base, out);
  }
  F f;
};

// A stack that a step of Y suspended with, below the frames `outer`.
template <class Y>
Resumed suspendedBelow(GetT<Y>&& next, const Frames& outer) {
  if (const StackP<Y>* st = next.stack()) {
    if (outer.empty()) return Resumed::suspended(st->top, st->frames);
    return Resumed::suspended(st->top, Frames::join(st->frames, outer));
  }
  return Resumed::suspended(TopRef(new TopOf<Y>(std::move(next))), outer);
}

// Goes on from the step s of Y, taken inside the frames `outer`.
template <class Y>
Resumed continueStack(ParseStep<Y>&& s, const Bytes& c, std::size_t& pos, const Frames& outer, int base,
                      void* out) {
  if (s.isDone()) {
    if (outer.empty()) {
      // The outermost frame: Y is the stack's value type.
      static_cast<std::optional<Y>*>(out)->emplace(std::move(s.value()));
      return Resumed::finished();
    }
    // Each frame that goes on with a value is one call deeper: under a limit above the usual one
    // a long run of them must stop, as nested items do, before the stack is used up.
    if (nestingLimit > kMaxNestingDepth && stackNearlyFull()) return Resumed::failed(Fail{kNestingPastStackMessage});
    return static_cast<const FrameIn<Y>*>(outer.head())->resume(std::move(s.value()), c, pos, outer.tail(), base, out);
  }
  if (s.isPartial()) return suspendedBelow<Y>(std::move(s.next()), outer);
  return Resumed::failed(std::move(s.failure()));
}

// The continuation of a suspended stack with value type R.
template <class R>
struct StackP {
  using value_type = R;
  TopRef top;
  Frames frames;
  ParseStep<R> step(const Bytes& c, std::size_t& pos) const {
    // The steps of the stack set the depth of their own level; it is that around the stack
    // again afterwards, also when a step throws.
    struct Restore {
      int base;
      ~Restore() { nestingDepth = base; }
    } restore{nestingDepth};
    std::optional<R> out;
    Resumed r = top->run(c, pos, frames, restore.base, &out);
    if (r.kind == Resumed::Finished) return ParseStep<R>::done(std::move(*out));
    if (r.kind == Resumed::Suspended) return ParseStep<R>::partial(GetT<R>(StackP{std::move(r.top), std::move(r.frames)}));
    return ParseStep<R>::fail(std::move(r.fail));
  }
};

// The Partial of a combinator whose inner step suspended with `next`: the stack of next with the
// frame f (from a value of A to a step of B) added outside.
template <class B, class A, class F>
ParseStep<B> suspendFrame(GetT<A>&& next, F f, bool nests = false) {
  FrameRef frame(new FrameOf<A, B, F>(std::move(f), nests));
  if (const StackP<A>* st = next.stack()) {
    if (next.unique()) {
      // No one else holds this stack: its frames are taken over.
      auto& own = const_cast<StackP<A>&>(*st);
      return ParseStep<B>::partial(GetT<B>(StackP<B>{std::move(own.top), Frames::addOuter(std::move(own.frames), std::move(frame))}));
    }
    return ParseStep<B>::partial(GetT<B>(StackP<B>{st->top, Frames::addOuter(Frames(st->frames), std::move(frame))}));
  }
  return ParseStep<B>::partial(
      GetT<B>(StackP<B>{TopRef(new TopOf<A>(std::move(next))), Frames::addOuter(Frames{}, std::move(frame))}));
}

// The frames of the combinators below.
template <class F>
struct MapFrame {
  F f;
  template <class A>
  auto operator()(A&& a, const Bytes&, std::size_t&) const {
    using B = std::decay_t<std::invoke_result_t<const F&, A&&>>;
    return ParseStep<B>::done(f(std::move(a)));
  }
};
template <class K>
struct BindFrame {
  K k;
  template <class A>
  auto operator()(A&& a, const Bytes& c, std::size_t& pos) const {
    return k(std::move(a)).step(c, pos);
  }
};
struct JoinFrame {
  template <class Q>
  auto operator()(Q&& q, const Bytes& c, std::size_t& pos) const {
    return q.step(c, pos);
  }
};
template <class Q>
struct ThenFrame {
  Q q;
  template <class A>
  auto operator()(A&&, const Bytes& c, std::size_t& pos) const {
    return q.step(c, pos);
  }
};
struct PassFrame {
  template <class A>
  ParseStep<std::decay_t<A>> operator()(A&& a, const Bytes&, std::size_t&) const {
    return ParseStep<std::decay_t<A>>::done(std::move(a));
  }
};

}  // namespace detail

template <class A>
const detail::StackP<A>* GetT<A>::stack() const {
  return impl_->stack;
}

// ---- Effect context ---------------------------------------------------------------------------

// The effect context is direct execution: a step of X is a nullary callable that performs its
// effects when invoked and returns X.
template <class S>
decltype(auto) performStep(S&& s) {
  return std::forward<S>(s)();
}

// ---- Combinators ------------------------------------------------------------------------------

template <class A>
struct PureP {
  using value_type = A;
  A x;
  ParseStep<A> step(const Bytes&, std::size_t&) const { return ParseStep<A>::done(x); }
};

// Delivers x without consuming anything.
template <class A>
PureP<std::decay_t<A>> pureGetT(A&& x) {
  return {std::forward<A>(x)};
}

template <class A>
struct FailP {
  using value_type = A;
  std::string message;
  ParseStep<A> step(const Bytes&, std::size_t&) const { return ParseStep<A>::fail(message); }
};

// Fails with m without consuming anything.
template <class A>
FailP<A> failGetT(std::string m) {
  return {std::move(m)};
}

template <class F>
struct LiftP {
  using value_type = std::decay_t<std::invoke_result_t<const F&>>;
  F action;
  ParseStep<value_type> step(const Bytes&, std::size_t&) const {
    try {
      return ParseStep<value_type>::done(action());
    } catch (const StepFailure& e) {
      return ParseStep<value_type>::fail(e.what());
    }
  }
};

// Performs the action (a step of the effect context) once each time it is run; consumes nothing.
// A step that fails with StepFailure (a visitor refusing what it was given) ends the parse with
// an Error carrying its message, at the point of input where the step ran.
template <class F>
LiftP<std::decay_t<F>> liftGetT(F&& action) {
  return {std::forward<F>(action)};
}

// liftGetT for an action made afresh for the one run of its parser (the step of a layer's
// continuation): the run performs the action as a temporary, so that a value it carries (a
// rebuilt node with everything below it) is moved on instead of copied. A second run of the
// same parser would find the value gone: it is refused.
template <class F>
struct LiftOnceP {
  using value_type = std::decay_t<std::invoke_result_t<const F&>>;
  mutable F action;
  mutable bool ran = false;
  ParseStep<value_type> step(const Bytes&, std::size_t&) const {
    if (ran) throw std::logic_error("a one-run step was run twice");
    ran = true;
    try {
      return ParseStep<value_type>::done(std::move(action)());
    } catch (const StepFailure& e) {
      return ParseStep<value_type>::fail(e.what());
    }
  }
};
template <class F>
LiftOnceP<std::decay_t<F>> liftOnceGetT(F&& action) {
  return {std::forward<F>(action)};
}

// The combinators below suspend by adding their frame to the stack of their inner step, through
// a static `suspend` kept out of line and cold: it runs once per chunk boundary, and the frame it
// makes on the heap, with the parts copied into it, is compiled once per frame type.

template <class F, Parser P>
struct FmapP {
  using A = parser_value_t<P>;
  using value_type = std::decay_t<std::invoke_result_t<const F&, A&&>>;
  F f;
  P p;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    ParseStep<A> s = p.step(c, pos);
    if (s.isDone()) return ParseStep<value_type>::done(f(std::move(s.value())));
    if (s.isPartial()) return suspend(f, std::move(s.next()));
    return passFail<value_type>(s);
  }
  [[gnu::noinline, gnu::cold]] static ParseStep<value_type> suspend(const F& f, GetT<A>&& next) {
    return detail::suspendFrame<value_type>(std::move(next), detail::MapFrame<F>{f});
  }
};

// Applies f to p's value, whenever p finally delivers it.
template <class F, Parser P>
FmapP<std::decay_t<F>, std::decay_t<P>> fmapGetT(F&& f, P&& p) {
  return {std::forward<F>(f), std::forward<P>(p)};
}

template <class V>
struct ConstFn {
  V v;
  template <class X>
  V operator()(X&&) const { return v; }
};

// Replaces p's value by v.
template <class V, Parser P>
auto replaceGetT(V&& v, P&& p) {
  return fmapGetT(ConstFn<std::decay_t<V>>{std::forward<V>(v)}, std::forward<P>(p));
}

template <Parser P, class K>
struct BindP {
  using A = parser_value_t<P>;
  using Q = std::decay_t<std::invoke_result_t<const K&, A&&>>;
  using value_type = parser_value_t<Q>;
  P p;
  K k;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    ParseStep<A> s = p.step(c, pos);
    // On Done the next parser runs on the rest, also when it is empty; counts add up because
    // both run on the same chunk from the advanced position.
    if (s.isDone()) return k(std::move(s.value())).step(c, pos);
    if (s.isPartial()) return suspend(std::move(s.next()), k);
    return passFail<value_type>(s);
  }
  [[gnu::noinline, gnu::cold]] static ParseStep<value_type> suspend(GetT<A>&& next, const K& k) {
    return detail::suspendFrame<value_type>(std::move(next), detail::BindFrame<K>{k});
  }
};

// Runs p, then the parser k(value) on the rest of the same chunk.
template <Parser P, class K>
BindP<std::decay_t<P>, std::decay_t<K>> bindGetT(P&& p, K&& k) {
  return {std::forward<P>(p), std::forward<K>(k)};
}

template <Parser PP>
struct JoinP {
  using Q = parser_value_t<PP>;
  using value_type = parser_value_t<Q>;
  PP pp;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    ParseStep<Q> s = pp.step(c, pos);
    if (s.isDone()) return s.value().step(c, pos);
    if (s.isPartial()) return suspend(std::move(s.next()));
    return passFail<value_type>(s);
  }
  [[gnu::noinline, gnu::cold]] static ParseStep<value_type> suspend(GetT<Q>&& next) {
    return detail::suspendFrame<value_type>(std::move(next), detail::JoinFrame{});
  }
};

// Runs pp, then the parser it delivered on the rest of the same chunk.
template <Parser PP>
JoinP<std::decay_t<PP>> joinGetT(PP&& pp) {
  return {std::forward<PP>(pp)};
}

template <Parser P, Parser Q>
struct ThenP {
  using A = parser_value_t<P>;
  using value_type = parser_value_t<Q>;
  P p;
  Q q;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    ParseStep<A> s = p.step(c, pos);
    if (s.isDone()) return q.step(c, pos);
    if (s.isPartial()) return suspend(std::move(s.next()), q);
    return passFail<value_type>(s);
  }
  [[gnu::noinline, gnu::cold]] static ParseStep<value_type> suspend(GetT<A>&& next, const Q& q) {
    return detail::suspendFrame<value_type>(std::move(next), detail::ThenFrame<Q>{q});
  }
};

// Runs p, drops its value, then runs q.
template <Parser P, Parser Q>
ThenP<std::decay_t<P>, std::decay_t<Q>> thenGetT(P&& p, Q&& q) {
  return {std::forward<P>(p), std::forward<Q>(q)};
}

template <Parser PA>
struct ApK {
  PA pa;
  template <class F>
  auto operator()(F&& f) const {
    return fmapGetT(std::forward<F>(f), pa);
  }
};

// Runs pf, then pa, and applies pf's function to pa's value.
template <Parser PF, Parser PA>
auto apGetT(PF&& pf, PA&& pa) {
  return bindGetT(std::forward<PF>(pf), ApK<std::decay_t<PA>>{std::forward<PA>(pa)});
}

template <class F, class A>
struct Curry2 {
  F f;
  A a;
  template <class B>
  auto operator()(B&& b) const {
    return f(a, std::forward<B>(b));
  }
};

template <class F>
struct Curry2Maker {
  F f;
  template <class A>
  Curry2<F, std::decay_t<A>> operator()(A&& a) const {
    return {f, std::forward<A>(a)};
  }
};

// Runs pa, then pb, and combines their values with f.
template <class F, Parser PA, Parser PB>
auto liftA2GetT(F&& f, PA&& pa, PB&& pb) {
  return apGetT(fmapGetT(Curry2Maker<std::decay_t<F>>{std::forward<F>(f)}, std::forward<PA>(pa)),
                std::forward<PB>(pb));
}

struct IdentityFn {
  template <class X>
  std::decay_t<X> operator()(X&& x) const {
    return std::forward<X>(x);
  }
};
struct FirstFn {
  template <class X, class Y>
  std::decay_t<X> operator()(X&& x, Y&&) const {
    return std::forward<X>(x);
  }
};

// Runs pa, then pb; delivers pb's value.
template <Parser PA, Parser PB>
auto seqRightGetT(PA&& pa, PB&& pb) {
  return apGetT(replaceGetT(IdentityFn{}, std::forward<PA>(pa)), std::forward<PB>(pb));
}

// Runs pa, then pb; delivers pa's value.
template <Parser PA, Parser PB>
auto seqLeftGetT(PA&& pa, PB&& pb) {
  return liftA2GetT(FirstFn{}, std::forward<PA>(pa), std::forward<PB>(pb));
}

// Maps the value of a result; a Partial gets a continuation that maps its eventual value.
template <class F, class A>
auto fmapResultT(F f, ResultT<A> r) -> ResultT<std::decay_t<std::invoke_result_t<F&, A&&>>> {
  using B = std::decay_t<std::invoke_result_t<F&, A&&>>;
  if (auto* d = std::get_if<0>(&r))
    return Done<B>{d->consumed, std::move(d->rest), f(std::move(d->value))};
  if (auto* p = std::get_if<1>(&r))
    return Partial<B>{GetT<B>(FmapP<F, GetT<A>>{std::move(f), std::move(p->next)})};
  return std::move(*std::get_if<2>(&r));
}

template <class V, class A>
ResultT<std::decay_t<V>> replaceResultT(V&& v, ResultT<A> r) {
  return fmapResultT(ConstFn<std::decay_t<V>>{std::forward<V>(v)}, std::move(r));
}

// Adds the count consumed before a continuation ran to a Done or Error; a Partial is untouched.
template <class A>
ResultT<A> addConsumed(std::int64_t n, ResultT<A> r) {
  if (auto* d = std::get_if<0>(&r)) d->consumed += n;
  if (auto* e = std::get_if<2>(&r)) e->consumed += n;
  return r;
}

// ---- Nesting limit ----------------------------------------------------------------------------

namespace detail {
struct NestingGuard {
  NestingGuard() { ++nestingDepth; }
  ~NestingGuard() { --nestingDepth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  // Null when decoding may go on, else the failure's message.
  std::optional<std::string> failure() const {
    if (nestingDepth > nestingLimit) return nestingTooDeepMessage(nestingLimit);
    if (nestingDepth > kMaxNestingDepth && stackNearlyFull()) return std::string(kNestingPastStackMessage);
    return std::nullopt;
  }
};
}  // namespace detail

// The common case in one compare: below both limits nothing more is checked.
inline bool nestingDepthAtLimit() {
  return detail::nestingDepth > kMaxNestingDepth || detail::nestingDepth > detail::nestingLimit;
}

template <Parser P>
struct NestedP {
  using value_type = parser_value_t<P>;
  P p;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    detail::NestingGuard guard;
    if (nestingDepthAtLimit()) {
      if (std::optional<std::string> m = guard.failure()) return ParseStep<value_type>::fail(std::move(*m));
    }
    ParseStep<value_type> s = p.step(c, pos);
    if (s.isPartial()) return suspend(std::move(s.next()));
    return s;
  }
  // The frame counts one level for the steps inside it, as the guard does here.
  [[gnu::noinline, gnu::cold]] static ParseStep<value_type> suspend(GetT<value_type>&& next) {
    return detail::suspendFrame<value_type>(std::move(next), detail::PassFrame{}, true);
  }
};

// Marks p as the parser of one nested item: while it runs, the nesting depth is one more, and
// past the limit it fails at once without consuming anything.
template <Parser P>
NestedP<std::decay_t<P>> nestedGetT(P&& p) {
  return {std::forward<P>(p)};
}

template <Parser P>
struct NestingLimitP {
  using value_type = parser_value_t<P>;
  int limit;
  P p;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    struct Restore {
      int saved = detail::nestingLimit;
      ~Restore() { detail::nestingLimit = saved; }
    } restore;
    detail::nestingLimit = limit;
    ParseStep<value_type> s = p.step(c, pos);
    if (s.isPartial()) return ParseStep<value_type>::partial(NestingLimitP<GetT<value_type>>{limit, std::move(s.next())});
    return s;
  }
};

// Runs p (and every continuation of it) with `limit` levels of nesting allowed in place of
// kMaxNestingDepth, counted from the outermost item. For input whose nesting is bounded by other
// means and whose levels take little stack; the caller answers for the stack it needs.
template <Parser P>
NestingLimitP<std::decay_t<P>> withNestingLimit(int limit, P&& p) {
  return {limit, std::forward<P>(p)};
}

}  // namespace zarn::codec
