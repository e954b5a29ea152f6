// The description language of plans: the "command", "source" and "indirect" build
// descriptions, the tagged build description, the argument of "plan" and the source of
// "meta-load". Its patterns compile apart from the builtins that store and load plans, which
// need the plan codec and the store.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/BuiltinsMeta.hpp"
#include "src/Zarn/Script/BuiltinsPlan.hpp"

namespace zarn::script {

using vorl::Build;
using vorl::CommandBuild;
using vorl::CommandLimits;
using vorl::EnvString;
using vorl::EnvValue;
using vorl::PackageRef;
using vorl::PerSystem;

namespace {

// Index 1 of a MatchResult holds the matched value and index 0 the TermError, so success is built
// by position, the same way the refusals in this file build theirs.
template <class R>
MatchResult<R> ok(R r) {
  return MatchResult<R>(std::in_place_index<1>, std::move(r));
}

TermPattern<std::string> stringPattern() { return atomPattern<AtomPattern::StringPattern>(); }

using PathArg = AtomResult<AtomPattern::PathPattern>;
using EnvMap = std::map<std::string, PerSystem<EnvString>>;
using DepMap = std::map<std::string, std::vector<PackageRef>>;
using ComponentMap = std::map<std::string, std::vector<std::string>>;

// Runs after the path pattern has matched, so it judges the root and nothing else. A path under a
// plan component keeps its component and path parts; a root of another kind is refused, which
// covers both "/bin/sh" and ./run.
MatchResult<vorl::PathFrom<ComponentID>> expectComponentRoot(const PathArg& path) {
  if (const auto* c = std::get_if<PathRoot::ComponentRoot>(&path.first.v))
    return ok(vorl::PathFrom<ComponentID>{c->component, path.second});
  return MatchResult<vorl::PathFrom<ComponentID>>(
      std::in_place_index<0>, TermError{0, {}, ErrorShape{ErrorShape::CustomError{kAbsoluteRootForCommand}}});
}

// The flag is put into each string before the per-system step, so the default and each system's
// own value carry the same isFile. "env" passes false and "files" passes true.
TermPattern<PerSystem<EnvString>> perSystemStringPattern(bool isFile) {
  return perSystemOr(fmapPattern([isFile](const std::string& s) { return EnvString{isFile, s}; }, stringPattern()));
}

}  // namespace

const TermPattern<CommandLimits>& commandLimitsPattern() {
  // Built on the first call and kept for the life of the program. Since it is local to the
  // function, patterns that use one another while being built find each other ready, whatever the
  // order of their definitions.
  static const auto p = [] {
    // Each step pairs the result so far with the new field, starting from Unit, which gives
    // ((Unit, memory), extra-paths). "memory" has no default and must be present.
    auto chain = optFieldPattern(fieldPattern(nilPattern(), "memory", perSystemOr(atomPattern<AtomPattern::IntPattern>())),
                                 "extra-paths", listPattern(stringPattern()),
                                 std::function<std::vector<std::string>()>([] { return std::vector<std::string>{}; }));
    return fmapPattern(
        [](const std::pair<std::pair<Unit, PerSystem<std::int64_t>>, std::vector<std::string>>& r) {
          return CommandLimits{r.first.second, r.second};
        },
        structPattern(chain));
  }();
  return p;
}

// emplace leaves an existing key alone, so the order of the four loops is the precedence. A name
// in both "build-deps" and "target-deps" stays a BuildDep; moving a loop would change which value
// wins.
std::map<std::string, EnvValue> mergeBuilderEnv(const EnvMap& env, const EnvMap& files, const DepMap& buildDeps,
                                                const DepMap& targetDeps) {
  std::map<std::string, EnvValue> out;
  for (const auto& [k, v] : env) out.emplace(k, vorl::VarValue{v});
  for (const auto& [k, v] : files) out.emplace(k, vorl::VarValue{v});
  for (const auto& [k, v] : buildDeps) out.emplace(k, vorl::Dependencies{vorl::DepType::BuildDep, v});
  for (const auto& [k, v] : targetDeps) out.emplace(k, vorl::Dependencies{vorl::DepType::TargetDep, v});
  return out;
}

const TermPattern<Build>& commandBuildPattern() {
  static const auto p = [] {
    auto emptyEnv = std::function<EnvMap()>([] { return EnvMap{}; });
    auto emptyDeps = std::function<DepMap()>([] { return DepMap{}; });
    // Lets `A = p` and `A = [p]` give the same one-element vector.
    auto dependencyEntry = oneOrList(perSystemPackagePattern());
    // The atom must first match as a path, so a number fails there with InvalidAtomShape and never
    // reaches the root check.
    auto c1 = fieldPattern(nilPattern(), "program",
                           mapPattern<vorl::PathFrom<ComponentID>, PathArg>(expectComponentRoot,
                                                                            atomPattern<AtomPattern::PathPattern>()));
    // Fields are looked up from the last one added back to the first, and before their values are
    // matched. With `args = []; limits = {}; other = 1;` the missing "program" is therefore
    // reported, with just "other" left over, and not the missing "memory" inside limits.
    auto c2 = optFieldPattern(c1, "args", listPattern(stringPattern()),
                              std::function<std::vector<std::string>()>([] { return std::vector<std::string>{}; }));
    auto c3 = fieldPattern(c2, "limits", commandLimitsPattern());
    auto c4 = optFieldPattern(c3, "env", dictPattern(perSystemStringPattern(false)), emptyEnv);
    auto c5 = optFieldPattern(c4, "files", dictPattern(perSystemStringPattern(true)), emptyEnv);
    auto c6 = optFieldPattern(c5, "target-deps", dictPattern(dependencyEntry), emptyDeps);
    auto c7 = optFieldPattern(c6, "build-deps", dictPattern(dependencyEntry), emptyDeps);
    // The default stands in for an absent field alone: without "components" the build has "main"
    // with no paths, while a written `components = {}` stays empty.
    auto c8 = optFieldPattern(c7, "components", dictPattern(oneOrList(stringPattern())),
                              std::function<ComponentMap()>([] { return ComponentMap{{"main", {}}}; }));
    using R8 = typename decltype(c8)::Result;
    return fmapPattern(
        [](const R8& r) {
          // Unpacks the nested pairs from the outside in, so the names must run in the reverse
          // order of c1 to c8. env and files share a type, as do buildDeps and targetDeps, so
          // swapping two of them would still compile and silently change the build.
          const auto& [r7, components] = r;
          const auto& [r6, buildDeps] = r7;
          const auto& [r5, targetDeps] = r6;
          const auto& [r4, files] = r5;
          const auto& [r3, env] = r4;
          const auto& [r2, limits] = r3;
          const auto& [r1, args] = r2;
          const auto& program = r1.second;
          return Build{CommandBuild{program, args, components, mergeBuilderEnv(env, files, buildDeps, targetDeps), limits}};
        },
        structPattern(c8));
  }();
  return p;
}

// A plain package becomes the default with no per-system entries. A plan given here stands for its
// "main" package.
const TermPattern<PackageRef>& perSystemPackagePattern() {
  static const auto p = perSystemOr(atomPattern<AtomPattern::PackagePattern>());
  return p;
}

const TermPattern<PerSystem<SourceID>>& perSystemSourcePattern() {
  static const auto p = perSystemOr(atomPattern<AtomPattern::SourcePattern>());
  return p;
}

const TermPattern<SourceEntry>& sourceEntryPattern() {
  static const auto p = [] {
    // Both fields are required in this form. A dictionary with "component" but no "deps" does not
    // match it, which matters to sourceBuildPattern.
    auto chain = fieldPattern(fieldPattern(nilPattern(), "component", perSystemSourcePattern()), "deps",
                              listPattern(perSystemPackagePattern()));
    auto withDeps = fmapPattern(
        [](const std::pair<std::pair<Unit, PerSystem<SourceID>>, std::vector<PackageRef>>& r) {
          return SourceEntry{r.first.second, r.second};
        },
        structPattern(chain));
    return fmapPattern(
        [](const Either<PerSystem<SourceID>, SourceEntry>& e) {
          // A bare source is widened to an entry with no dependencies, so callers handle one type.
          if (e.index() == 0) return SourceEntry{std::get<0>(e), {}};
          return std::get<1>(e);
        },
        altPattern(perSystemSourcePattern(), withDeps));
  }();
  return p;
}

// `{ component = !src; deps = []; }` is one entry and becomes "main", whereas `{ component = !src;
// }` lacks "deps" and is read as a dictionary with a single entry named "component".
const TermPattern<Build>& sourceBuildPattern() {
  static const auto p = fmapPattern(
      [](const Either<SourceEntry, std::map<std::string, SourceEntry>>& e) {
        vorl::SourceBuild b;
        if (e.index() == 0)
          b.sourceComponents.emplace("main", std::get<0>(e));
        else
          b.sourceComponents = std::get<1>(e);
        return Build{std::move(b)};
      },
      altPattern(sourceEntryPattern(), dictPattern(sourceEntryPattern())));
  return p;
}

const TermPattern<Build>& indirectBuildPattern() {
  static const auto p = fmapPattern(
      [](const AtomResult<AtomPattern::ComponentPattern>& c) { return Build{vorl::IndirectBuild{c.first}}; },
      atomPattern<AtomPattern::ComponentPattern>());
  return p;
}

// Tags match by exact case, so <Command> is a missing case. The argument count is checked per tag,
// before the build's own pattern sees the argument.
const TermPattern<Build>& buildDescriptionPattern() {
  static const auto p = taggedPattern<Build>({
      {"command", singleTaggedArg(commandBuildPattern())},
      {"source", singleTaggedArg(sourceBuildPattern())},
      {"indirect", singleTaggedArg(indirectBuildPattern())},
  });
  return p;
}

const TermPattern<PlanArg>& planArgPattern() {
  static const auto p = [] {
    // An absent "meta" gives the same empty dictionary as `meta = {}`, so both spellings make an
    // equal plan with the same identifier.
    auto chain = optFieldPattern(fieldPattern(nilPattern(), "build", buildDescriptionPattern()), "meta",
                                 metaValuePattern(),
                                 std::function<vorl::PlanMeta()>([] { return vorl::PlanMeta{vorl::MetaDict{}}; }));
    auto description = fmapPattern(
        [](const std::pair<std::pair<Unit, Build>, vorl::PlanMeta>& r) { return vorl::mkPlan(r.first.second, r.second); },
        structPattern(chain));
    return altPattern(description, atomPattern<AtomPattern::PathPattern>());
  }();
  return p;
}

const TermPattern<MetaSource>& metaSourcePattern() {
  static const auto p = [] {
    // Inspects the raw atom because the ordinary path pattern also accepts a text such as
    // "/bin/sh". Here a text has to fall through to stringPattern and remain a store name.
    auto pathAtom = mapPattern<PathArg, Atom>(
        [](const Atom& a) -> MatchResult<PathArg> {
          if (const auto* path = std::get_if<Atom::Path>(&a.v)) return ok(PathArg{*path->root, *path->components});
          // A plan or component is accepted as a path with no further parts, so loading can answer
          // that it is not a local path instead of reporting a wrong shape.
          if (const auto* pl = std::get_if<Atom::Pl>(&a.v))
            return ok(PathArg{PathRoot{PathRoot::ComponentRoot{ComponentID{pl->plan->label, "main"}}}, {}});
          if (const auto* c = std::get_if<Atom::PlComponent>(&a.v))
            return ok(PathArg{PathRoot{PathRoot::ComponentRoot{c->component->label}}, {}});
          return MatchResult<PathArg>(std::in_place_index<0>,
                                      TermError{0, {}, ErrorShape{ErrorShape::InvalidAtomShape{AtomPattern::PathPattern}}});
        },
        atomPattern<AtomPattern::AnyAtom>());
    // The nesting has to mirror MetaSource, whose alternatives are told apart by index. When none
    // fits, the error shown is the first one's: `!meta-load 1` names MetaIDPattern.
    return altPattern(atomPattern<AtomPattern::MetaIDPattern>(), altPattern(pathAtom, stringPattern()));
  }();
  return p;
}

}  // namespace zarn::script
