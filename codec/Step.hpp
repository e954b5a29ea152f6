// The effect context of the visitor framework: direct execution.
//
// A step of X is a nullary callable that, when invoked, performs its effects and returns an X;
// making a step performs nothing. `pure`, `then`, `mapStep` and `chain` are the context's
// operations. A failing step throws; the usual failure is a `StepFailure`, which decoders turn
// into a decode error at the point of input. A context change (`ContextChange`) turns a step of
// any result type into a step of the same result type, adding effects around it.
//
// Also here: `Fn`, the small-buffer callable every step and callback is stored in; `Box`, the
// opaque value that carries a visitor's hidden state and intermediate types from one of its
// callbacks to the next; and `Lazy`, a value worked out once, on first use, from any thread
// (built on the slots of Once.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "codec/Exception.hpp"
#include "codec/Once.hpp"

namespace zarn::codec {

// The empty record: the state of visitors whose state carries nothing.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

// A failure of a step: ends the visit; decoders report it as a decode error with this message.
class StepFailure : public MessageException {
public:
  using MessageException::MessageException;
};

namespace detail {
// A body shared by handles that count their references to it; the last to let go destroys it
// through the function it was made with. One counting for every body type, where a
// std::shared_ptr would compile a control block with its virtual functions per type.
struct SharedBody {
  using Destroy = void (*)(const SharedBody*) noexcept;
  SharedBody(Destroy d) noexcept : destroy(d) {}  // NOLINT: implicit, for the bodies made as aggregates
  SharedBody(const SharedBody&) = delete;
  SharedBody& operator=(const SharedBody&) = delete;
  mutable std::atomic<long> refs{1};
  Destroy destroy;
};
inline void retainBody(const SharedBody* b) noexcept {
  if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
}
inline void releaseBody(const SharedBody* b) noexcept {
  if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) b->destroy(b);
}
// The destroy function of a body of type D. The body is never null: no test is compiled for it.
template <class D> void destroyBody(const SharedBody* b) noexcept {
  auto* d = const_cast<D*>(static_cast<const D*>(b));
  d->~D();
  ::operator delete(static_cast<void*>(d));
}
// The counting of every SharedRef, whatever its body type: one copy of the code for all of them.
class SharedRefBase {
protected:
  SharedRefBase() noexcept = default;
  explicit SharedRefBase(const SharedBody* b) noexcept : b_(b) {}
  SharedRefBase(const SharedRefBase& o) noexcept : b_(o.b_) { retainBody(b_); }
  SharedRefBase(SharedRefBase&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  SharedRefBase& operator=(const SharedRefBase& o) noexcept {
    retainBody(o.b_);
    releaseBody(b_);
    b_ = o.b_;
    return *this;
  }
  SharedRefBase& operator=(SharedRefBase&& o) noexcept {
    if (this != &o) {
      releaseBody(b_);
      b_ = o.b_;
      o.b_ = nullptr;
    }
    return *this;
  }
  ~SharedRefBase() { releaseBody(b_); }
  const SharedBody* b_ = nullptr;
};
// A counted reference to a body B (a SharedBody): copies share the body.
template <class B> class SharedRef : private SharedRefBase {
public:
  SharedRef() noexcept = default;
  // Takes over the reference of a new body.
  explicit SharedRef(B* b) noexcept : SharedRefBase(b) {}
  B* get() const noexcept { return static_cast<B*>(const_cast<SharedBody*>(b_)); }
  B* operator->() const noexcept { return get(); }
};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Fn: a copyable type-erased callable with room for 64 bytes of captures in place, so that the
// small closures made per element (a boxed state and a pointer or two) need no allocation.

template <class Sig> class Fn;

namespace step_detail {
template <class X, class R> concept ResultFor = std::is_void_v<R> || std::is_convertible_v<X, R>;
// A callable that a call expression calls, with a result that converts to R (any result for
// void). Checked and called directly, without std::invoke's layers of templates per callable
// type; only a member pointer goes through std::invoke.
template <class D, class R, class... Args>
concept CallableAs = requires(D& d, Args&&... a) {
  { d(std::forward<Args>(a)...) } -> ResultFor<R>;
} || (std::is_member_pointer_v<D> && std::is_invocable_r_v<R, D&, Args...>);

// What the one management function of a callable type is asked to do.
enum class Manage { copy, move, destroy };
using ManageFn = void (*)(Manage op, void* dst, void* src);
inline constexpr std::size_t kFnInline = 64;

// A callable held in place that is nothing but its bytes (captured pointers, numbers, views) is
// copied and moved as bytes and needs no destruction: one function for all of them.
inline void manageBytes(Manage op, void* d, void* s) noexcept {
  if (op != Manage::destroy) std::memcpy(d, s, kFnInline);
}

// Moves a callable held through a pointer, whatever the callable: the pointer moves.
inline void movePointer(void* d, void* s) noexcept {
  *static_cast<void**>(d) = *static_cast<void**>(s);
  *static_cast<void**>(s) = nullptr;
}

// A callable on the heap whose one call operator is const is shared by the copies of its Fn, as
// a parser's body is: calling it cannot change it, so a copy need not be a copy of its captures.
// (A mutable callable captured inside it, reached through the const call of its own Fn, is then
// shared by the copies too.) Its body is counted like every shared body, and one function
// copies, moves and lets go of all of them. The body is made by aggregate initialisation and let
// go of by destroying the callable alone (the count needs no destruction), so that the
// unoptimised builds compile no constructor and destructor of their own per callable type.
template <class F> struct SharedCallable final : detail::SharedBody {
  F f;
};
template <class F> void destroySharedCallable(const detail::SharedBody* b) noexcept {
  auto* p = const_cast<SharedCallable<F>*>(static_cast<const SharedCallable<F>*>(b));
  p->f.~F();
  ::operator delete(static_cast<void*>(p));
}
inline void manageShared(Manage op, void* d, void* s) noexcept {
  switch (op) {
    case Manage::copy: {
      const detail::SharedBody* b = *static_cast<const detail::SharedBody* const*>(s);
      detail::retainBody(b);
      *static_cast<const detail::SharedBody**>(d) = b;
      return;
    }
    case Manage::move: movePointer(d, s); return;
    case Manage::destroy: detail::releaseBody(*static_cast<const detail::SharedBody* const*>(d)); return;
  }
}

template <class M> struct IsConstCall : std::false_type {};
template <class C, class Ret, class... A> struct IsConstCall<Ret (C::*)(A...) const> : std::true_type {};
template <class C, class Ret, class... A>
struct IsConstCall<Ret (C::*)(A...) const noexcept> : std::true_type {};
// A callable with one call operator, a const one (a lambda that is not mutable), allocated with
// the default alignment.
template <class F>
concept SharedCall = requires { &F::operator(); } && IsConstCall<decltype(&F::operator())>::value &&
                     alignof(F) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// The operations every Fn has whatever its signature, first in its table of operations.
struct FnOps {
  ManageFn manage;
};
// The storage of an Fn and its copying, moving and destruction, which do not depend on the
// signature: one copy of their code for all signatures.
class FnBase {
public:
  explicit operator bool() const noexcept { return ops_ != nullptr; }

protected:
  FnBase() noexcept = default;
  FnBase(const FnBase& o) : ops_(o.ops_) {
    if (ops_) ops_->manage(Manage::copy, buf_, const_cast<unsigned char*>(o.buf_));
  }
  FnBase(FnBase&& o) noexcept : ops_(o.ops_) {
    if (ops_) {
      ops_->manage(Manage::move, buf_, o.buf_);  // also ends the source's callable
      o.ops_ = nullptr;
    }
  }
  FnBase& operator=(const FnBase& o) {
    if (this != &o) {
      FnBase tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  FnBase& operator=(FnBase&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.ops_) {
        o.ops_->manage(Manage::move, buf_, o.buf_);  // also ends the source's callable
        ops_ = o.ops_;
        o.ops_ = nullptr;
      }
    }
    return *this;
  }
  ~FnBase() { reset(); }
  void reset() noexcept {
    if (ops_) ops_->manage(Manage::destroy, buf_, nullptr);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kFnInline];
  const FnOps* ops_ = nullptr;
};
}  // namespace step_detail

template <class R, class... Args> class Fn<R(Args...)> : public step_detail::FnBase {
  static constexpr std::size_t kInline = step_detail::kFnInline;

  using Manage = step_detail::Manage;
  // The manage function (in the base) copies (from src to dst), moves (from src to dst, ending
  // the source's callable) or destroys (dst): one function per callable type for the three, not
  // one each, and one for all callables that are only bytes or are shared.
  struct Ops : step_detail::FnOps {
    R (*call)(void*, Args&&...);
    R (*callOnce)(void*, Args&&...);  // may move out of the callable's captures
  };

  template <class F>
  static constexpr bool kFitsInline = sizeof(F) <= kInline &&
                                      alignof(F) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<F>;

  // A callable with one call operator (a lambda, most often) is called through one function
  // whether it is a temporary or not: the operator's body is compiled once, not twice.
  template <class F> static constexpr bool kOneCallOperator = requires { &F::operator(); };

  // Calls a callable directly, or through std::invoke when it is a member pointer.
#define ZARN_FN_CALL(f)                                                                          \
  if constexpr (std::is_member_pointer_v<F>) return std::invoke(f, std::forward<Args>(a)...);    \
  else if constexpr (std::is_void_v<R>) static_cast<void>(f(std::forward<Args>(a)...));          \
  else return f(std::forward<Args>(a)...)
  template <class F> static R callInline(void* p, Args&&... a) { ZARN_FN_CALL((*static_cast<F*>(p))); }
  template <class F> static R callInlineOnce(void* p, Args&&... a) {
    ZARN_FN_CALL(std::move(*static_cast<F*>(p)));
  }
  template <class F> static R callHeap(void* p, Args&&... a) { ZARN_FN_CALL((**static_cast<F**>(p))); }
  template <class F> static R callHeapOnce(void* p, Args&&... a) {
    ZARN_FN_CALL(std::move(**static_cast<F**>(p)));
  }
  template <class F> static R callShared(void* p, Args&&... a) {
    const detail::SharedBody* b = *static_cast<const detail::SharedBody**>(p);
    ZARN_FN_CALL((static_cast<const step_detail::SharedCallable<F>*>(b)->f));
  }
#undef ZARN_FN_CALL
  template <class F> static constexpr auto callInlineOnceOf() {
    if constexpr (kOneCallOperator<F>) return &callInline<F>;
    else return &callInlineOnce<F>;
  }
  template <class F> static constexpr auto callHeapOnceOf() {
    if constexpr (kOneCallOperator<F>) return &callHeap<F>;
    else return &callHeapOnce<F>;
  }
  template <class F> static void manageInline(Manage op, void* d, void* s) {
    switch (op) {
      case Manage::copy: ::new (d) F(*static_cast<const F*>(s)); return;
      case Manage::move:
        ::new (d) F(std::move(*static_cast<F*>(s)));
        static_cast<F*>(s)->~F();
        return;
      case Manage::destroy: static_cast<F*>(d)->~F(); return;
    }
  }
  // Moving a callable held on the heap moves the pointer, whatever the callable.
  template <class F> static void manageHeap(Manage op, void* d, void* s) {
    switch (op) {
      case Manage::copy: *static_cast<F**>(d) = new F(**static_cast<F* const*>(s)); return;
      case Manage::move: step_detail::movePointer(d, s); return;
      case Manage::destroy: delete *static_cast<F**>(d); return;
    }
  }

  template <class F> static constexpr bool kBytesOnly =
      std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>;
  template <class F> static const Ops* inlineOps() {
    if constexpr (kBytesOnly<F>) {
      static constexpr Ops ops{{&step_detail::manageBytes}, &callInline<F>, callInlineOnceOf<F>()};
      return &ops;
    } else {
      static constexpr Ops ops{{&manageInline<F>}, &callInline<F>, callInlineOnceOf<F>()};
      return &ops;
    }
  }
  template <class F> static const Ops* sharedOps() {
    static constexpr Ops ops{{&step_detail::manageShared}, &callShared<F>, &callShared<F>};
    return &ops;
  }
  template <class F> static const Ops* heapOps() {
    static constexpr Ops ops{{&manageHeap<F>}, &callHeap<F>, callHeapOnceOf<F>()};
    return &ops;
  }

public:
  using result_type = R;

  Fn() noexcept = default;
  Fn(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, Fn>) && step_detail::CallableAs<D, R, Args...>
  Fn(F&& f) {  // NOLINT: implicit like std::function
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      // A callable copied as bytes is copied as the whole buffer: the bytes past it are set, so
      // that no copy reads bytes that were never written.
      if constexpr (kBytesOnly<D> && sizeof(D) < kInline) std::memset(buf_ + sizeof(D), 0, kInline - sizeof(D));
      ops_ = inlineOps<D>();
    } else if constexpr (step_detail::SharedCall<D>) {
      const detail::SharedBody* b =
          new step_detail::SharedCallable<D>{{&step_detail::destroySharedCallable<D>}, std::forward<F>(f)};
      *reinterpret_cast<const detail::SharedBody**>(buf_) = b;
      ops_ = sharedOps<D>();
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = heapOps<D>();
    }
  }

