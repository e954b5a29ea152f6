// What a package's build needs, read from plans: the dependency entries resolved for a system,
// a package's direct dependencies, the stored plan an indirect build stands for, the transitive
// dependency sets, and the inputs of a command build derived from its plan.
// Everything here but the stored-plan read and the walks (which fetch plans) is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/Data/VORL/Plan.hpp"
#include "src/Realize/Realization.hpp"

namespace zarn::realize {

// The system of the machine that runs the daemon and the jail: the builder program, the memory
// limit and build dependencies written with DefaultSystem are taken for it.
inline constexpr vorl::SystemName daemonSystem = vorl::SystemName::Linux_X86_64;

// An ordered set of packages: system, plan digest bytes, component name bytes.
using PackageSet = std::set<Package>;

// The entry's package for `s` (its override for exactly `s`, else its default), DefaultSystem
// standing for `s`. Never fails.
Package resolveForSystem(vorl::SystemName s, const vorl::PackageRef& entry);

// Every name of `plan` that becomes a path component, and the requested component `name`:
// components and their listed names, source keys, the referenced components' names, and the
// names of file-valued environment variables. Raises InvalidPathComponent for the first bad one.
void checkPlanNames(const vorl::Plan& plan, const std::string& name);

// The direct dependencies of `p` whose plan has the command or source build `b`: for a command
// build the target dependencies of its environment (in key order, each list in order), then the
// same plan's components listed under p's component; for a source build the dependency list of
// p's component, which must exist (MissingComponent otherwise). Repeats stay.
std::vector<Package> directDependencies(const Package& p, const vorl::Build& b);

// The package that `p`, an indirect build of the component `c`, stands for: p's system and
// name, the digest of the plan stored at the installed path of c built for AnySystem.
Package indirectTarget(const Package& p, const vorl::ComponentID& c);

using FetchPlan = std::function<vorl::Plan(const vorl::PlanID&)>;

// Everything `p` needs, p included, walking plans depth first and fetching each plan before
// its dependencies'. A package met again on the way it was reached by raises DependencyCycle;
// one met again elsewhere is not walked again.
PackageSet resolveComponent(const FetchPlan& fetch, const Package& p);

// The dependency set of the command build of plan `d` for system `s`: the union of the sets of
// its required packages (fetching the plan again).
PackageSet resolveDependency(const FetchPlan& fetch, vorl::SystemName s, const vorl::PlanID& d);

// The steps that the walks above take out of each package, learnt from its plan the first time
// a walk reaches the package and then kept. A plan is named by the digest of its bytes, so what
// it says of a package never changes; a later walk through the package (each build of a chain
// walks the whole chain below it) neither fetches nor reads its plan again, and walks the same
// packages in the same order. An indirect build's target is read from its stored plan at every
// walk, as that file belongs to the installed state. A walk that fails keeps what it learnt
// before the failure. Bounded in bytes: an entry that would pass the bound lets all the others
// go first. Safe to share between threads.
class WalkSteps {
public:
  static constexpr std::size_t kDefaultMaxBytes = 16u << 20;
  explicit WalkSteps(std::size_t maxBytes = kDefaultMaxBytes) : maxBytes_(maxBytes) {}
  WalkSteps(const WalkSteps&) = delete;
  WalkSteps& operator=(const WalkSteps&) = delete;

  // resolveComponent, with the steps learnt so far.
  PackageSet component(const FetchPlan& fetch, const Package& p);
  // resolveDependency for the command build `c` itself (nothing fetched for it).
  PackageSet dependency(const FetchPlan& fetch, vorl::SystemName s, const vorl::CommandBuild& c);
  // The packages whose steps are kept, and what they count together.
  std::size_t size() const;
  std::size_t bytes() const;

  // What a walk does at one package: go on to these packages, or to the target of this
  // indirect build.
  struct Steps {
    std::vector<Package> next;
    std::optional<vorl::ComponentID> indirect;
  };
  // The steps of `p`, fetching its plan when they are not known yet.
  std::shared_ptr<const Steps> stepsOf(const FetchPlan& fetch, const Package& p);

private:
  mutable std::mutex mu_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::map<Package, std::shared_ptr<const Steps>> steps_;
};

// The steps that all the daemon's builds share.
WalkSteps& sharedWalkSteps();

// ---- Command build inputs -------------------------------------------------------------------

// The installed path of the builder component built for the daemon system, with the path's
// components appended.
std::string builderProgramPath(const vorl::PathFrom<vorl::ComponentID>& builderPath);
// The builder program path followed by the builder arguments.
std::vector<std::string> commandArguments(const vorl::CommandBuild& c);
// (name, installed path for (s, d, name)) for every component, in name order.
std::vector<std::pair<std::string, std::string>> componentList(
    vorl::SystemName s, const vorl::PlanID& d, const std::map<std::string, std::vector<std::string>>& components);

// One environment entry with its per-system choices made: a text, or the packages of a
// dependency list.
struct ResolvedEntry {
  std::string name;
  std::variant<vorl::EnvString, std::vector<Package>> value;
};
std::vector<ResolvedEntry> resolveEnvironmentEntries(vorl::SystemName s,
                                                     const std::map<std::string, vorl::EnvValue>& env);
// The dependency's package for a build for `s`: DefaultSystem stands for `s` for a target
// dependency and for the daemon system for a build dependency.
Package dependencyPackageFor(vorl::SystemName s, vorl::DepType t, const vorl::PackageRef& d);
// The builder program's package, then every package of the dependency entries in order.
std::vector<Package> requiredPackages(const vorl::PathFrom<vorl::ComponentID>& builderPath,
                                      const std::vector<ResolvedEntry>& entries);
// The memory limit for the daemon system.
std::int64_t commandMemoryLimit(const vorl::CommandLimits& limits);

// The jail's environment: the components' installed paths, then the resolved pairs, a later
// pair replacing an earlier one of the same name.
std::map<std::string, std::string> environmentMap(
    const std::vector<std::pair<std::string, std::string>>& components,
    const std::vector<std::pair<std::string, std::string>>& resolved);
// The installed paths of the set's members in order, then the extra paths unchanged.
std::vector<std::string> jailPathList(const PackageSet& deps, const std::vector<std::string>& extra);

}  // namespace zarn::realize
