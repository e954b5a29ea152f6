#include "src/Realize/RealizationDeps.hpp"

#include <algorithm>

#include "codec/GetTRun.hpp"
#include "src/Realize/ServerDirs.hpp"
#include "src/Realize/System.hpp"

namespace zarn::realize {

using vorl::SystemName;

namespace {

// The reference's package with DefaultSystem standing for `forDefault`.
Package withSystem(const vorl::PackageID<vorl::MetaSystemName>& ref, SystemName forDefault) {
  SystemName sys = std::holds_alternative<vorl::OtherSystem>(ref.system)
                       ? std::get<vorl::OtherSystem>(ref.system).system
                       : forDefault;
  return Package{sys, ref.plan, ref.name};
}

void checkRefNames(const vorl::PackageRef& r) {
  checkPathComponent(r.defaultMapVal.name);
  for (const auto& kv : r.defaultMapMap) checkPathComponent(kv.second.name);
}

}  // namespace

Package resolveForSystem(SystemName s, const vorl::PackageRef& entry) {
  return withSystem(vorl::lookupDefaultMap(s, entry), s);
}

void checkPlanNames(const vorl::Plan& plan, const std::string& name) {
  checkPathComponent(name);
  if (const auto* c = std::get_if<vorl::CommandBuild>(&plan.planBuild)) {
    checkPathComponent(c->builderPath.root.name);
    for (const auto& [k, names] : c->builderComponents) {
      checkPathComponent(k);
      for (const auto& n : names) checkPathComponent(n);
    }
    for (const auto& [k, v] : c->builderEnv) {
      if (const auto* deps = std::get_if<vorl::Dependencies>(&v)) {
        for (const auto& r : deps->depPackages) checkRefNames(r);
      } else {
        const auto& var = std::get<vorl::VarValue>(v).varValue;
        bool file = var.defaultMapVal.envStringIsFile;
        for (const auto& e : var.defaultMapMap) file = file || e.second.envStringIsFile;
        if (file) checkPathComponent(k);
      }
    }
  } else if (const auto* s = std::get_if<vorl::SourceBuild>(&plan.planBuild)) {
    for (const auto& [k, entry] : s->sourceComponents) {
      checkPathComponent(k);
      for (const auto& r : entry.second) checkRefNames(r);
    }
  } else {
    checkPathComponent(std::get<vorl::IndirectBuild>(plan.planBuild).indirectComponent.name);
  }
}

std::vector<Package> directDependencies(const Package& p, const vorl::Build& b) {
  std::vector<Package> out;
  if (const auto* c = std::get_if<vorl::CommandBuild>(&b)) {
    for (const auto& kv : c->builderEnv) {
      const auto* deps = std::get_if<vorl::Dependencies>(&kv.second);
      if (!deps || deps->depType != vorl::DepType::TargetDep) continue;
      for (const auto& e : deps->depPackages) out.push_back(resolveForSystem(p.system, e));
    }
    auto it = c->builderComponents.find(p.name);
    if (it != c->builderComponents.end())
      for (const auto& n : it->second) out.push_back(Package{p.system, p.plan, n});
    return out;
  }
  const auto& s = std::get<vorl::SourceBuild>(b);
  auto it = s.sourceComponents.find(p.name);
  if (it == s.sourceComponents.end()) throwMissingComponent(p.plan.digest, p.name, s.sourceComponents);
  for (const auto& e : it->second.second) out.push_back(resolveForSystem(p.system, e));
  return out;
}

Package indirectTarget(const Package& p, const vorl::ComponentID& c) {
  auto stored = codec::runGetTFile(packagePath(vorl::componentPackageID(c, SystemName::AnySystem)), storedPlanDecoder());
  return Package{p.system, stored.first, p.name};
}

namespace {

// A depth-first walk that gathers every package reached into one set. A package enters the set
// once everything below it has been walked, so the set doubles as the record of the finished
// packages: a package met again is skipped, and only one on the current path closes a cycle.
// Each package is walked once and entered once, whatever the shape of the graph (a chain of n
// packages costs n steps, not a set per package).
struct Walk {
  // Orders the packages on the current path by value; each one stays in place (in the steps
  // held by a visit further up, or as the walk's start) while it is on the path.
  struct ByValue {
    bool operator()(const Package* a, const Package* b) const { return *a < *b; }
  };
  WalkSteps& steps;
  const FetchPlan& fetch;
  PackageSet found;
  std::vector<const Package*> path;
  std::set<const Package*, ByValue> onPath;

