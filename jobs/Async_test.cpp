/*
 * Checks the actions that catch, mask, bracket, lock and fork, on plain IO and, in several tests,
 * under environment contexts. An IO value does nothing until it is called, so a test builds an
 * action and then runs it with a trailing `()`; a context action takes its environments first,
 * outermost before inner. Forked threads are not joined: they report through MVars whose copies
 * share one variable, and the test takes the report. Where a stop must land at a known point, the
 * thread fills a signal there and the test takes it before calling `killThread`. A stop or wake-up
 * that gets lost therefore shows as a test that hangs, not as a failed comparison.
 */
#include "jobs/Async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::jobs {
namespace {

// The number tells one failure from another of the same type, so a test can see which of two came
// out. The text written by `showsPrec` is also what `what()` returns: `Boom(2)` gives "Boom 2".
struct Boom : Exception {
  explicit Boom(int n) : n(n) {}
  int n;
  void showsPrec(std::string& out, int) const override { out += "Boom " + std::to_string(n); }
};
// Unrelated to `Boom`, so a handler for `Boom` has to let it pass.
struct Other : Exception {
  void showsPrec(std::string& out, int) const override { out += "Other"; }
};
// Keeps the shown text of the failure it was made from, which lets a test check what was converted
// and not just that something was.
struct Mapped : Exception {
  explicit Mapped(std::string from) : from(std::move(from)) {}
  std::string from;
  void showsPrec(std::string& out, int) const override { out += "Mapped " + from; }
};

const auto& io = ioMonadAsync;

template <class T>
IO<T> pureIO(T v) {
  return [v] { return v; };
}
// `T` cannot be deduced from the argument. It is `int` unless named after `E`, as in
// `throwing<Boom, std::pair<int, std::string>>(Boom(1))`. Each run throws a fresh copy of `e`, so
// one action can be run repeatedly.
template <class E, class T = int>
IO<T> throwing(E e) {
  return [e]() -> T { throw e; };
}

// A thread that waits for a stop: it blocks on an empty variable until killed.
IO<int> waitForever() {
  return [] {
    // The variable is a temporary that no other thread can reach, so no value can arrive and a
    // stop is what ends the wait. The return after it gives the lambda its `int` type.
    MVar<int>::newEmptyMVar().take();
    return 0;
  };
}

// ---- Runners -----------------------------------------------------------------------------------

TEST(Runner, PlainIORunnerIsTheActionItself) {
  int n = 0;
  IO<int> a = [&n] { return ++n; };
  IO<int> via = withIORunner(io, [a](auto run) { return run(a); });
  EXPECT_EQ(via(), 1);
  // The second run counts on to 2, which shows that the wrapped action runs afresh on each call
  // and that no result is kept from the first.
  EXPECT_EQ(via(), 2);
  IO<int> fails = withIORunner(io, [](auto run) { return run(throwing(Boom(3))); });
  try {
    fails();
    FAIL();
  } catch (const Boom& b) {
    EXPECT_EQ(b.n, 3);
  }
}

TEST(Runner, EnvironmentRunnerKeepsItsEnvironmentOnOtherThreadsAndLater) {
  using C = EnvContext<std::string, IOContext>;
  auto env = envMonadAsync<std::string>(io);
  C::Action<std::string> ask = [](const std::string& e) { return pureIO(e); };
  std::function<std::string()> kept;
  C::Action<int> grab = withIORunner(env, [&kept, ask](auto run) {
    return IO<int>([&kept, ask, run] {
      // `run(ask)` binds the environment of the current run into a plain IO action. Storing it
      // outside lets the checks call it after `grab` has finished, and then from another thread,
      // with no environment passed again.
      kept = run(ask);
      return 0;
    });
  });
  grab("first")();
  EXPECT_EQ(kept(), "first");
  std::string seen;
  // The join comes before `seen` is read, so the write on the other thread has finished by then.
  std::thread([&] { seen = kept(); }).join();
  EXPECT_EQ(seen, "first");
}

TEST(Runner, StackedEnvironmentsOuterFirst) {
  using Inner = EnvContext<int, IOContext>;
  using Outer = EnvContext<std::string, Inner>;
  auto inner = envMonadAsync<int>(io);
  auto outer = envMonadAsync<std::string>(inner);
  Outer::Action<std::string> both = [](const std::string& s) {
    return Inner::Action<std::string>([s](const int& n) { return pureIO(s + std::to_string(n)); });
  };
  Outer::Action<std::string> act = withIORunner(outer, [both](auto run) { return run(both); });
  // The arguments go in from the outside: "x" for the outer context, 7 for the inner one, then the
  // empty call runs the resulting IO and yields "x7".
  EXPECT_EQ(act("x")(7)(), "x7");
  // Lifting ignores both environments.
  EXPECT_EQ(outer.monadIO.liftIO(pureIO(5))("y")(1)(), 5);
}

// ---- catchAsync and onExceptionAsync -------------------------------------------------------------

TEST(Catch, HandlesOnlyItsKindAndPassesOthersOnAsTheSameObject) {
  struct Case {
    const char* name;
    IO<int> action;
    int want;            // result, or -1 when an exception must come out
    bool handlerCalled;
  };
  std::vector<Case> cases = {
      {"completes", pureIO(1), 1, false},
      {"own kind", throwing(Boom(4)), 40, true},
      {"other kind", throwing(Other()), -1, false},
  };
  for (auto& c : cases) {
    bool called = false;
    // The handler builds an action and does not return a plain value: `Boom(4)` becomes
    // `pureIO(40)`, whose result then stands in for that of the failed action.
    IO<int> a = catchAsync<Boom>(io, c.action, [&](const Boom& b) {
      called = true;
      return pureIO(b.n * 10);
    });
    if (c.want >= 0) {
      EXPECT_EQ(a(), c.want) << c.name;
    } else {
      // The type is fixed here because `Other` is what the one row with -1 throws. A new row that
      // fails with another type needs its own check.
      EXPECT_THROW(a(), Other) << c.name;
    }
    EXPECT_EQ(called, c.handlerCalled) << c.name;
  }
}

TEST(Catch, RethrowsTheVeryObjectAndHandlerFailuresGoOn) {
  auto original = std::make_exception_ptr(Other());
  // The pointer leads into the object that `original` owns, so it is valid as long as `original`
  // lives. Comparing addresses later relies on `std::rethrow_exception` raising that same object;
  // the C++ standard also permits a copy.
  const Other* addr = fromException<Other>(SomeException(original));
  IO<int> a = catchAsync<Boom>(io, IO<int>([original]() -> int { std::rethrow_exception(original); }),
                               [](const Boom&) { return pureIO(0); });
  try {
    a();
    FAIL();
  } catch (const Other& o) {
    EXPECT_EQ(&o, addr);
  }
  // The handler fails with the very type it handles. Getting 2 and not 1 shows that the new
  // failure leaves `catchAsync` and is not handed to the same handler again.
  IO<int> h = catchAsync<Boom>(io, throwing(Boom(1)), [](const Boom&) { return throwing(Boom(2)); });
  try {
    h();
    FAIL();
  } catch (const Boom& b) {
    EXPECT_EQ(b.n, 2);
  }
}

TEST(Catch, HandlerRunsMaskedAndTheEntryStateComesBack) {
  // Starts with a value that neither check expects, so a handler that did not run would be
  // noticed.
  MaskingState inHandler = MaskingState::Unmasked;
  IO<int> a = catchAsync<Boom>(io, throwing(Boom(1)), [&](const Boom&) {
    return IO<int>([&] {
      inHandler = getMaskingState();
      return 0;
    });
  });
  a();
  EXPECT_EQ(inHandler, MaskingState::MaskedInterruptible);
  EXPECT_EQ(getMaskingState(), MaskingState::Unmasked);
  // The second run enters with the stronger state. The handler must keep it: dropping to
  // `MaskedInterruptible` would let a stop through that the caller had held off.
  withMaskingState(MaskingState::MaskedUninterruptible, [&] { a(); });
  EXPECT_EQ(inHandler, MaskingState::MaskedUninterruptible);
}

TEST(Catch, SomeExceptionCatchesStops) {
  auto result = MVar<std::string>::newEmptyMVar();
  auto started = MVar<Unit>::newEmptyMVar();
  IO<int> guarded = catchAsync<SomeException>(
      io, IO<int>([started] {
        started.put(Unit{});
        return waitForever()();
      }),
      [result](const SomeException& e) {
        // The exception is copied into the action because the action runs after the handler call
        // that built it has returned.
        return IO<int>([result, e] {
          result.put(displayException(e));
          return 0;
        });
      });
  ThreadId t = forkAsync(io, guarded)();
  // Once this returns, the thread is inside the guarded action, so the stop falls under the catch
  // and reaches its handler.
  started.take();
  killThread(t);
  EXPECT_EQ(result.take(), "thread killed");
}

TEST(OnException, CleanupRunsOnlyOnFailureAndTheSameFailureGoesOn) {
  int cleanups = 0;
  // The cleanup yields a string while the action yields an `int`: the two types need not match, as
  // the cleanup's result is dropped.
  IO<std::string> cleanup = [&] {
    ++cleanups;
    return std::string("ignored");
  };
  EXPECT_EQ(onExceptionAsync(io, pureIO(5), cleanup)(), 5);
  EXPECT_EQ(cleanups, 0);
  try {
    onExceptionAsync(io, throwing(Boom(6)), cleanup)();
    FAIL();
  } catch (const Boom& b) {
    EXPECT_EQ(b.n, 6);
  }
  EXPECT_EQ(cleanups, 1);
  // A cleanup that fails replaces the failure that started it: `Boom` is lost and `Other` comes
  // out.
  EXPECT_THROW(onExceptionAsync(io, throwing(Boom(6)), throwing(Other()))(), Other);
}

TEST(OnException, AStopRunsTheCleanupAndGoesOn) {
  auto log = MVar<std::vector<std::string>>::newMVar({});
  auto done = MVar<Unit>::newEmptyMVar();
  auto started = MVar<Unit>::newEmptyMVar();
  // Taking the list empties the variable until the put, so the MVar serves as a lock as well as a
  // container.
  auto push = [log](std::string s) {
    auto v = log.take();
    v.push_back(std::move(s));
    log.put(std::move(v));
  };
  IO<int> body = onExceptionAsync(io,
                                  IO<int>([started] {
                                    started.put(Unit{});
                                    return waitForever()();
                                  }),
                                  IO<int>([push] {
                                    push("cleanup");
                                    return 0;
                                  }));
  // The catch lies outside the cleanup, so unwinding runs the cleanup first and the log reads
  // "cleanup", "killed". Filling `done` after the last push ensures that the test reads the
  // complete list.
  IO<int> outer = catchAsync<ThreadKilled>(io, body, [push, done](const ThreadKilled&) {
    return IO<int>([push, done] {
      push("killed");
      done.put(Unit{});
      return 0;
    });
  });
  ThreadId t = forkAsync(io, outer)();
  started.take();
  killThread(t);
  done.take();
  EXPECT_EQ(log.take(), (std::vector<std::string>{"cleanup", "killed"}));
}

// ---- maskAsync ---------------------------------------------------------------------------------

TEST(Mask, StatesInsideBodyAndRestoredAction) {
  std::vector<MaskingState> seen;
  auto note = [&seen] {
    return IO<int>([&seen] {
      seen.push_back(getMaskingState());
      return 0;
    });
  };
  IO<int> a = maskAsync(io, [&](auto restore) {
    // `restore` is copied since it is a parameter of a call that has returned by the time the
    // action runs; `note` and `seen` live in the test's own frame and can be taken by reference.
    return IO<int>([&, restore] {
      note()();
      restore(note())();
      note()();
      return 1;
    });
  });
  EXPECT_EQ(a(), 1);
  EXPECT_EQ(seen, (std::vector<MaskingState>{MaskingState::MaskedInterruptible, MaskingState::Unmasked,
                                             MaskingState::MaskedInterruptible}));
  EXPECT_EQ(getMaskingState(), MaskingState::Unmasked);
  for (MaskingState entry : {MaskingState::MaskedInterruptible, MaskingState::MaskedUninterruptible}) {
    seen.clear();
    withMaskingState(entry, [&] { a(); });
    // Restoring means going back to the state at entry, not to `Unmasked`. Entered as
    // `MaskedUninterruptible`, the body notes that state three times, the middle one from inside
    // `restore`.
    EXPECT_EQ(seen, (std::vector<MaskingState>{entry, entry, entry}));
  }
}

TEST(Mask, AStopArrivingWhileMaskedIsRaisedWhenUnmasked) {
  auto stopped = MVar<std::string>::newEmptyMVar();
  auto sent = MVar<Unit>::newEmptyMVar();
  auto ready = MVar<Unit>::newEmptyMVar();
  IO<int> a = maskAsync(io, [=](auto) {
    return IO<int>([=] {
      ready.put(Unit{});
      // Uninterruptible, so the stop is held back while this waits.
      withMaskingState(MaskingState::MaskedUninterruptible, [&] { sent.take(); });
      allowInterrupt();  // masked: nothing happens here
      return 1;
    });
  });
  // Leaving the mask raises the pending stop out of `a()`, so the put of "not stopped" is skipped
  // and the catch reports instead.
  IO<int> run = [=] {
    try {
      a();
      stopped.put("not stopped");
    } catch (const ThreadKilled&) {
      stopped.put("stopped after mask");
    }
    return 0;
  };
  ThreadId t = forkAsync(io, run)();
  ready.take();
  // The stop is sent before `sent` is filled, so it is already pending when the thread's
  // uninterruptible wait ends. In the opposite order the thread could leave the mask before the
  // stop arrived.
  killThread(t);
  sent.put(Unit{});
  EXPECT_EQ(stopped.take(), "stopped after mask");
}

// ---- bracketAsync ------------------------------------------------------------------------------

TEST(Bracket, ReleasesOnceInEveryOutcome) {
  struct Case {
    const char* name;
    bool acquireFails, useFails, releaseFails;
    int wantReleases;
    const char* wantOutcome;
  };
  // When acquiring fails there is nothing to release, hence 0. A failing release decides the
  // outcome in both of its rows: it replaces the use's "Boom 2" in one and the result 7 in the
  // other.
  const Case cases[] = {
      {"use returns", false, false, false, 1, "result 7"},
      {"use fails", false, true, false, 1, "Boom 2"},
      {"acquire fails", true, false, false, 0, "Boom 1"},
      {"release fails after failure", false, true, true, 1, "Boom 3"},
      {"release fails after return", false, false, true, 1, "Boom 3"},
  };
  for (const Case& c : cases) {
    int releases = 0;
    MaskingState inAcquire{}, inRelease{};
    IO<int> acquire = [&] {
      // Noted before the possible throw, so the check after the run also holds for the row whose
      // acquire fails.
      inAcquire = getMaskingState();
      if (c.acquireFails) throw Boom(1);
      return 7;
    };
    auto release = [&](int) {
      return IO<Unit>([&] {
        ++releases;
        inRelease = getMaskingState();
        if (c.releaseFails) throw Boom(3);
        return Unit{};
      });
    };
    auto use = [&](int r) {
      return IO<int>([&, r] {
        // The body runs in the state the bracket was entered with, here the test thread's
        // `Unmasked`; acquire and release are the masked parts.
        EXPECT_EQ(getMaskingState(), MaskingState::Unmasked) << c.name;
        if (c.useFails) throw Boom(2);
        return r;
      });
    };
    std::string outcome;
    try {
      outcome = "result " + std::to_string(bracketAsync(io, acquire, release, use)());
    } catch (const Boom& b) {
      outcome = b.what();
    }
    EXPECT_EQ(outcome, c.wantOutcome) << c.name;
    EXPECT_EQ(releases, c.wantReleases) << c.name;
    EXPECT_EQ(inAcquire, MaskingState::MaskedInterruptible) << c.name;
    // Without a release, `inRelease` still has its initial value and says nothing.
    if (releases) {
      EXPECT_EQ(inRelease, MaskingState::MaskedInterruptible) << c.name;
    }
  }
}

TEST(Bracket, ReleasesWhenTheUseIsStopped) {
  auto released = MVar<int>::newEmptyMVar();
  auto using_ = MVar<Unit>::newEmptyMVar();
  IO<Unit> job = bracketAsync(
      io, pureIO(9), [released](int r) { return IO<Unit>([released, r] { released.put(r); return Unit{}; }); },
      [using_](int) {
        return IO<Unit>([using_] {
          using_.put(Unit{});
          waitForever()();
          return Unit{};
        });
      });
  ThreadId t = forkAsync(io, job)();
  // The body has begun by now, so the acquire is complete and a release is owed. The 9 travels
  // from acquire through release into `released`, which shows that the release got the acquired
  // value.
  using_.take();
  killThread(t);
  EXPECT_EQ(released.take(), 9);
}

// ---- Locked variables ------------------------------------------------------------------------------

TEST(ModifyMVar, StoresTheNewContentAndYieldsTheResult) {
  auto v = MVar<int>::newMVar(1);
  std::string r = modifyMVarAsync(io, v, [](const int& s) {
    // The pair holds the result first and the new content second: from 1 it yields "was 1" and
    // stores 11. The variant with the trailing underscore takes an update that returns just the
    // content, which doubles 11 to 22.
    return pureIO(std::pair<std::string, int>("was " + std::to_string(s), s + 10));
  })();
  EXPECT_EQ(r, "was 1");
  EXPECT_EQ(v.tryRead(), 11);
  modifyMVarAsync_(io, v, [](const int& s) { return pureIO(s * 2); })();
  EXPECT_EQ(v.tryRead(), 22);
}

TEST(ModifyMVar, AFailedUpdateRestoresTheContent) {
  auto v = MVar<std::string>::newMVar("kept");
  auto update = [](const std::string&) { return throwing<Boom, std::pair<int, std::string>>(Boom(1)); };
  EXPECT_THROW(modifyMVarAsync(io, v, update)(), Boom);
  // A value here also shows that the variable was filled again; had it stayed empty, `tryRead`
  // would give none and later takers would wait.
  EXPECT_EQ(v.tryRead(), "kept");
}

TEST(ModifyMVar, InPlaceUpdatesChangeTheContentAndFailuresPutItBack) {
  auto v = MVar<std::vector<int>>::newMVar({1});
  std::size_t r = modifyMVarInPlaceAsync(io, v, [](std::vector<int>& s) {
    // The reference leads to the content itself, with no copy, so the action may use it just while
    // the update is running.
    return IO<std::size_t>([&s] {
      s.push_back(2);
      return s.size();
    });
  })();
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(v.tryRead(), (std::vector<int>{1, 2}));
  // This update throws before it changes anything, so the check that follows covers putting the
  // content back, not undoing a half-made change.
  auto failing = [](std::vector<int>&) { return throwing<Boom, int>(Boom(1)); };
  EXPECT_THROW(modifyMVarInPlaceAsync(io, v, failing)(), Boom);
  EXPECT_EQ(v.tryRead(), (std::vector<int>{1, 2}));
}

TEST(ModifyMVar, WaitsForAValueAndSerialisesUpdates) {
  auto v = MVar<std::vector<int>>::newEmptyMVar();
  auto inFirst = MVar<Unit>::newEmptyMVar();
  auto letFirstGo = MVar<Unit>::newEmptyMVar();
  auto done = MVar<Unit>::newEmptyMVar();
  auto first = modifyMVarAsync_(io, v, [=](const std::vector<int>& s) {
    return IO<std::vector<int>>([=] {
      inFirst.put(Unit{});
      letFirstGo.take();
      // The captured content is const inside the lambda, so the new list is built in a copy.
      auto t = s;
      t.push_back(1);
      return t;
    });
  });
  auto second = modifyMVarAsync_(io, v, [](const std::vector<int>& s) {
    return IO<std::vector<int>>([s] {
      auto t = s;
      t.push_back(2);
      return t;
    });
  });
  forkAsync(io, IO<Unit>([=] { first(); done.put(Unit{}); return Unit{}; }))();
  v.put({});  // the first update was waiting for a value
  // From here the first update holds the content and the variable is empty, so the second update,
  // started next, has to wait. It then sees {1} and stores {1, 2}; working from the old content it
  // would lose the 1.
  inFirst.take();
  forkAsync(io, IO<Unit>([=] { second(); done.put(Unit{}); return Unit{}; }))();
  letFirstGo.put(Unit{});
  // Both threads fill the same `done`, so two takes are needed before both updates are known to
  // have stored their content.
  done.take();
  done.take();
  EXPECT_EQ(v.tryRead(), (std::vector<int>{1, 2}));
}

TEST(ModifyMVar, AStoppedWaitingTakeLeavesTheVariableAlone) {
  auto v = MVar<int>::newEmptyMVar();
  auto outcome = MVar<std::string>::newEmptyMVar();
  auto upd = modifyMVarAsync_(io, v, [](const int& s) { return pureIO(s + 1); });
  ThreadId t = forkAsync(io, IO<Unit>([=] {
                           try {
                             upd();
                             outcome.put("updated");
                           } catch (const ThreadKilled&) {
                             outcome.put("stopped");
                           }
                           return Unit{};
                         }))();
  // No signal is awaited: the stop may arrive before the thread waits or during the wait. The
  // variable stays empty throughout, so the update cannot complete in either case.
  killThread(t);
  EXPECT_EQ(outcome.take(), "stopped");
  EXPECT_FALSE(v.tryRead().has_value());
}

// ---- Threads -----------------------------------------------------------------------------------

TEST(Fork, StarterIsNotAffectedByTheThreadsFailure) {
  auto ran = MVar<Unit>::newEmptyMVar();
  ThreadId t = forkAsync(io, IO<Unit>([ran]() -> Unit {
                           // Filled before the throw, so the take below returns although the
                           // action fails.
                           ran.put(Unit{});
                           throw Other();
                         }))();
  EXPECT_TRUE(t != nullptr);
  ran.take();
}

// Threads that finished their work and wait for more take new work, and new threads start while
// none waits: work never waits behind other work, whatever mix of waiting and busy threads
// there is when it is started.
TEST(PooledThreads, EveryPieceOfWorkRunsAtOnceBesideTheOthers) {
  // Later rounds may find threads from earlier ones still waiting, so work is started with
  // differing numbers of idle threads.
  for (int round = 0; round < 3; ++round) {
    constexpr int kAtOnce = 12;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, ended = 0;
    for (int i = 0; i < kAtOnce; ++i)
      runOnPooledThread([&] {
        std::unique_lock<std::mutex> l(mu);
        ++started;
        cv.notify_all();
        // Each piece ends only once every piece has started: one queued behind another never
        // would.
        cv.wait(l, [&] { return started == kAtOnce; });
        ++ended;
        // Notified while the lock is held: the test cannot see the last count, leave its wait and
        // destroy `cv` until this piece has let go of `mu`.
        cv.notify_all();
      });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ended == kAtOnce; });
  }
}

