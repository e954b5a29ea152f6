// Exception handling, masking, brackets, locked variables and threads for any context with a
// runner.
//
// A context is a kind of action together with the way it is run. Plain I/O (`IOContext`) is the
// simplest: an action is a nullary callable performed when called. An environment-passing
// context (`EnvContext<Env, Inner>`) wraps an inner context: an action is a function from the
// environment to an inner action. A context's `MonadAsync` record holds exactly two components,
// in this order: its `MonadIO` (lifting plain I/O into the context, and sequencing) and its
// `withIORunner`, which hands a runner to a plain I/O computation. A runner turns an action of
// the context, of any result type, into a plain I/O action with the same result and failures;
// it is a plain value, usable from any thread and after `withIORunner` has returned.
//
// Every helper below reaches plain I/O only through these two components. Masking and stops are
// those of AsyncThread.hpp: a stop request (`throwTo`) is raised at interruptible waits and when a
// thread becomes unmasked; handlers and clean-ups run masked.
#pragma once

#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "codec/Step.hpp"
#include "jobs/AsyncException.hpp"
#include "jobs/AsyncMVar.hpp"
#include "jobs/AsyncThread.hpp"

namespace zarn::jobs {

using codec::Unit;

// A plain I/O action yielding T.
template <class T>
using IO = std::function<T()>;

// ---- Contexts ---------------------------------------------------------------------------------

struct IOContext {
  template <class T>
  using Action = IO<T>;
  // The result type of an action (any callable of the context's shape).
  template <class A>
  using ValueOf = std::invoke_result_t<A&>;

  // The plain I/O runner is the identity.
  struct Runner {
    template <class A>
    IO<ValueOf<A>> operator()(A a) const {
      return IO<ValueOf<A>>(std::move(a));
    }
  };

  struct MonadIO {
    template <class A>
    IO<std::invoke_result_t<A&>> liftIO(A a) const {
      return IO<std::invoke_result_t<A&>>(std::move(a));
    }
    template <class T>
    IO<T> pure(T v) const {
      return [v] { return v; };
    }
    // Runs a, then the action that k makes of its result.
    template <class A, class K>
    auto bind(A a, K k) const {
      using R = ValueOf<std::invoke_result_t<K&, ValueOf<A>>>;
      return IO<R>([a, k]() mutable -> R { return k(a())(); });
    }
  };

  struct WithIORunner {
    template <class Proc>
    auto operator()(Proc p) const {
      using B = std::invoke_result_t<std::invoke_result_t<Proc&, Runner>>;
      return IO<B>([p]() mutable -> B { return p(Runner{})(); });
    }
  };
};

template <class Env, class Inner>
struct EnvContext {
  template <class T>
  using Action = std::function<typename Inner::template Action<T>(const Env&)>;
  template <class A>
  using ValueOf = typename Inner::template ValueOf<std::invoke_result_t<A&, const Env&>>;

  // Applies the environment, then the inner runner: in a stack, the outermost environment first.
  struct Runner {
    Env env;
    typename Inner::Runner inner;
    template <class A>
    IO<ValueOf<A>> operator()(A a) const {
      return IO<ValueOf<A>>([env = env, inner = inner, a]() mutable { return inner(a(env))(); });
    }
  };

  struct MonadIO {
    typename Inner::MonadIO inner;
    // Ignores the environment and lifts into the inner context.
    template <class A>
    auto liftIO(A a) const {
      using T = std::invoke_result_t<A&>;
      return Action<T>([in = inner, a](const Env&) { return in.liftIO(a); });
    }
    template <class T>
    Action<T> pure(T v) const {
      return [in = inner, v](const Env&) { return in.pure(v); };
    }
    template <class A, class K>
    auto bind(A a, K k) const {
      using R = ValueOf<std::invoke_result_t<K&, ValueOf<A>>>;
      return Action<R>([in = inner, a, k](const Env& e) mutable {
        return in.bind(a(e), [k, e](auto&& x) mutable { return k(std::forward<decltype(x)>(x))(e); });
      });
    }
  };

