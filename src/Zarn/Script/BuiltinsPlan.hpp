// Plans from scripts: the builtin "plan" (a plan description or a local plan file becomes a plan
// value whose plan is filed in the store), the value patterns of the description language
// (build kinds, command, source and indirect builds), and the metadata builtins "plan-meta",
// "meta-id" and "meta-load".
#pragma once

#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/Data/VORL/Plan.hpp"
#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

inline constexpr const char* kPlansFromLocalFiles = "Can only load plans from local files";
inline constexpr const char* kMetaFromLocalPaths = "Can only load metadata from local paths";
inline constexpr const char* kAbsoluteRootForCommand = "Expected an absolute root for a build command";

// ---- helpers of the description patterns ----

// A value given plainly (the default for every system) or per system.
template <class A>
TermPattern<vorl::PerSystem<A>> perSystemOr(const TermPattern<A>& plain) {
  return fmapPattern(
      [](const Either<A, vorl::PerSystem<A>>& e) {
        if (e.index() == 0) return vorl::PerSystem<A>{std::get<0>(e), {}};
        return std::get<1>(e);
      },
      altPattern(plain, perSysPattern(plain)));
}
// One value, standing for a list of one, or a list.
template <class A>
TermPattern<std::vector<A>> oneOrList(const TermPattern<A>& one) {
  return fmapPattern(
      [](const Either<A, std::vector<A>>& e) {
        if (e.index() == 0) return std::vector<A>{std::get<0>(e)};
        return std::get<1>(e);
      },
      altPattern(one, listPattern(one)));
}

// The pattern of a tagged value's argument list that holds exactly one argument, matched with p;
// another count fails with "Expected a single tagged value, got <count>".
template <class R>
TermPattern<R> singleTaggedArg(const TermPattern<R>& p) {
  return joinPattern(mapPattern<TermPattern<R>, std::vector<Term>>(
      [p](const std::vector<Term>& args) -> MatchResult<TermPattern<R>> {
        if (args.size() != 1)
          return MatchResult<TermPattern<R>>(
              std::in_place_index<1>,
              failPattern<R>(TermError{0, {}, ErrorShape{ErrorShape::CustomError{
                                                   "Expected a single tagged value, got " + std::to_string(args.size())}}}));
        return MatchResult<TermPattern<R>>(
            std::in_place_index<1>, fmapPattern([](const std::vector<R>& xs) { return xs.front(); }, listPattern(p)));
      },
      listPattern(anyTerm())));
}

// ---- the description language ----

// A package, a plan or a plan component, plainly or per system.
const TermPattern<vorl::PackageRef>& perSystemPackagePattern();
// A source, plainly or per system.
const TermPattern<vorl::PerSystem<SourceID>>& perSystemSourcePattern();
// One source entry: its sources, and its dependencies (none for a plain source).
using SourceEntry = std::pair<vorl::PerSystem<SourceID>, std::vector<vorl::PackageRef>>;
const TermPattern<SourceEntry>& sourceEntryPattern();
// The argument of a "source" build: one entry (named "main") or a dictionary of entries.
const TermPattern<vorl::Build>& sourceBuildPattern();
// The argument of an "indirect" build: a plan component, or a plan (its "main").
const TermPattern<vorl::Build>& indirectBuildPattern();
// The argument of a "command" build.
const TermPattern<vorl::Build>& commandBuildPattern();
const TermPattern<vorl::CommandLimits>& commandLimitsPattern();
// The tagged build description: "command", "source" or "indirect" with one argument.
const TermPattern<vorl::Build>& buildDescriptionPattern();
// The argument of "plan": a description {build, meta?}, or a path.
using PlanArg = Either<vorl::Plan, AtomResult<AtomPattern::PathPattern>>;
const TermPattern<PlanArg>& planArgPattern();

// The environment of a command build: the "env", "files", "build-deps" and "target-deps"
// entries, an earlier section's entry winning over a later one's of the same name.
std::map<std::string, vorl::EnvValue> mergeBuilderEnv(
    const std::map<std::string, vorl::PerSystem<vorl::EnvString>>& env,
    const std::map<std::string, vorl::PerSystem<vorl::EnvString>>& files,
    const std::map<std::string, std::vector<vorl::PackageRef>>& buildDeps,
    const std::map<std::string, std::vector<vorl::PackageRef>>& targetDeps);

// ---- plans and plan files ----

// Files the plan in env's store; yields the plan value (the store's id and the plan).
Term storePlanValue(const Env& env, vorl::Plan plan);

// Reads the plan at the start of the file, 4096 bytes at a time, and files it in env's store:
// the plan's id and the plan, or the decoder's message (also for a file that ends too early).
// A file that cannot be opened or read raises std::system_error naming it.
Either<std::string, std::pair<PlanID, vorl::Plan>> loadPlanFile(const std::string& path, const Env& env);

// What "plan" gives for its argument in env: a plan value, or an error value.
Term planBuiltin(const Env& env, const Term& argument);

// "builtin:plan": per environment the function value "<!plan>".
const BuiltinDef& planBuiltinDef();

// ---- metadata ----

// Files the metadata in env's store: its reference, or the IOError value of a failure.
Term storeMetaBuiltin(const Env& env, const vorl::PlanMeta& meta);

// Where "meta-load" reads metadata from: a reference, else a path (a path value whatever its
// root, a plan or a plan component) or a store name (a text).
using MetaSource = Either<MetaID, Either<AtomResult<AtomPattern::PathPattern>, std::string>>;
const TermPattern<MetaSource>& metaSourcePattern();

// The metadata at `source` as a script value: by reference from the store's metadata area, by
// name from its named entries, or from a local file (the value at the file's start). A path in a
// component or package gives "Can only load metadata from local paths"; a file that holds no
// whole value gives the decoder's message; every other failure is an IOError value.
Term loadMetaBuiltin(const Env& env, const MetaSource& source);

// "builtin:store-meta" ("meta-id"), "builtin:load-meta" ("meta-load") and "builtin:meta"
// ("plan-meta"): per environment the one-argument function values "<!store-meta>",
// "<!load-meta>" and "<!meta>".
const BuiltinDef& storeMetaBuiltinDef();
const BuiltinDef& loadMetaBuiltinDef();
const BuiltinDef& planMetaBuiltinDef();

}  // namespace zarn::script
