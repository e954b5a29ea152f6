// Jobs: an action running on a thread of its own while other threads poll its progress, wait
// for its outcome and, while it runs, stop it by sending it a failure.
//
// A job's outcome cell is filled exactly once, by the job's own thread, with stop requests held
// off; readers leave it in place. The progress action is pulled by every poll of a running job
// and is dropped as soon as the job has ended, so that a finished job keeps nothing alive that
// the progress action referred to (a client connection, for instance).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "jobs/Async.hpp"

namespace zarn::jobs {

// The job has ended: the failure that ended it or its result, shared by every poller.
template <class R>
struct JobDone {
  std::shared_ptr<const Outcome<R>> outcome;
};

// The job still runs: a stop function (failure -> action of the context) and the progress now.
template <class P, class Ctx>
struct JobRunning {
  std::function<typename Ctx::template Action<Unit>(SomeException)> stop;
  P progress;
};

// ORDER: Done, Running.
template <class P, class Ctx, class R>
using Status = std::variant<JobDone<R>, JobRunning<P, Ctx>>;

// The handle of a job; copies share the one job behind them.
template <class P, class Ctx, class R>
struct Job {
  typename Ctx::template Action<Status<P, Ctx, R>> jobStatus;  // never waits
  typename Ctx::template Action<R> jobWait;  // waits for the end; yields the result or rethrows
  // Waits at most the given time for the end (not for a stop request); true once the job has
  // ended. Empty for a handle made without one.
  std::function<bool(std::chrono::microseconds)> jobEndsWithin;
};

namespace detail {

// The state one job shares between its thread and its handles.
template <class P, class Ctx, class R>
struct JobCell {
  std::mutex mu;
  std::condition_variable_any cv;
  std::shared_ptr<const Outcome<R>> outcome;
  std::optional<typename Ctx::template Action<P>> progress;  // dropped when the job ends
  ThreadId thread;

  // The completion step: drops the progress action first (outside the lock), then publishes
  // the outcome, so that whoever sees the outcome sees a job that holds no progress action.
  void fill(Outcome<R> o) {
    std::optional<typename Ctx::template Action<P>> old;
    {
      std::lock_guard<std::mutex> l(mu);
      old = std::move(progress);
      progress.reset();
    }
    old.reset();
    {
      std::lock_guard<std::mutex> l(mu);
      outcome = std::make_shared<const Outcome<R>>(std::move(o));
    }
    cv.notify_all();
  }

  bool endsWithin(std::chrono::microseconds d) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, d, [this] { return outcome != nullptr; });
  }

  // For a poll: the outcome, or else the progress action to run. In the moment between the
  // two steps of `fill` the outcome is waited for; it follows at once.
  std::pair<std::shared_ptr<const Outcome<R>>, std::optional<typename Ctx::template Action<P>>> look() {
    std::unique_lock<std::mutex> l(mu);
    if (!outcome && !progress) waitCondition(cv, l, [this] { return outcome != nullptr; });
    if (outcome) return {outcome, std::nullopt};
    return {nullptr, progress};
  }
};

}  // namespace detail