// One piece after another, each started once the one before ended, so that a waiting thread is
// there to take it: none is lost between a thread that waits and the work handed to it.
TEST(PooledThreads, WorkHandedToAWaitingThreadRuns) {
  for (int i = 0; i < 50; ++i) {
    auto done = MVar<int>::newEmptyMVar();
    runOnPooledThread([done, i] { done.put(i); });
    // The take can return before the pooled thread has counted itself idle, so a given round may
    // hand its work to a waiting thread or start a new one. The value must arrive either way.
    EXPECT_EQ(done.take(), i);
  }
}

// A thread that lives on after its body gives up what the body held when the body ends, as a
// thread that ends would.
TEST(PooledThreads, AForkedBodysCapturesGoWhenItEnds) {
  for (int i = 0; i < 5; ++i) {
    auto released = MVar<Unit>::newEmptyMVar();
    struct Held {
      explicit Held(MVar<Unit> r) : released(std::move(r)) {}
      // Without copies there is one destructor call per round, and so one put into `released`.
      Held(const Held&) = delete;
      ~Held() { released.put(Unit{}); }
      MVar<Unit> released;
    };
    auto held = std::make_shared<Held>(released);
    forkThread(MaskingState::Unmasked, [held] {});
    // Drops the test's share. The destructor runs when the later of the two owners, the test or
    // the body, lets go. If the captures outlived the body, the take below would wait as long as
    // the pooled thread kept them.
    held.reset();
    released.take();
  }
}

