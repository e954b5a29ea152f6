// Realizing a requested package on the daemon: fetch its plan, start or join the package's job
// in the daemon-wide job table, and let the caller follow that job.
//
// A job finds its package installed under the package root, or builds it: every package the
// build needs is realized first as a shared job of its own, then the package's own work runs:
// a command build runs its builder through the jail program and installs the components it
// produced, a source build unpacks a source tree received from the client, an indirect build
// links to a component of a plan that an installed component holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/JobTable.hpp"
#include "src/Data/VORL/Packet.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Realize/Server.hpp"
#include "src/Realize/ServerBuild.hpp"

namespace zarn::realize {

using Package = vorl::PackageID<vorl::SystemName>;

// The daemon-wide job table of builds (keyed by BuildKey, reporting Progress, yielding nothing)
// over the build layer of a connection, and its jobs.
using RealizeCtx = DaemonCtx<Unit>;
using RealizeJobTable = DaemonJobTable<Unit>;
using RealizeJob = jobs::Job<vorl::Progress, RealizeCtx, Unit>;
using RealizeStatus = jobs::Status<vorl::Progress, RealizeCtx, Unit>;

RealizeJobTable newRealizeJobTable();

// One request's way to the daemon: its connection's services and the shared job table. A job
// runs with the Realizer of the request that started it.
struct Realizer {
  DaemonBuildConfig config;
  RealizeJobTable table;
};

// Realizes `package` and calls `useJob` with the job that produces it; yields when `useJob`
// has returned, after giving the job up (its last user leaving stops it).
//
// In order: the plan is fetched; every name of the plan that becomes a path component is
// checked (InvalidPathComponent); the parent directory of the installed path is created; a
// command plan that lacks the component fails with MissingComponent. These failures reach the
// caller before any job exists. Then the job of the package's key is started or joined: a
// command plan's components share one job per system. A failure of the build itself is the
// job's outcome, seen through `useJob`'s status queries or waits, never raised here; a failure
// of `useJob` is raised after the job has been given up.
//
// The job reports "initializing", then BuildingDeps while its dependencies build, "idle", and
// "running" (command) or "unpacking" (source) while its own work runs; an indirect build keeps
// "initializing". A dependency cycle, also one through stored plans or one that two requests
// enter from its two ends, fails the jobs with DependencyCycle instead of leaving them waiting
// for each other. Runs on the caller's thread; thread-safe.
void realizePackage(const Realizer& r, const Package& package,
                    const std::function<void(const RealizeJob&)>& useJob);

// The job of `key` in r's table, over the daemon's layers: started with `work`, its progress
// computed by `progress`, when the table holds none of the key; shared otherwise. Each acquire
// is given back with releaseRealizeJob; the last one tears the job down, its progress then
// `teardown`.
RealizeJob acquireRealizeJob(const Realizer& r, const BuildKey& key, RealizeCtx::Action<vorl::Progress> progress,
                             RealizeCtx::Action<Unit> work);
void releaseRealizeJob(const Realizer& r, const BuildKey& key, const vorl::Progress& teardown);

// The job's status now (never waits; a running job's progress is computed by this call).
RealizeStatus realizeJobStatus(const Realizer& r, const RealizeJob& job);
// Waits for the job's end; raises the failure that ended it.
void awaitRealizeJob(const Realizer& r, const RealizeJob& job);

// A name from a plan or a request that would stand for a path component but is empty, "." or
// "..", or holds "/", NUL or a control character.
class InvalidPathComponent : public jobs::Exception {
public:
  explicit InvalidPathComponent(std::string name) : name(std::move(name)) {}
  std::string name;
  void showsPrec(std::string& out, int prec) const override;
};

// A plan's extra path that is the package root, lies in it or holds it: the jail shows of the
// package root only the build's dependencies.
class ExtraPathInPackageRoot : public jobs::Exception {
public:
  explicit ExtraPathInPackageRoot(std::string path) : path(std::move(path)) {}
  std::string path;
  void showsPrec(std::string& out, int prec) const override;
};

// The package's build needs, through its dependencies or stored plans, the package itself.
// `chain` is the way from the outer package to the repeated one.
class DependencyCycle : public jobs::Exception {
public:
  explicit DependencyCycle(std::vector<Package> chain) : chain(std::move(chain)) {}
  std::vector<Package> chain;
  void showsPrec(std::string& out, int prec) const override;
};

// True when `name` may stand for one path component (see InvalidPathComponent).
bool isSafePathComponent(std::string_view name);
// Raises InvalidPathComponent unless isSafePathComponent(name).
void checkPathComponent(const std::string& name);

}  // namespace zarn::realize
