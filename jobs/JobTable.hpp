// The keyed job table: many users share one job per key.
//
// `acquireJob` starts the job of an absent key or joins the one there; `releaseJob` gives a
// share back, and the last release of a job tears it down on a thread of its own: the job is
// stopped with `StopJob` if it still runs, the teardown waits for it to end and then removes
// the key. A job whose action returned normally keeps one share of its own, so its entry and
// result stay for the table's life. A request that meets a teardown waits for it to finish and
// then starts afresh. Every change of the table is one short transition under its lock; no
// transition waits for a job.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "jobs/Job.hpp"

namespace zarn::jobs {

// The failure that stops a job, and the outcome of every teardown.
class StopJob : public Exception {
public:
  void showsPrec(std::string& out, int prec) const override;
};

template <class K, class P, class R, class Inner>
struct JobTableRef;

// The job layer: an environment holding the table reference over an inner context.
template <class K, class P, class R, class Inner>
using JobsCtx = EnvContext<JobTableRef<K, P, R, Inner>, Inner>;

template <class K, class P, class R, class Inner>
struct JobState {
  std::int64_t users = 0;  // 0: under teardown, and `job` is the teardown job
  Job<P, JobsCtx<K, P, R, Inner>, R> job;
};

template <class K, class P, class R, class Inner>
using JobServerState = std::map<K, JobState<K, P, R, Inner>>;

template <class K, class P, class R, class Inner>
struct JobTableRef {
  MVar<JobServerState<K, P, R, Inner>> cell;
};

// A new, empty table.
template <class K, class P, class R, class Inner>
JobTableRef<K, P, R, Inner> newJobTable() {
  return JobTableRef<K, P, R, Inner>{MVar<JobServerState<K, P, R, Inner>>::newMVar({})};
}

// The job layer's capabilities: its MonadAsync and `askJobServer`.
template <class K, class P, class R, class Inner>
struct MonadJobs {
  using Ctx = JobsCtx<K, P, R, Inner>;
  using State = JobServerState<K, P, R, Inner>;
  MonadAsync<Ctx> async;

  explicit MonadJobs(const MonadAsync<Inner>& inner)
      : async(envMonadAsync<JobTableRef<K, P, R, Inner>>(inner)) {}

  // Runs one transition (state -> action yielding (result, new state)) under the table's lock;
  // a failing transition leaves the table as it was.
  template <class T>
  auto askJobServer(T transition) const {
    using Pair = typename Ctx::template ValueOf<std::invoke_result_t<T&, const State&>>;
    using B = typename Pair::first_type;
    auto a = async;
    return typename Ctx::template Action<B>([a, transition](const JobTableRef<K, P, R, Inner>& ref) {
      return modifyMVarAsync(a, ref.cell, transition)(ref);
    });
  }