  R operator()(Args... a) const& {
    if (!ops_) throw std::bad_function_call();
    return static_cast<const Ops*>(ops_)->call(const_cast<unsigned char*>(buf_), std::forward<Args>(a)...);
  }
  // Calling a temporary may move the callable's captures into the result (see `pure`).
  R operator()(Args... a) && {
    if (!ops_) throw std::bad_function_call();
    return static_cast<const Ops*>(ops_)->callOnce(buf_, std::forward<Args>(a)...);
  }
};

// ---------------------------------------------------------------------------------------------
// Steps.

template <class X> using Step = Fn<X()>;

template <class S> struct StepResultOf;
template <class X> struct StepResultOf<Fn<X()>> { using type = X; };
// The result type of a step type.
template <class S> using StepResult = typename StepResultOf<std::decay_t<S>>::type;

namespace step_detail {
// Performing a step that is a temporary (the usual case: a callback's step performed at once)
// moves its value out instead of copying it.
template <class X> struct PureStep {
  X value;
  X operator()() const& { return value; }
  X operator()() && { return std::move(value); }
};
template <class S, class F> struct ThenStep {
  S s;
  F f;
  auto operator()() const& { return f(s())(); }
  auto operator()() && { return f(std::move(s)())(); }
};
template <class S, class F> struct MapStep {
  S s;
  F f;
  auto operator()() const& { return f(s()); }
  auto operator()() && { return f(std::move(s)()); }
};
}  // namespace step_detail

// The step that yields x and has no effect.
template <class X> Step<std::decay_t<X>> pure(X&& x) {
  return step_detail::PureStep<std::decay_t<X>>{std::forward<X>(x)};
}

// The step that performs s, passes its result to f and performs the step that f returns.
template <class X, class F> auto then(Step<X> s, F f) -> std::invoke_result_t<F&, X> {
  using S2 = std::invoke_result_t<F&, X>;
  return S2(step_detail::ThenStep<Step<X>, F>{std::move(s), std::move(f)});
}

// The step that performs s and yields f applied to its result.
template <class F, class X> auto mapStep(F f, Step<X> s) -> Step<std::invoke_result_t<F&, X>> {
  return step_detail::MapStep<Step<X>, F>{std::move(s), std::move(f)};
}

// chain(k, c): the continuation x -> then(k(x), c).
template <class K, class C> auto chain(K k, C c) {
  return [k = std::move(k), c = std::move(c)](auto x) { return then(k(std::move(x)), c); };
}

// ---------------------------------------------------------------------------------------------
// Context changes.
//
// A change is given as the effect it wraps around a step: `around(inner)` performs whatever it
// adds and calls `inner` (which performs the original step) as it sees fit. Because a change
// works for steps of every result type, it cannot look at results; it may run the inner step
// once (the usual case), not at all (then it must throw) or several times (the last result
// counts). The identity change runs it once and adds nothing.
class ContextChange {
public:
  using Around = Fn<void(const Fn<void()>& inner)>;