  void visit(const Package& p) {
    if (found.count(p)) return;
    if (onPath.count(&p)) {
      std::vector<Package> chain;
      auto at = std::find_if(path.begin(), path.end(), [&p](const Package* q) { return *q == p; });
      for (; at != path.end(); ++at) chain.push_back(**at);
      chain.push_back(p);
      throw DependencyCycle(std::move(chain));
    }
    path.push_back(&p);
    onPath.insert(&p);
    std::shared_ptr<const WalkSteps::Steps> s = steps.stepsOf(fetch, p);
    if (s->indirect) {
      const Package target = indirectTarget(p, *s->indirect);
      visit(target);
    } else {
      for (const auto& d : s->next) visit(d);
    }
    found.insert(p);
    onPath.erase(&p);
    path.pop_back();
  }
};

// What one kept entry counts: its package and the packages it leads to, each with its name's
// bytes, and a fixed share for the entry's own bookkeeping.
std::size_t stepsBytes(const Package& p, const WalkSteps::Steps& s) {
  std::size_t n = 128 + sizeof(Package) + p.name.size();
  for (const auto& d : s.next) n += sizeof(Package) + d.name.size();
  if (s.indirect) n += sizeof(vorl::ComponentID) + s.indirect->name.size();
  return n;
}

}  // namespace

std::shared_ptr<const WalkSteps::Steps> WalkSteps::stepsOf(const FetchPlan& fetch, const Package& p) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = steps_.find(p); it != steps_.end()) return it->second;
  }
  vorl::Plan plan = fetch(p.plan);
  auto s = std::make_shared<Steps>();
  if (const auto* ind = std::get_if<vorl::IndirectBuild>(&plan.planBuild))
    s->indirect = ind->indirectComponent;
  else
    s->next = directDependencies(p, plan.planBuild);
  std::size_t cost = stepsBytes(p, *s);
  std::map<Package, std::shared_ptr<const Steps>> dropped;  // freed outside the lock
  std::lock_guard<std::mutex> l(mu_);
  if (cost > maxBytes_) return s;
  if (bytes_ + cost > maxBytes_) {
    dropped.swap(steps_);
    bytes_ = 0;
  }
  auto [it, fresh] = steps_.emplace(p, s);
  if (fresh) bytes_ += cost;  // else another walk learnt the same steps meanwhile
  return it->second;
}

PackageSet WalkSteps::component(const FetchPlan& fetch, const Package& p) {
  Walk w{*this, fetch, {}, {}, {}};
  w.visit(p);
  return std::move(w.found);
}

PackageSet WalkSteps::dependency(const FetchPlan& fetch, SystemName s, const vorl::CommandBuild& c) {
  PackageSet out;
  // One walk for each required package, as each one's set stands on its own; the second one's
  // steps through packages that the first one met come from what the first one learnt.
  for (const auto& p : requiredPackages(c.builderPath, resolveEnvironmentEntries(s, c.builderEnv))) {
    PackageSet one = component(fetch, p);
    // The smaller set goes into the larger one: on a chain, one package's set holds nearly all.
    if (one.size() > out.size()) std::swap(one, out);
    out.insert(one.begin(), one.end());
  }
  return out;
}

std::size_t WalkSteps::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return steps_.size();
}