TEST(ForkFinally, FinaliserSeesEveryOutcomeOnceAndMasked) {
  struct Case {
    const char* name;
    IO<int> action;
    bool stop;
    const char* want;
  };
  auto waiting = MVar<Unit>::newEmptyMVar();
  const Case cases[] = {
      {"returns", pureIO(3), false, "result 3"},
      {"raises", throwing(Boom(5)), false, "exception Boom 5"},
      {"stopped", IO<int>([waiting] { waiting.put(Unit{}); return waitForever()(); }), true,
       "exception thread killed"},
  };
  for (const Case& c : cases) {
    auto out = MVar<std::string>::newEmptyMVar();
    auto fin = [out](const Outcome<int>& o) {
      return IO<Unit>([out, o] {
        // Index 0 of an `Outcome` is the failure and index 1 the result.
        std::string s = o.index() == 0 ? "exception " + displayException(std::get<0>(o))
                                       : "result " + std::to_string(std::get<1>(o));
        // A wrong masking state is written into the text, so it fails the comparison on the test's
        // thread together with the name of the row.
        if (getMaskingState() != MaskingState::MaskedInterruptible) s += " (unmasked)";
        out.put(s);
        return Unit{};
      });
    };
    ThreadId t = forkFinallyAsync(io, c.action, fin)();
    if (c.stop) {
      waiting.take();
      killThread(t);
    }
    EXPECT_EQ(out.take(), c.want) << c.name;
  }
}