  ContextChange() = default;  // the identity change
  explicit ContextChange(Around around) : around_(std::move(around)) {}

  static ContextChange identity() { return ContextChange(); }
  bool isIdentity() const { return !around_; }

  // The changed step. Making it performs nothing.
  template <class X> Step<X> operator()(Step<X> s) const {
    if (!around_) return s;
    return [around = around_, s = std::move(s)]() -> X {
      std::optional<X> out;
      around(Fn<void()>([&] { out.emplace(s()); }));
      if (!out) throw StepFailure("a context change did not perform its step");
      return std::move(*out);
    };
  }

  // The change that applies `inner` first and then this one around it.
  ContextChange after(const ContextChange& inner) const {
    if (!around_) return inner;
    if (!inner.around_) return *this;
    return ContextChange(Around([outer = around_, in = inner.around_](const Fn<void()>& f) {
      outer(Fn<void()>([&] { in(f); }));
    }));
  }

private:
  Around around_;
};

// ---------------------------------------------------------------------------------------------
// Box: an opaque copyable value. A visitor's hidden types (the state of a container visitor,
// the result of a layer) travel in a Box between callbacks of the same visitor, which alone know
// what it holds. Values up to 32 bytes are held in place.
// Types whose objects may be moved by copying their bytes (and then forgetting the source):
// trivially copyable types, and others that declare it by specialising this trait.
template <class T> struct BoxRelocatable : std::is_trivially_copyable<T> {};
template <class T> struct BoxRelocatable<std::shared_ptr<T>> : std::true_type {};

class Box {
  static constexpr std::size_t kInline = 32;
  struct Ops {
    void (*copy)(void* dst, const void* src);
    void (*move)(void* dst, void* src) noexcept;  // null: move by copying the bytes
    void (*destroy)(void*) noexcept;               // null: nothing to do
    std::size_t bytes;                             // the bytes a move by copying copies
  };
  template <class T> static constexpr bool kInlineOk =
      sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
      std::is_nothrow_move_constructible_v<T>;
  template <class T> static const void* tagOf() {
    static const char tag = 0;
    return &tag;
  }
  template <class T> static const Ops* opsOf() {
    if constexpr (kInlineOk<T>) {
      using Move = void (*)(void*, void*) noexcept;
      using Destroy = void (*)(void*) noexcept;
      static constexpr Ops ops{
          [](void* d, const void* s) { ::new (d) T(*static_cast<const T*>(s)); },
          BoxRelocatable<T>::value ? Move(nullptr)
                                   : Move([](void* d, void* s) noexcept {
                                       ::new (d) T(std::move(*static_cast<T*>(s)));
                                       static_cast<T*>(s)->~T();
                                     }),
          std::is_trivially_destructible_v<T>
              ? Destroy(nullptr)
              : Destroy([](void* p) noexcept { static_cast<T*>(p)->~T(); }),
          // An empty type has no bytes to copy (its one byte of storage is never written).
          std::is_empty_v<T> ? 0 : sizeof(T)};
      return &ops;
    } else {
      static constexpr Ops ops{
          [](void* d, const void* s) { *static_cast<T**>(d) = new T(**static_cast<T* const*>(s)); },
          nullptr,  // the pointer moves with the bytes
          [](void* p) noexcept { delete *static_cast<T**>(p); },
          sizeof(T*)};
      return &ops;
    }
  }

public:
  Box() noexcept = default;  // holds nothing; stands for the unit state

