// The daemon's build context: the services of one client connection, as the realization reaches
// them.
//
// A `BuildConfig` is one connection's record of services, built once per connection by the
// daemon. The build layer `BuildT<M>` carries that record over a base context M: an action of
// the layer is a function from the record to an action of M (an `EnvContext`, Async.hpp). The
// realization is written against `MonadBuild<Ctx>` alone, a record of seven operations that
// `monadBuildT` implements for the build layer (each reads one field of the record and calls it)
// and `liftMonadBuild` passes through an outer environment layer (the job table's, JobTable.hpp,
// or any other reader layer) unchanged.
//
// Nothing here caches, locks, checks or retries: the shared plan cache, the connection's lock and
// the log files belong to the fields' implementations. A failure of a field's action is the
// failure of the operation, unchanged, through every layer. The fields may be called from
// several threads at once (every job of the realization runs its actions with the record of the
// computation that started it), so their implementations must be safe for that.
//
// The daemon's stack is `DaemonCtx`: the job layer keyed by `BuildKey` with `Progress` values,
// over `BuildCtx` (the build layer over plain I/O). A computation of that stack is run by giving
// it first the shared job table and then the connection's record (`runDaemonBuild`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/Posix.hpp"
#include "jobs/Async.hpp"
#include "jobs/JobTable.hpp"
#include "jobs/Process.hpp"
#include "src/Data/VORL/Packet.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"
#include "src/Realize/Server.hpp"

namespace zarn::realize {

using jobs::Unit;
using PackageId = vorl::PackageID<vorl::SystemName>;

// The jail wrapper program and its own extra arguments, in command-line order.
using JailCommand = std::pair<std::string, std::vector<std::string>>;

// An open file shared by whoever opened it and whoever it is handed to (a build log handed to
// the jail process as its output, `jobs::Stdio::file`); closing it again is harmless.
using jobs::FileHandle;

// Where a received source tree goes while it is decoded: the daemon passes a tree writer aimed at
// the package's unpack directory.
using SourceConsumer = std::shared_ptr<vorl::SourceTreeSink>;

// What a source request yields, fields in this order: the amount of work of the transfer, a
// reader of how much of it is done (may be run any number of times), and the action that
// completes the transfer (receives the tree, passes it through the consumer and fails when its
// digest differs from the one asked for). The daemon's has no progress information: the total is
// 0 and the reader always yields 0.
struct SourceFetch {
  std::int64_t total = 0;
  jobs::IO<std::int64_t> done;
  jobs::IO<Unit> completion;
};

// One connection's services over a base context M. ORDER: the fields are in this order (which is
// not the operation order of `MonadBuild`). The record is immutable; every action of the
// connection's realization, on any thread, sees the same record.
template <class M>
struct BuildConfig {
  template <class T>
  using Action = typename M::template Action<T>;
  // The body of a build log: given the open log, an action of M.
  using LogBody = std::function<Action<Unit>(const FileHandle&)>;

  // The `--jail` program and the `--jail-arg` values.
  JailCommand bcJailCommand;
  // The plan with this digest: from the shared cache, else asked of the connection's client.
  std::function<Action<vorl::Plan>(const vorl::PlanID&)> bcFetchPlan;
  // Records the plan under its digest (one atomic update, replacing an earlier entry).
  std::function<Action<Unit>(const std::pair<vorl::PlanID, vorl::Plan>&)> bcRememberPlan;
  // Starts obtaining the tree with this digest into the consumer.
  std::function<Action<SourceFetch>(const vorl::SourceID&, SourceConsumer)> bcFetchSource;
  // The directory for temporary build directories and jail description files (`--tmp-dir`).
  Action<std::string> bcTempDir;
  // The current size in bytes of the package's build log; fails when it cannot be examined.
  std::function<Action<std::int64_t>(const PackageId&)> bcLogSize;
  // Runs the body with the package's build log open for writing (created empty, its directory
  // made when missing) and closes the log when the body ends, normally or by failure. The body's
  // result of any type travels through `withBuildLog` below, so this field is untyped.
  std::function<Action<Unit>(const PackageId&, LogBody)> bcWithBuildLog;
};

// The build layer over M.
template <class M>
using BuildT = jobs::EnvContext<BuildConfig<M>, M>;

// The build context's seven operations in a context Ctx, in slot order, after the superclass
// (the context's sequencing).
template <class Ctx>
struct MonadBuild {
  template <class T>
  using Action = typename Ctx::template Action<T>;
  using LogBody = std::function<Action<Unit>(const FileHandle&)>;