TEST(ForkFinally, ActionRunsInTheStartersStateAndSeesTheEnvironment) {
  using C = EnvContext<std::string, IOContext>;
  auto env = envMonadAsync<std::string>(io);
  auto out = MVar<std::string>::newEmptyMVar();
  C::Action<std::string> action = [](const std::string& e) {
    return IO<std::string>([e] { return e + (getMaskingState() == MaskingState::Unmasked ? " unmasked" : " masked"); });
  };
  auto fin = [out](const Outcome<std::string>& o) {
    return C::Action<Unit>([out, o](const std::string& e) {
      return IO<Unit>([out, o, e] {
        out.put(std::get<1>(o) + ", finaliser in " + e);
        return Unit{};
      });
    });
  };
  // The environment is given once and reaches both the action and the finaliser. The action
  // reports the starter's `Unmasked` state, though the finaliser runs masked.
  forkFinallyAsync(env, action, fin)("env")();
  EXPECT_EQ(out.take(), "env unmasked, finaliser in env");
}

// ---- Raising and mapping ------------------------------------------------------------------------

TEST(Throw, NothingIsRaisedUntilTheActionRuns) {
  // Built outside the `try`: if building it already raised, the exception would escape the handler
  // and fail the test.
  IO<Unit> a = throwAsync(io, Boom(8));
  try {
    a();
    FAIL();
  } catch (const Boom& b) {
    EXPECT_EQ(b.n, 8);
  }
}