std::size_t WalkSteps::bytes() const {
  std::lock_guard<std::mutex> l(mu_);
  return bytes_;
}

WalkSteps& sharedWalkSteps() {
  static WalkSteps s;
  return s;
}

PackageSet resolveComponent(const FetchPlan& fetch, const Package& p) {
  // A walk of its own: every plan of the set is fetched, once.
  WalkSteps steps;
  return steps.component(fetch, p);
}

PackageSet resolveDependency(const FetchPlan& fetch, SystemName s, const vorl::PlanID& d) {
  vorl::Plan plan = fetch(d);
  const auto* c = std::get_if<vorl::CommandBuild>(&plan.planBuild);
  if (!c) return {};
  PackageSet out;
  // Each walk is a fresh one, as the set of each required package stands on its own.
  for (const auto& p : requiredPackages(c->builderPath, resolveEnvironmentEntries(s, c->builderEnv))) {
    PackageSet one = resolveComponent(fetch, p);
    out.insert(one.begin(), one.end());
  }
  return out;
}

std::string builderProgramPath(const vorl::PathFrom<vorl::ComponentID>& builderPath) {
  return vorl::renderPathFrom(packagePath(vorl::componentPackageID(builderPath.root, daemonSystem)),
                              builderPath.components);
}

std::vector<std::string> commandArguments(const vorl::CommandBuild& c) {
  std::vector<std::string> out{builderProgramPath(c.builderPath)};
  out.insert(out.end(), c.builderArgs.begin(), c.builderArgs.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> componentList(
    SystemName s, const vorl::PlanID& d, const std::map<std::string, std::vector<std::string>>& components) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : components) out.emplace_back(kv.first, packagePath(Package{s, d, kv.first}));
  return out;
}

std::vector<ResolvedEntry> resolveEnvironmentEntries(SystemName s, const std::map<std::string, vorl::EnvValue>& env) {
  std::vector<ResolvedEntry> out;
  for (const auto& [name, v] : env) {
    if (const auto* var = std::get_if<vorl::VarValue>(&v)) {
      out.push_back(ResolvedEntry{name, vorl::lookupDefaultMap(s, var->varValue)});
    } else {
      const auto& deps = std::get<vorl::Dependencies>(v);
      std::vector<Package> ps;
      for (const auto& d : deps.depPackages) ps.push_back(dependencyPackageFor(s, deps.depType, d));
      out.push_back(ResolvedEntry{name, std::move(ps)});
    }
  }
  return out;
}

Package dependencyPackageFor(SystemName s, vorl::DepType t, const vorl::PackageRef& d) {
  return withSystem(vorl::lookupDefaultMap(s, d), t == vorl::DepType::TargetDep ? s : daemonSystem);
}

std::vector<Package> requiredPackages(const vorl::PathFrom<vorl::ComponentID>& builderPath,
                                      const std::vector<ResolvedEntry>& entries) {
  std::vector<Package> out{vorl::componentPackageID(builderPath.root, daemonSystem)};
  for (const auto& e : entries)
    if (const auto* ps = std::get_if<std::vector<Package>>(&e.value)) out.insert(out.end(), ps->begin(), ps->end());
  return out;
}

std::int64_t commandMemoryLimit(const vorl::CommandLimits& limits) {
  return vorl::lookupDefaultMap(daemonSystem, limits.limitsMemory);
}

std::map<std::string, std::string> environmentMap(const std::vector<std::pair<std::string, std::string>>& components,
                                                  const std::vector<std::pair<std::string, std::string>>& resolved) {
  std::map<std::string, std::string> out;
  for (const auto& kv : components) out[kv.first] = kv.second;
  for (const auto& kv : resolved) out[kv.first] = kv.second;
  return out;
}

std::vector<std::string> jailPathList(const PackageSet& deps, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const auto& p : deps) out.push_back(packagePath(p));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace zarn::realize