  template <class T, class D = std::decay_t<T>, class = std::enable_if_t<!std::is_same_v<D, Box>>>
  explicit Box(T&& v) : tag_(tagOf<D>()), ops_(opsOf<D>()) {
    if constexpr (kInlineOk<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<T>(v));
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<T>(v));
    }
  }
  Box(const Box& o) : tag_(o.tag_), ops_(o.ops_) {
    if (ops_) ops_->copy(buf_, o.buf_);
  }
  Box(Box&& o) noexcept : tag_(o.tag_), ops_(o.ops_) {
    if (ops_) {
      moveFrom(o);
      o.clearMoved();
    }
  }
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box t(o);
      *this = std::move(t);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      reset();
      tag_ = o.tag_;
      ops_ = o.ops_;
      if (ops_) {
        moveFrom(o);
        o.clearMoved();
      }
    }
    return *this;
  }
  ~Box() { reset(); }

  bool empty() const { return ops_ == nullptr; }
  template <class T> bool holds() const { return tag_ == tagOf<T>(); }

  template <class T> const T& get() const& { return *ptr<T>(); }
  template <class T> T& get() & { return *ptr<T>(); }
  // Moves the held value out.
  template <class T> T take() { return std::move(*ptr<T>()); }

private:
  template <class T> T* ptr() const {
    if (tag_ != tagOf<T>()) throw std::logic_error("Box holds a value of another type");
    void* p = const_cast<unsigned char*>(buf_);
    if constexpr (kInlineOk<T>) return static_cast<T*>(p);
    else return *static_cast<T**>(p);
  }
  void moveFrom(Box& o) noexcept {
    if (ops_->move) ops_->move(buf_, o.buf_);
    else std::memcpy(buf_, o.buf_, ops_->bytes);
  }
  void clearMoved() noexcept {
    // The moved-from side was destroyed by ops->move.
    tag_ = nullptr;
    ops_ = nullptr;
  }
  void reset() noexcept {
    if (ops_ && ops_->destroy) ops_->destroy(buf_);
    ops_ = nullptr;
    tag_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const void* tag_ = nullptr;
  const Ops* ops_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Lazy<T>: a shared value worked out on first use, at most once, safely from several threads.
// Copies share the cell. A demand while the computation runs waits for it, or throws
// CyclicEvaluation if the wait could never end (the computation needs its own value, on this
// thread or through threads that wait for each other); once the computation has failed, the
// first demand has its failure and every later demand throws CyclicEvaluation: it is never
// retried. No lock is held while the computation runs.

template <class T> class Lazy {
  struct Cell final : detail::SharedBody {
    explicit Cell(Fn<T()> f) : SharedBody(&detail::destroyBody<Cell>), compute(std::move(f)) {}
    Cell(std::in_place_t, T v) : SharedBody(&detail::destroyBody<Cell>), slot(std::in_place, std::move(v)) {}
    Fn<T()> compute;  // read only by the thread that claims the slot
    OnceSlot<T> slot{SlotBase::Unclaimed{}};
  };

public:
  // No cell: only `valid` may be asked.
  Lazy() = default;
  // The value worked out by `compute` when first demanded.
  explicit Lazy(Fn<T()> compute) : cell_(new Cell(std::move(compute))) {}
  static Lazy deferred(Fn<T()> compute) { return Lazy(std::move(compute)); }
  static Lazy ready(T v) { return Lazy(new Cell(std::in_place, std::move(v))); }

  const T& get() const {
    Cell& c = *cell_.get();
    // Once the value is published (filling is a release) nothing else is needed; otherwise the
    // first demand claims the slot for its thread and takes the computation out.
    if (!c.slot.filled()) c.slot.claimAndFill(&c, &fillCell);  // returns with the slot filled
    return c.slot.filledValue();
  }
  const T& demand() const { return get(); }
  // Whether the value has been worked out (for tests of laziness).
  bool forced() const { return cell_.get() && cell_->slot.filled(); }
  bool valid() const { return cell_.get() != nullptr; }

private:
  static void fillCell(void* p) {
    Cell& c = *static_cast<Cell*>(p);
    Fn<T()> compute = std::move(c.compute);
    c.slot.fill(std::move(compute)());
  }
  explicit Lazy(Cell* c) noexcept : cell_(c) {}
  detail::SharedRef<Cell> cell_;
};

}  // namespace zarn::codec