TEST(MapException, ConvertsItsKindOnly) {
  auto toMapped = [](const Boom& b) { return Mapped(b.what()); };
  EXPECT_EQ(mapExceptionAsync<Boom>(io, toMapped, pureIO(1))(), 1);
  try {
    mapExceptionAsync<Boom>(io, toMapped, throwing(Boom(2)))();
    FAIL();
  } catch (const Mapped& m) {
    EXPECT_EQ(m.from, "Boom 2");
  }
  EXPECT_THROW(mapExceptionAsync<Boom>(io, toMapped, throwing(Other()))(), Other);
}

TEST(MapException, SomeExceptionConvertsEverythingIncludingStops) {
  auto toMapped = [](const SomeException& e) { return Mapped(displayException(e)); };
  EXPECT_THROW(mapExceptionAsync<SomeException>(io, toMapped, throwing(Other()))(), Mapped);
  auto out = MVar<std::string>::newEmptyMVar();
  auto started = MVar<Unit>::newEmptyMVar();
  IO<int> job = mapExceptionAsync<SomeException>(io, toMapped, IO<int>([started] {
                                                   started.put(Unit{});
                                                   return waitForever()();
                                                 }));
  // The stop first becomes a `Mapped` inside `job`, so the thread catches that type and not
  // `ThreadKilled`; the original text is still found in `from`.
  ThreadId t = forkAsync(io, IO<Unit>([=] {
                           try {
                             job();
                           } catch (const Mapped& m) {
                             out.put(m.from);
                           }
                           return Unit{};
                         }))();
  started.take();
  killThread(t);
  EXPECT_EQ(out.take(), "thread killed");
}

TEST(LiftCallback, CallbackRunsContextActionsWithTheEnvironment) {
  using C = EnvContext<int, IOContext>;
  auto env = envMonadAsync<int>(io);
  auto f = [](std::function<IO<int>(int)> cb) {
    return IO<int>([cb] { return cb(1)() + cb(2)(); });
  };
  auto g = [](int x) { return C::Action<int>([x](const int& e) { return pureIO(x * e); }); };
  // The callback runs as a plain IO action for 1 and for 2, each time with the environment 10: 1 *
  // 10 + 2 * 10 = 30.
  EXPECT_EQ(liftCallback(env, f, g)(10)(), 30);
}

TEST(Shown, ExceptionsDisplayTheirShownText) {
  EXPECT_STREQ(Boom(1).what(), "Boom 1");
  EXPECT_EQ(displayException(SomeException(std::make_exception_ptr(std::runtime_error("plain")))), "plain");
  // An `int` has no `what()` to show, so a fixed text stands in for it, while the standard
  // exception above shows its own message.
  EXPECT_EQ(displayException(SomeException(std::make_exception_ptr(42))), "unknown exception");
}

}  // namespace
}  // namespace zarn::jobs
