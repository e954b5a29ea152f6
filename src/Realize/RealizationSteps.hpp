// The steps of one package's realization, shared by the driver and the command build: the
// request as a job sees it, the progress cell, dependency builds, and the file-system steps
// that install results under the package root.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/Realize/Realization.hpp"
#include "src/Realize/ServerProgress.hpp"

namespace zarn::realize {

// A progress action (computes the job's progress each time a status query runs it) and the
// setter of a request's progress cell.
using ProgressAction = jobs::IO<vorl::Progress>;
using SetProgress = std::function<void(ProgressAction)>;
using RequestProgress = ProgressCell<jobs::IOContext>;

// The daemon's layers, made once.
const DaemonStack<Unit>& realizeStack();

// What a build runs in: the request that started its job, and the packages whose jobs wait for
// it (outermost first), through which a cycle is recognised.
struct BuildScope {
  Realizer r;
  std::vector<std::pair<BuildKey, Package>> chain;
};

// The package's job key and its build action (run on the job's thread).
struct PreparedBuild {
  BuildKey key;
  std::function<void(const BuildScope&)> action;
};

// Prepares the build of `package` whose plan is `plan` (the parent of its installed path is
// created; a command plan must have the component) without running anything of it.
PreparedBuild buildPackage(SetProgress setProgress, const vorl::PlanID& planId, const vorl::Plan& plan,
                           const std::string& name, vorl::SystemName system);

// realizePackage within a build: a package whose key already waits in `scope`'s chain fails
// with DependencyCycle.
void realizeWithin(const BuildScope& scope, const Package& package,
                   const std::function<void(const RealizeJob&)>& useJob);

// Realizes every package of the list as jobs held at once, reports their progress, waits for
// them in order and reports "idle"; every job is given up before it returns or fails.
void withDependencies(const BuildScope& scope, const SetProgress& setProgress, const std::vector<Package>& deps);

// The command build of `package` (after its dependencies): the jailed step and the install.
void jailedBuildStep(const BuildScope& scope, const SetProgress& setProgress, const vorl::PlanID& planId,
                     const vorl::Plan& plan, const Package& package);

// True when the path's status can be read (following links), or, when it does not exist, the
// path itself is a symbolic link. Other failures of the first query are raised.
bool isInstalledPath(const std::string& path);

// Removes the path and everything below it: links are not followed, entries that cannot be
// removed for their permissions are made writable first, a missing path is no error.
void removeForcibly(const std::string& path);

// Renames `from` to `to`; a failure names both paths (and says so when they lie on different
// file systems).
void renamePath(const std::string& from, const std::string& to);

}  // namespace zarn::realize