  typename Ctx::MonadIO monad;
  std::function<Action<vorl::Plan>(const vorl::PlanID&)> fetchPlan;
  std::function<Action<Unit>(const std::pair<vorl::PlanID, vorl::Plan>&)> rememberPlan;
  std::function<Action<SourceFetch>(const vorl::SourceID&, SourceConsumer)> fetchSource;
  // Runs the field's action again at every run; nothing is stored.
  Action<std::string> getTempDir;
  // Yields the jail command; no effect.
  Action<JailCommand> getJailCommand;
  std::function<Action<std::int64_t>(const PackageId&)> getLogSize;
  // The untyped form of `withBuildLog` (below), which callers use.
  std::function<Action<Unit>(const PackageId&, LogBody)> withBuildLogUnit;
};

// Runs body(handle) with the package's build log open and yields the body's result, of any type.
template <class Ctx, class Body>
auto withBuildLog(const MonadBuild<Ctx>& mb, const PackageId& id, Body body) {
  using T = typename Ctx::template ValueOf<std::invoke_result_t<Body&, const FileHandle&>>;
  using Slot = std::shared_ptr<std::optional<T>>;
  auto io = mb.monad;
  auto unitLog = mb.withBuildLogUnit;
  // A fresh slot for every run, so that runs on several threads never share one.
  auto fresh = io.liftIO(jobs::IO<Slot>([] { return std::make_shared<std::optional<T>>(); }));
  return io.bind(fresh, [io, unitLog, id, body](Slot slot) {
    typename MonadBuild<Ctx>::LogBody erased = [io, body, slot](const FileHandle& h) {
      return io.bind(body(h), [io, slot](T v) {
        slot->emplace(std::move(v));
        return io.pure(Unit{});
      });
    };
    return io.bind(unitLog(id, erased), [io, slot](Unit) {
      return io.liftIO(jobs::IO<T>([slot]() -> T { return std::move(**slot); }));
    });
  });
}

// The operations in the build layer over M: each reads one field of the record of the call.
template <class M>
MonadBuild<BuildT<M>> monadBuildT(const jobs::MonadAsync<M>& base) {
  using Ctx = BuildT<M>;
  using Cfg = BuildConfig<M>;
  using MB = MonadBuild<Ctx>;
  auto in = base.monadIO;
  MB mb;
  mb.monad = typename Ctx::MonadIO{in};
  mb.fetchPlan = [](const vorl::PlanID& id) {
    return typename MB::template Action<vorl::Plan>([id](const Cfg& c) { return c.bcFetchPlan(id); });
  };
  mb.rememberPlan = [](const std::pair<vorl::PlanID, vorl::Plan>& p) {
    return typename MB::template Action<Unit>([p](const Cfg& c) { return c.bcRememberPlan(p); });
  };
  mb.fetchSource = [](const vorl::SourceID& id, SourceConsumer consumer) {
    return typename MB::template Action<SourceFetch>(
        [id, consumer](const Cfg& c) { return c.bcFetchSource(id, consumer); });
  };
  mb.getTempDir = [](const Cfg& c) { return c.bcTempDir; };
  mb.getJailCommand = [in](const Cfg& c) { return in.pure(c.bcJailCommand); };
  mb.getLogSize = [](const PackageId& id) {
    return typename MB::template Action<std::int64_t>([id](const Cfg& c) { return c.bcLogSize(id); });
  };
  mb.withBuildLogUnit = [](const PackageId& id, typename MB::LogBody body) {
    return typename MB::template Action<Unit>([id, body](const Cfg& c) {
      // The caller's body runs for the handle with the same record.
      typename Cfg::LogBody inner = [body, c](const FileHandle& h) { return body(h)(c); };
      return c.bcWithBuildLog(id, inner);
    });
  };
  return mb;
}

// The operations passed through an outer environment layer (the job layer, or a plain reader
// layer): the environment is not used, except that a build log's body runs with the same outer
// environment as its caller; `getTempDir` and `getJailCommand` are the inner actions themselves.
template <class Env, class Inner>
MonadBuild<jobs::EnvContext<Env, Inner>> liftMonadBuild(const MonadBuild<Inner>& inner) {
  using Ctx = jobs::EnvContext<Env, Inner>;
  using MB = MonadBuild<Ctx>;
  MB mb;
  mb.monad = typename Ctx::MonadIO{inner.monad};
  mb.fetchPlan = [f = inner.fetchPlan](const vorl::PlanID& id) {
    return typename MB::template Action<vorl::Plan>([f, id](const Env&) { return f(id); });
  };
  mb.rememberPlan = [f = inner.rememberPlan](const std::pair<vorl::PlanID, vorl::Plan>& p) {
    return typename MB::template Action<Unit>([f, p](const Env&) { return f(p); });
  };
  mb.fetchSource = [f = inner.fetchSource](const vorl::SourceID& id, SourceConsumer consumer) {
    return typename MB::template Action<SourceFetch>([f, id, consumer](const Env&) { return f(id, consumer); });
  };
  mb.getTempDir = [a = inner.getTempDir](const Env&) { return a; };
  mb.getJailCommand = [a = inner.getJailCommand](const Env&) { return a; };
  mb.getLogSize = [f = inner.getLogSize](const PackageId& id) {
    return typename MB::template Action<std::int64_t>([f, id](const Env&) { return f(id); });
  };
  mb.withBuildLogUnit = [f = inner.withBuildLogUnit](const PackageId& id, typename MB::LogBody body) {
    return typename MB::template Action<Unit>([f, id, body](const Env& e) {
      typename MonadBuild<Inner>::LogBody in = [body, e](const FileHandle& h) { return body(h)(e); };
      return f(id, in);
    });
  };
  return mb;
}

// Runs a computation of the build layer with the connection's record.
template <class M, class A>
auto runBuildT(const BuildConfig<M>& config, const A& action) {
  return action(config);
}

// ---- The daemon's stack ------------------------------------------------------------------------

// The build layer over plain I/O, and its record.
using BuildCtx = BuildT<jobs::IOContext>;
using DaemonBuildConfig = BuildConfig<jobs::IOContext>;

// The job layer keyed by build keys, with progress messages and job results of type R, over it.
template <class R>
using DaemonJobs = jobs::MonadJobs<BuildKey, vorl::Progress, R, BuildCtx>;
template <class R>
using DaemonCtx = jobs::JobsCtx<BuildKey, vorl::Progress, R, BuildCtx>;
template <class R>
using DaemonJobTable = jobs::JobTableRef<BuildKey, vorl::Progress, R, BuildCtx>;

// The four implementations the daemon builds once: MonadAsync of the build layer, MonadJobs of
// the job layer over it, and MonadBuild of each layer.
template <class R>
struct DaemonStack {
  jobs::MonadAsync<BuildCtx> buildAsync;
  DaemonJobs<R> jobs;
  MonadBuild<BuildCtx> buildOps;
  MonadBuild<DaemonCtx<R>> ops;
};

template <class R>
DaemonStack<R> makeDaemonStack() {
  auto buildAsync = jobs::envMonadAsync<DaemonBuildConfig>(jobs::ioMonadAsync);
  auto buildOps = monadBuildT<jobs::IOContext>(jobs::ioMonadAsync);
  return DaemonStack<R>{buildAsync, DaemonJobs<R>(buildAsync), buildOps,
                        liftMonadBuild<DaemonJobTable<R>>(buildOps)};
}

// Runs a realization's action: first the shared job table, then the connection's record.
template <class R, class A>
auto runDaemonBuild(const DaemonJobTable<R>& table, const DaemonBuildConfig& config, const A& action) {
  return action(table)(config)();
}

}  // namespace zarn::realize