  struct WithIORunner {
    typename Inner::WithIORunner inner;
    template <class Proc>
    auto operator()(Proc p) const {
      using B = std::invoke_result_t<std::invoke_result_t<Proc&, Runner>>;
      return Action<B>([in = inner, p](const Env& e) {
        return in([p, e](auto innerRunner) mutable { return p(Runner{e, innerRunner}); });
      });
    }
  };
};

// The two components, in this order.
template <class Ctx>
struct MonadAsync {
  typename Ctx::MonadIO monadIO;
  typename Ctx::WithIORunner withIORunner;
};

template <class Ctx>
MonadAsync<Ctx> mkMonadAsync(typename Ctx::MonadIO monadIO,
                             typename Ctx::WithIORunner withIORunner) {
  return MonadAsync<Ctx>{std::move(monadIO), std::move(withIORunner)};
}

// The plain I/O record, shared by everything that runs in plain I/O.
inline const MonadAsync<IOContext> ioMonadAsync{};

// The record of an environment-passing context over a context that has one.
template <class Env, class Inner>
MonadAsync<EnvContext<Env, Inner>> envMonadAsync(const MonadAsync<Inner>& inner) {
  using C = EnvContext<Env, Inner>;
  return mkMonadAsync<C>(typename C::MonadIO{inner.monadIO},
                         typename C::WithIORunner{inner.withIORunner});
}

// Calls `withIORunner`: when the returned action runs, proc is called once with a runner and its
// plain I/O action is run.
template <class Ctx, class Proc>
auto withIORunner(const MonadAsync<Ctx>& m, Proc proc) {
  return m.withIORunner(std::move(proc));
}

// ---- Exception handling -------------------------------------------------------------------------

namespace detail {
// Runs body; an exception that converts to E goes to handle (run masked, the entry state back
// when it returns), any other is thrown on as the same object.
template <class E, class Body, class Handle>
auto catchIO(Body& body, Handle& handle) -> decltype(body()) {
  MaskingState entry = getMaskingState();
  SomeException caught;
  try {
    return body();
  } catch (...) {
    caught = SomeException::current();
  }
  if constexpr (std::is_same_v<E, SomeException>) {
    return withMaskingState(handlerMaskFor(entry), [&]() -> decltype(auto) { return handle(caught); });
  } else {
    const E* v = fromException<E>(caught);
    if (!v) caught.rethrow();
    return withMaskingState(handlerMaskFor(entry), [&]() -> decltype(auto) { return handle(*v); });
  }
}
}  // namespace detail

// Runs action; an exception of kind E is handed to handler (a function from const E& to an
// action of the context with the same result), whose result is then the result. Other
// exceptions travel on unchanged. E = SomeException catches everything, stops included.
template <class E, class Ctx, class A, class H>
auto catchAsync(const MonadAsync<Ctx>& m, A action, H handler) {
  using T = typename Ctx::template ValueOf<A>;
  return m.withIORunner([action, handler](auto run) {
    return IO<T>([action, handler, run]() -> T {
      auto body = [&]() -> T { return run(action)(); };
      auto handle = [&](const E& e) -> T { return run(handler(e))(); };
      return detail::catchIO<E>(body, handle);
    });
  });
}

// Runs action; when it fails, runs cleanup (masked; its result is dropped) and then throws the
// same exception on. A failing cleanup's exception goes on instead.
template <class Ctx, class A, class C>
auto onExceptionAsync(const MonadAsync<Ctx>& m, A action, C cleanup) {
  using T = typename Ctx::template ValueOf<A>;
  return m.withIORunner([action, cleanup](auto run) {
    return IO<T>([action, cleanup, run]() -> T {
      MaskingState entry = getMaskingState();
      try {
        return run(action)();
      } catch (...) {
        SomeException x = SomeException::current();
        withMaskingState(handlerMaskFor(entry), [&] {
          run(cleanup)();
          x.rethrow();
        });
        throw std::logic_error("onExceptionAsync: rethrow returned");
      }
    });
  });
}

// ---- Masking -------------------------------------------------------------------------------------

// The restore function that maskAsync hands to its body: runs an action in the masking state
// in which maskAsync was entered.
template <class Ctx, class Run>
struct RestoreFn {
  typename Ctx::MonadIO monadIO;
  Run run;
  MaskingState entry;
  template <class A>
  auto operator()(A x) const {
    using T = typename Ctx::template ValueOf<A>;
    return monadIO.liftIO(IO<T>([run = run, entry = entry, x]() -> T {
      return withMaskingState(entry, [&]() -> T { return run(x)(); });
    }));
  }
};

// Runs body(restore) with stops held back (masked interruptibly when entered unmasked; an
// already masked state is kept). The entry state is back when it ends.
template <class Ctx, class Body>
auto maskAsync(const MonadAsync<Ctx>& m, Body body) {
  return m.withIORunner([io = m.monadIO, body](auto run) {
    using Restore = RestoreFn<Ctx, decltype(run)>;
    using B = typename Ctx::template ValueOf<std::invoke_result_t<const Body&, Restore>>;
    return IO<B>([io, body, run]() -> B {
      MaskingState entry = getMaskingState();
      Restore restore{io, run, entry};
      if (entry == MaskingState::Unmasked)
        return withMaskingState(MaskingState::MaskedInterruptible,
                                [&]() -> B { return run(body(restore))(); });
      return run(body(restore))();
    });
  });
}

namespace detail {
// Runs f masked (interruptibly when the thread is unmasked), handing it the entry state.
template <class F>
auto masked(F&& f) -> decltype(f(MaskingState::Unmasked)) {
  MaskingState entry = getMaskingState();
  if (entry == MaskingState::Unmasked)
    return withMaskingState(MaskingState::MaskedInterruptible,
                            [&]() -> decltype(auto) { return f(entry); });
  return f(entry);
}
}  // namespace detail

// Acquires a resource masked, uses it in the caller's masking state and releases it exactly
// once, masked, whether use returns, fails or is stopped. A failing acquire runs nothing else.
template <class Ctx, class Acq, class Rel, class Use>
auto bracketAsync(const MonadAsync<Ctx>& m, Acq acquire, Rel release, Use use) {
  using R = typename Ctx::template ValueOf<Acq>;
  using B = typename Ctx::template ValueOf<std::invoke_result_t<Use&, R&>>;
  return m.withIORunner([acquire, release, use](auto run) {
    return IO<B>([acquire, release, use, run]() mutable -> B {
      return detail::masked([&](MaskingState entry) -> B {
        R r = run(acquire)();
        auto guarded = [&]() -> B {
          try {
            return withMaskingState(entry, [&]() -> B { return run(use(r))(); });
          } catch (...) {
            SomeException x = SomeException::current();
            withMaskingState(handlerMaskFor(getMaskingState()), [&] { run(release(r))(); });
            x.rethrow();
          }
        };
        if constexpr (std::is_void_v<B>) {
          guarded();
          run(release(r))();
        } else {
          B b = guarded();
          run(release(r))();
          return b;
        }
      });
    });
  });
}

// ---- Locked variables ------------------------------------------------------------------------------

// Takes the variable's content s (waiting while it is empty), runs update(s), an action yielding
// the pair (result, new content), in the caller's masking state, stores the new content and
// yields the result. When the update fails, s is put back and the failure goes on.
template <class Ctx, class S, class Upd>
auto modifyMVarAsync(const MonadAsync<Ctx>& m, MVar<S> var, Upd update) {
  using P = typename Ctx::template ValueOf<std::invoke_result_t<Upd&, const S&>>;
  using B = typename P::first_type;
  return m.withIORunner([var, update](auto run) {
    return IO<B>([var, update, run]() mutable -> B {
      return detail::masked([&](MaskingState entry) -> B {
        S s = var.take();
        P pair = [&]() -> P {
          try {
            return withMaskingState(entry, [&]() -> P { return run(update(std::as_const(s)))(); });
          } catch (...) {
            SomeException x = SomeException::current();
            withMaskingState(handlerMaskFor(getMaskingState()), [&] { var.put(std::move(s)); });
            x.rethrow();
          }
        }();
        var.put(std::move(pair.second));
        return std::move(pair.first);
      });
    });
  });
}

// Takes the variable's content s (waiting while it is empty), runs update(s), an action that may
// change s in place and yields the result, in the caller's masking state, and puts s back. The
// update must leave s unchanged when it fails (do what may fail first, change s last); s goes
// back either way and the failure goes on. Nothing is copied.
template <class Ctx, class S, class Upd>
auto modifyMVarInPlaceAsync(const MonadAsync<Ctx>& m, MVar<S> var, Upd update) {
  using B = typename Ctx::template ValueOf<std::invoke_result_t<Upd&, S&>>;
  return m.withIORunner([var, update](auto run) {
    return IO<B>([var, update, run]() mutable -> B {
      return detail::masked([&](MaskingState entry) -> B {
        S s = var.take();
        auto putBack = [&] { var.put(std::move(s)); };
        B b = [&]() -> B {
          try {
            return withMaskingState(entry, [&]() -> B { return run(update(s))(); });
          } catch (...) {
            SomeException x = SomeException::current();
            withMaskingState(handlerMaskFor(getMaskingState()), putBack);
            x.rethrow();
          }
        }();
        putBack();
        return b;
      });
    });
  });
}

// modifyMVarAsync with an update that yields only the new content; yields Unit.
template <class Ctx, class S, class Upd>
auto modifyMVarAsync_(const MonadAsync<Ctx>& m, MVar<S> var, Upd update) {
  auto io = m.monadIO;
  return modifyMVarAsync(m, std::move(var), [io, update](const S& s) mutable {
    return io.bind(update(s), [io](S s2) { return io.pure(std::pair<Unit, S>(Unit{}, std::move(s2))); });
  });
}

// ---- Threads -------------------------------------------------------------------------------------

// Starts a thread, in the caller's masking state, that runs action; yields its identifier at
// once. An exception escaping the action ends that thread and never reaches the starter.
template <class Ctx, class A>
auto forkAsync(const MonadAsync<Ctx>& m, A action) {
  return m.withIORunner([action](auto run) {
    return IO<ThreadId>([action, run] {
      return forkThread(getMaskingState(), [action, run] { run(action)(); });
    });
  });
}

// What forkFinallyAsync hands its finaliser: the exception that ended the action, or its result
// (Unit for an action without one).
template <class T>
using Outcome = std::variant<SomeException, std::conditional_t<std::is_void_v<T>, Unit, T>>;

// Starts a thread that runs action in the starter's masking state, catching every exception,
// and then runs finaliser(outcome) masked; yields the thread's identifier at once. A stop that
// ends the action becomes the outcome, so the finaliser runs then too.
template <class Ctx, class A, class Fin>
auto forkFinallyAsync(const MonadAsync<Ctx>& m, A action, Fin finaliser) {
  using T = typename Ctx::template ValueOf<A>;
  using O = Outcome<T>;
  return m.withIORunner([action, finaliser](auto run) {
    return IO<ThreadId>([action, finaliser, run] {
      MaskingState entry = getMaskingState();
      MaskingState start = entry == MaskingState::Unmasked ? MaskingState::MaskedInterruptible : entry;
      return forkThread(start, [action, finaliser, run, entry]() mutable {
        O outcome = [&]() -> O {
          try {
            if constexpr (std::is_void_v<T>) {
              withMaskingState(entry, [&] { run(action)(); });
              return O(std::in_place_index<1>, Unit{});
            } else {
              return O(std::in_place_index<1>, withMaskingState(entry, [&]() -> T { return run(action)(); }));
            }
          } catch (...) {
            return O(std::in_place_index<0>, SomeException::current());
          }
        }();
        run(finaliser(std::as_const(outcome)))();
      });
    });
  });
}

// ---- Raising and mapping ------------------------------------------------------------------------

// The action that throws e when it is run (and not before). T is the nominal result type.
template <class T = Unit, class Ctx, class E>
auto throwAsync(const MonadAsync<Ctx>& m, E e) {
  return m.monadIO.liftIO(IO<T>([e]() -> T { throw e; }));
}

// Throws f(x).
template <class X, class F>
[[noreturn]] void throwMapped(const X& x, F&& f) {
  throw f(x);
}

// Runs action; an exception of kind From (every exception for SomeException) is replaced by
// f(it), thrown from a masked handler. Other exceptions travel on unchanged.
template <class From, class Ctx, class F, class A>
auto mapExceptionAsync(const MonadAsync<Ctx>& m, F f, A action) {
  using T = typename Ctx::template ValueOf<A>;
  return m.withIORunner([io = m.monadIO, f, action](auto run) {
    return IO<T>([io, f, action, run]() -> T {
      auto body = [&]() -> T { return run(action)(); };
      auto handle = [&](const From& x) -> T {
        run(io.liftIO(IO<Unit>([&]() -> Unit { throwMapped(x, f); })))();
        throw std::logic_error("mapExceptionAsync: throwMapped returned");
      };
      return detail::catchIO<From>(body, handle);
    });
  });
}

// Runs f, a plain I/O operation taking a callback, with the callback x -> (g(x) run through the
// runner); f's result is the result. The callback may be called on any thread, any number of
// times.
template <class Ctx, class F, class G>
auto liftCallback(const MonadAsync<Ctx>& m, F f, G g) {
  return m.withIORunner([f, g](auto run) {
    auto callback = [run, g](auto&& x) { return run(g(std::forward<decltype(x)>(x))); };
    using C = std::invoke_result_t<std::invoke_result_t<F&, decltype(callback)>>;
    return IO<C>([f, callback]() mutable -> C { return f(callback)(); });
  });
}

}  // namespace zarn::jobs