  // The same with a transition (state& -> action yielding the result) that changes the table in
  // place, doing whatever may fail before it changes anything, so that no transition copies the
  // table. Every transition of acquireJob and releaseJob is of this kind.
  template <class T>
  auto askJobServerInPlace(T transition) const {
    using B = typename Ctx::template ValueOf<std::invoke_result_t<T&, State&>>;
    auto a = async;
    return typename Ctx::template Action<B>([a, transition](const JobTableRef<K, P, R, Inner>& ref) {
      return modifyMVarInPlaceAsync(a, ref.cell, transition)(ref);
    });
  }
};

namespace detail {
template <class K, class P, class R, class Inner>
using TableJob = Job<P, JobsCtx<K, P, R, Inner>, R>;

// Waits for a job and swallows its outcome; yields whether it ended with `StopJob`.
template <class Ctx, class J>
auto waitQuietly(const MonadAsync<Ctx>& m, const J& job) {
  auto ended = m.monadIO.bind(job.jobWait, [m](const auto&) { return m.monadIO.pure(std::optional<SomeException>()); });
  return catchAsync<SomeException>(m, ended, [m](const SomeException& e) {
    return m.monadIO.pure(std::optional<SomeException>(e));
  });
}
}  // namespace detail

// The job of `key`: joins the entry there, or starts `action` as a new job whose polls run
// `progress`. A key under teardown is waited for and then started afresh; a teardown that
// ended with a failure other than `StopJob` makes this call fail with that failure.
template <class K, class P, class R, class Inner>
auto acquireJob(const MonadJobs<K, P, R, Inner>& mj, K key,
                typename JobsCtx<K, P, R, Inner>::template Action<P> progress,
                typename JobsCtx<K, P, R, Inner>::template Action<R> action) {
  using Ctx = JobsCtx<K, P, R, Inner>;
  using J = detail::TableJob<K, P, R, Inner>;
  using State = JobServerState<K, P, R, Inner>;
  const MonadAsync<Ctx>& m = mj.async;
  // The wrapped action: on a normal end the job takes a share of its own.
  typename Ctx::template Action<R> wrapped = m.monadIO.bind(action, [mj, key](R r) {
    auto io = mj.async.monadIO;
    auto add = mj.askJobServerInPlace([io, key](State& s) {
      auto it = s.find(key);
      if (it != s.end() && it->second.users > 0) ++it->second.users;
      return io.pure(Unit{});
    });
    return io.bind(add, [io, r](Unit) { return io.pure(r); });
  });
  // One attempt: either the job, or the teardown job to wait for before trying again.
  using Attempt = std::pair<std::optional<J>, std::optional<J>>;
  auto attempt = mj.askJobServerInPlace([m, key, progress, wrapped](State& s) {
    auto io = m.monadIO;
    using Step = typename Ctx::template Action<Attempt>;
    auto it = s.find(key);
    if (it != s.end() && it->second.users == 0) return Step(io.pure(Attempt(std::nullopt, it->second.job)));
    if (it != s.end()) {
      ++it->second.users;
      return Step(io.pure(Attempt(it->second.job, std::nullopt)));
    }
    // The job is entered only once its thread exists; a start that fails changes nothing.
    State* table = &s;
    return Step(io.bind(startJob<P, Ctx, R>(m, progress, wrapped), [io, key, table](J j) {
      table->emplace(key, JobState<K, P, R, Inner>{1, j});
      return io.pure(Attempt(j, std::nullopt));
    }));
  });
  return m.withIORunner([m, attempt](auto run) {
    return IO<J>([m, attempt, run]() -> J {
      for (;;) {
        Attempt a = run(attempt)();
        if (a.first) return *a.first;
        std::optional<SomeException> end = run(detail::waitQuietly(m, *a.second))();
        if (end && !fromException<StopJob>(*end)) end->rethrow();
      }
    });
  });
}

// Gives one share of `key` back. The last share starts the teardown, whose polls report
// `teardownProgress`; a key that is absent or already under teardown is left as it is.
template <class K, class P, class R, class Inner>
auto releaseJob(const MonadJobs<K, P, R, Inner>& mj, K key, P teardownProgress) {
  using Ctx = JobsCtx<K, P, R, Inner>;
  using J = detail::TableJob<K, P, R, Inner>;
  using State = JobServerState<K, P, R, Inner>;
  const MonadAsync<Ctx>& m = mj.async;
  return mj.askJobServerInPlace([mj, m, key, teardownProgress](State& s) {
    auto io = m.monadIO;
    using Step = typename Ctx::template Action<Unit>;
    auto it = s.find(key);
    if (it == s.end() || it->second.users == 0) return Step(io.pure(Unit{}));
    if (it->second.users > 1) {
      --it->second.users;
      return Step(io.pure(Unit{}));
    }
    J old = it->second.job;
    // Stop the old job, wait for it to end, free the key, end with StopJob.
    typename Ctx::template Action<Unit> stopped = stopJob(m, old, SomeException(std::make_exception_ptr(StopJob())));
    auto waited = io.bind(stopped, [m, old](Unit) {
      return m.monadIO.bind(detail::waitQuietly(m, old), [m](const auto&) { return m.monadIO.pure(Unit{}); });
    });
    auto removed = io.bind(waited, [mj, key](Unit) {
      auto io2 = mj.async.monadIO;
      return mj.askJobServerInPlace([io2, key](State& cur) {
        auto f = cur.find(key);
        if (f != cur.end() && f->second.users == 0) cur.erase(f);
        return io2.pure(Unit{});
      });
    });
    typename Ctx::template Action<R> teardown = io.bind(removed, [m](Unit) {
      return throwAsync<R>(m, StopJob());
    });
    typename Ctx::template Action<P> tp = io.pure(teardownProgress);
    State* table = &s;
    return Step(io.bind(startJob<P, Ctx, R>(m, tp, teardown), [io, key, table](J t) {
      (*table)[key] = JobState<K, P, R, Inner>{0, t};
      return io.pure(Unit{});
    }));
  });
}

// Acquires the job of `key`, runs use(job) and releases the key on every exit (with
// `teardownProgress` for a teardown), through bracketAsync.
template <class K, class P, class R, class Inner, class Use>
auto withJob(const MonadJobs<K, P, R, Inner>& mj, K key, P teardownProgress,
             typename JobsCtx<K, P, R, Inner>::template Action<P> progress,
             typename JobsCtx<K, P, R, Inner>::template Action<R> action, Use use) {
  using J = detail::TableJob<K, P, R, Inner>;
  auto release = [mj, key, teardownProgress](const J&) { return releaseJob(mj, key, teardownProgress); };
  return bracketAsync(mj.async, acquireJob(mj, key, progress, action), release, use);
}

// Runs a computation of the job layer with a new, empty table: the inner action it stands for.
template <class K, class P, class R, class Inner, class A>
auto runJobsT(const A& computation) {
  return computation(newJobTable<K, P, R, Inner>());
}

// The table with every job carried over into the context N (makeJob, with N's sequencing and
// the conversion `lift`), keys and user counts unchanged.
template <class N, class K, class P, class R, class Inner, class Lift>
std::map<K, std::pair<std::int64_t, Job<P, N, R>>> mapJobServerState(const typename N::MonadIO& nio, Lift lift,
                                                                      const JobServerState<K, P, R, Inner>& s) {
  std::map<K, std::pair<std::int64_t, Job<P, N, R>>> out;
  for (const auto& [k, st] : s) out.emplace(k, std::make_pair(st.users, makeJob<N>(nio, lift, st.job)));
  return out;
}

}  // namespace zarn::jobs