// Starts `action` as a job on a new thread (created with stop requests held off, the action run
// in the caller's masking state and environment); yields its handle as soon as the thread exists.
// The way the action ends becomes the job's outcome; nothing of it reaches the caller.
template <class P, class Ctx, class R>
auto startJob(const MonadAsync<Ctx>& m, typename Ctx::template Action<P> progress,
              typename Ctx::template Action<R> action) {
  using J = Job<P, Ctx, R>;
  using S = Status<P, Ctx, R>;
  using Cell = detail::JobCell<P, Ctx, R>;
  using Stop = std::function<typename Ctx::template Action<Unit>(SomeException)>;
  return m.withIORunner([m, progress, action](auto run) {
    return IO<J>([m, progress, action, run]() -> J {
      auto cell = std::make_shared<Cell>();
      cell->progress.emplace(progress);
      auto fin = [m, cell](const Outcome<R>& o) {
        return m.monadIO.liftIO(IO<Unit>([cell, o] {
          cell->fill(o);
          return Unit{};
        }));
      };
      // The thread's identity is published under the cell's lock before any stop can use it.
      std::unique_lock<std::mutex> l(cell->mu);
      cell->thread = run(forkFinallyAsync(m, action, fin))();
      l.unlock();
      std::weak_ptr<Cell> weak = cell;
      Stop stop = [m, weak](SomeException e) {
        return m.monadIO.liftIO(IO<Unit>([weak, e] {
          auto c = weak.lock();
          if (!c) return Unit{};
          ThreadId t;
          {
            std::lock_guard<std::mutex> g(c->mu);
            if (c->outcome) return Unit{};
            t = c->thread;
          }
          throwTo(t, e);
          return Unit{};
        }));
      };
      typename Ctx::template Action<S> status = m.monadIO.bind(
          m.monadIO.liftIO(
              IO<std::pair<std::shared_ptr<const Outcome<R>>, std::optional<typename Ctx::template Action<P>>>>(
                  [cell] { return cell->look(); })),
          [m, stop](auto looked) -> typename Ctx::template Action<S> {
            if (looked.first) return m.monadIO.pure(S(JobDone<R>{looked.first}));
            // The progress is handed on without a copy: it may be a large tree (a deep chain of
            // dependencies nests one level per package), and `pure` would copy it at every layer
            // of the context. The action made here is run once, by the bind that made it.
            return m.monadIO.bind(*looked.second, [m, stop](P p) -> typename Ctx::template Action<S> {
              auto held = std::make_shared<S>(JobRunning<P, Ctx>{stop, std::move(p)});
              return m.monadIO.liftIO(IO<S>([held] { return std::move(*held); }));
            });
          });
      typename Ctx::template Action<R> wait = m.monadIO.liftIO(IO<R>([cell]() -> R {
        std::shared_ptr<const Outcome<R>> o;
        {
          std::unique_lock<std::mutex> g(cell->mu);
          waitCondition(cell->cv, g, [&] { return cell->outcome != nullptr; });
          o = cell->outcome;
        }
        if (o->index() == 0) std::get<0>(*o).rethrow();
        return std::get<1>(*o);
      }));
      std::function<bool(std::chrono::microseconds)> endsWithin = [cell](std::chrono::microseconds d) {
        return cell->endsWithin(d);
      };
      return J{std::move(status), std::move(wait), std::move(endsWithin)};
    });
  });
}

// Polls the job; a running job gets `failure` through its stop function, an ended one nothing.
template <class P, class Ctx, class R>
auto stopJob(const MonadAsync<Ctx>& m, const Job<P, Ctx, R>& job, SomeException failure) {
  using S = Status<P, Ctx, R>;
  return m.monadIO.bind(job.jobStatus, [m, failure](const S& s) -> typename Ctx::template Action<Unit> {
    if (s.index() == 0) return m.monadIO.pure(Unit{});
    return std::get<1>(s).stop(failure);
  });
}

// Carries a job over into another context N: `lift` turns any action of the job's context into
// an action of N with the same result (a generic callable); `nio` is N's sequencing. A finished
// job's outcome passes through as it is; a running one's stop function runs the old stop
// function's action through `lift`. Building the new record runs nothing.
template <class N, class P, class M, class R, class Lift>
Job<P, N, R> makeJob(const typename N::MonadIO& nio, Lift lift, const Job<P, M, R>& job) {
  using SM = Status<P, M, R>;
  using SN = Status<P, N, R>;
  auto status = nio.bind(lift(job.jobStatus), [nio, lift](const SM& s) -> typename N::template Action<SN> {
    if (const auto* d = std::get_if<0>(&s)) return nio.pure(SN(JobDone<R>{d->outcome}));
    const auto& r = std::get<1>(s);
    auto oldStop = r.stop;
    std::function<typename N::template Action<Unit>(SomeException)> stop = [lift, oldStop](SomeException e) {
      return lift(oldStop(std::move(e)));
    };
    return nio.pure(SN(JobRunning<P, N>{std::move(stop), r.progress}));
  });
  return Job<P, N, R>{std::move(status), lift(job.jobWait), job.jobEndsWithin};
}

}  // namespace zarn::jobs
