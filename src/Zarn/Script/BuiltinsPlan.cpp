/*
 * Provides the script functions that create, store and load plans and their metadata. Patterns
 * composed from small to large read a plan description: references, source entries, commands with
 * their limits, then the kind of build and the whole argument. Chained field patterns yield nested
 * pairs, which mapping functions take apart into the plan's data types. The builtins that store or
 * load use the store of the environment's realize configuration without checking for it, so both
 * must be set before they run.
 */
#include "src/Zarn/Script/BuiltinsPlan.hpp"

#include <memory>
#include <utility>

#include "codec/GetTRun.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/BuiltinsImport.hpp"
#include "src/Zarn/Script/BuiltinsMeta.hpp"

namespace zarn::script {

using vorl::Build;
using vorl::CommandBuild;
using vorl::CommandLimits;
using vorl::EnvString;
using vorl::EnvValue;
using vorl::PackageRef;
using vorl::PerSystem;

namespace {

template <class R>
MatchResult<R> ok(R r) {
  return MatchResult<R>(std::in_place_index<1>, std::move(r));
}

TermPattern<std::string> stringPattern() { return atomPattern<AtomPattern::StringPattern>(); }

using PathArg = AtomResult<AtomPattern::PathPattern>;
using EnvMap = std::map<std::string, PerSystem<EnvString>>;
using DepMap = std::map<std::string, std::vector<PackageRef>>;
using ComponentMap = std::map<std::string, std::vector<std::string>>;

// Accepts a path only if it is rooted in a component, and keeps the component's id with the path
// below it. Any other root fails at depth 0 with the kAbsoluteRootForCommand message.
MatchResult<vorl::PathFrom<ComponentID>> expectComponentRoot(const PathArg& path) {
  if (const auto* c = std::get_if<PathRoot::ComponentRoot>(&path.first.v))
    return ok(vorl::PathFrom<ComponentID>{c->component, path.second});
  return MatchResult<vorl::PathFrom<ComponentID>>(
      std::in_place_index<0>, TermError{0, {}, ErrorShape{ErrorShape::CustomError{kAbsoluteRootForCommand}}});
}

// The flag travels with each string because "env" and "files" entries end up in one map, where
// nothing else would tell them apart.
TermPattern<PerSystem<EnvString>> perSystemStringPattern(bool isFile) {
  return perSystemOr(fmapPattern([isFile](const std::string& s) { return EnvString{isFile, s}; }, stringPattern()));
}

}  // namespace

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
    // Each chained field wraps the previous result in another pair, giving ((Unit, component),
    // deps). That is why the component is read as r.first.second and the dependencies as r.second.
    auto chain = fieldPattern(fieldPattern(nilPattern(), "component", perSystemSourcePattern()), "deps",
                              listPattern(perSystemPackagePattern()));
    auto withDeps = fmapPattern(
        [](const std::pair<std::pair<Unit, PerSystem<SourceID>>, std::vector<PackageRef>>& r) {
          return SourceEntry{r.first.second, r.second};
        },
        structPattern(chain));
    return fmapPattern(
        [](const Either<PerSystem<SourceID>, SourceEntry>& e) {
          // Index 0 is a source given on its own, without the surrounding dictionary; it becomes
          // an entry with no dependencies.
          if (e.index() == 0) return SourceEntry{std::get<0>(e), {}};
          return std::get<1>(e);
        },
        altPattern(perSystemSourcePattern(), withDeps));
  }();
  return p;
}

const TermPattern<Build>& sourceBuildPattern() {
  static const auto p = fmapPattern(
      [](const Either<SourceEntry, std::map<std::string, SourceEntry>>& e) {
        vorl::SourceBuild b;
        // A single entry is shorthand for a dictionary with the one component "main", so later
        // code sees a map in both cases.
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
  // Only the component's id is kept; the other half of the matched pair is not needed for an
  // indirect build.
  static const auto p = fmapPattern(
      [](const AtomResult<AtomPattern::ComponentPattern>& c) { return Build{vorl::IndirectBuild{c.first}}; },
      atomPattern<AtomPattern::ComponentPattern>());
  return p;
}

const TermPattern<CommandLimits>& commandLimitsPattern() {
  static const auto p = [] {
    // "memory" has to be present, while "extra-paths" may be left out and then yields an empty
    // list.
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

// Joins the four maps of a command into a single environment. emplace leaves an existing key
// alone, so the order of the loops is the precedence: env, files, build-deps, target-deps. If `X`
// is given in both "env" and "target-deps", the string from "env" is the one that stays.
std::map<std::string, EnvValue> mergeBuilderEnv(const EnvMap& env, const EnvMap& files, const DepMap& buildDeps,
                                                const DepMap& targetDeps) {
  std::map<std::string, EnvValue> out;
  for (const auto& [k, v] : env) out.emplace(k, vorl::VarValue{v});
  for (const auto& [k, v] : files) out.emplace(k, vorl::VarValue{v});
  for (const auto& [k, v] : buildDeps) out.emplace(k, vorl::Dependencies{vorl::DepType::BuildDep, v});
  for (const auto& [k, v] : targetDeps) out.emplace(k, vorl::Dependencies{vorl::DepType::TargetDep, v});
  return out;
}

// Reads the fields of a command step by step, c1 to c8, each step pairing the results so far with
// one more field. Only "program" and "limits" are required; the other fields bring their own
// default.
const TermPattern<Build>& commandBuildPattern() {
  static const auto p = [] {
    auto emptyEnv = std::function<EnvMap()>([] { return EnvMap{}; });
    auto emptyDeps = std::function<DepMap()>([] { return DepMap{}; });
    auto dependencyEntry = oneOrList(perSystemPackagePattern());
    auto c1 = fieldPattern(nilPattern(), "program",
                           mapPattern<vorl::PathFrom<ComponentID>, PathArg>(expectComponentRoot,
                                                                            atomPattern<AtomPattern::PathPattern>()));
    auto c2 = optFieldPattern(c1, "args", listPattern(stringPattern()),
                              std::function<std::vector<std::string>()>([] { return std::vector<std::string>{}; }));
    auto c3 = fieldPattern(c2, "limits", commandLimitsPattern());
    auto c4 = optFieldPattern(c3, "env", dictPattern(perSystemStringPattern(false)), emptyEnv);
    auto c5 = optFieldPattern(c4, "files", dictPattern(perSystemStringPattern(true)), emptyEnv);
    auto c6 = optFieldPattern(c5, "target-deps", dictPattern(dependencyEntry), emptyDeps);
    auto c7 = optFieldPattern(c6, "build-deps", dictPattern(dependencyEntry), emptyDeps);
    // A command that names no components still gets one, "main", with an empty list.
    auto c8 = optFieldPattern(c7, "components", dictPattern(oneOrList(stringPattern())),
                              std::function<ComponentMap()>([] { return ComponentMap{{"main", {}}}; }));
    using R8 = typename decltype(c8)::Result;
    // Unpacks the pairs from the outside in, so the names must appear in the reverse order of the
    // chain. "build-deps" and "target-deps" have the same type, as do "env" and "files"; swapping
    // two steps of such a pair on one side only would still compile but exchange their values.
    return fmapPattern(
        [](const R8& r) {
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

const TermPattern<Build>& buildDescriptionPattern() {
  // The tag picks the kind of build, and its single argument is read by the pattern for that kind.
  static const auto p = taggedPattern<Build>({
      {"command", singleTaggedArg(commandBuildPattern())},
      {"source", singleTaggedArg(sourceBuildPattern())},
      {"indirect", singleTaggedArg(indirectBuildPattern())},
  });
  return p;
}

// Accepts either a plan description or a path. The order of the two fixes the indices planBuiltin
// tests: 0 holds the finished plan, 1 the path. A description without "meta" gets an empty
// metadata dictionary.
const TermPattern<PlanArg>& planArgPattern() {
  static const auto p = [] {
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

Term storePlanValue(const Env& env, vorl::Plan plan) {
  // The store needs the plan to compute and return its id, so this has to come before the plan is
  // moved into the value.
  PlanID id = realize::putStoredPlan(*env.envRealizeConfig()->rcStore, plan);
  return atomTerm(Atom{Atom::Pl{{id, std::make_shared<const vorl::Plan>(std::move(plan))}}});
}

// Decodes a plan file and enters the plan into the store. Only a parse error comes back as the
// text alternative; other exceptions, including those of the store, pass through to the caller.
Either<std::string, std::pair<PlanID, vorl::Plan>> loadPlanFile(const std::string& path, const Env& env) {
  using R = Either<std::string, std::pair<PlanID, vorl::Plan>>;
  vorl::Plan plan;
  try {
    plan = codec::runGetTFile(path, vorl::planValueDecoder());
  } catch (const codec::FileParseError& e) {
    return R(std::in_place_index<0>, e.message());
  }
  // A plan read from a file is stored as well, so its id can be used for lookups just like that of
  // a plan described in a script.
  PlanID id = realize::putStoredPlan(*env.envRealizeConfig()->rcStore, plan);
  return R(std::in_place_index<1>, std::pair<PlanID, vorl::Plan>(id, std::move(plan)));
}

// A failed match, a path with the wrong root and a file that does not parse all come back as error
// values. A description is stored directly, while a path goes through loadPlanFile; both end in a
// plan value carrying its id.
Term planBuiltin(const Env& env, const Term& argument) {
  MatchResult<PlanArg> r = matchPattern(planArgPattern(), argument)();
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  PlanArg& arg = std::get<1>(r);
  if (arg.index() == 0) return storePlanValue(env, std::get<0>(std::move(arg)));
  const auto& [root, components] = std::get<1>(arg);
  // Only a path rooted at an absolute path names a local file; one rooted in a component is
  // refused before anything is read.
  const auto* abs = std::get_if<PathRoot::AbsolutePath>(&root.v);
  if (!abs) return customErrorTerm(kPlansFromLocalFiles);
  auto loaded = loadPlanFile(vorl::renderPathFrom(abs->path, components), env);
  if (loaded.index() == 0) return customErrorTerm(std::get<0>(std::move(loaded)));
  auto& [id, plan] = std::get<1>(loaded);
  return atomTerm(Atom{Atom::Pl{{id, std::make_shared<const vorl::Plan>(std::move(plan))}}});
}

const BuiltinDef& planBuiltinDef() {
  // The function is built per environment because the call needs that environment's store.
  // Applying it merely creates an action; matching and storing happen when the action runs, so the
  // environment and the argument are captured by value.
  static const BuiltinDef def{RawString("builtin:plan"), [](const Env& env) {
                                return builtinFunction(RawString("<!plan>"), [env](const Term& arg) -> TermAction {
                                  return [env, arg] { return planBuiltin(env, arg); };
                                });
                              }};
  return def;
}

// ---- metadata ----

Term storeMetaBuiltin(const Env& env, const vorl::PlanMeta& meta) {
  return catchIOError([&] {
    // The encoder writes into the store's chunk writer, so the encoding is never collected in one
    // buffer here. assocPut gives back the id, which is all the resulting value holds.
    MetaID id = env.envRealizeConfig()->rcStore->storeMeta.assocPut(
        [&meta](const realize::ChunkWriter& w) { vorl::encodePlanMeta(meta, realize::chunkConsumerOf(w))(); });
    return atomTerm(Atom{Atom::StandaloneMeta{id}});
  });
}

const TermPattern<MetaSource>& metaSourcePattern() {
  static const auto p = [] {
    // Takes any atom and turns those that can stand for a path into one. A plan counts as the root
    // of its component "main" and a component as its own root, both with nothing below.
    // loadMetaBuiltin then refuses them with its message about local paths, where a plain path
    // pattern would have reported a wrong shape.
    auto pathAtom = mapPattern<PathArg, Atom>(
        [](const Atom& a) -> MatchResult<PathArg> {
          if (const auto* path = std::get_if<Atom::Path>(&a.v)) return ok(PathArg{*path->root, *path->components});
          if (const auto* pl = std::get_if<Atom::Pl>(&a.v))
            return ok(PathArg{PathRoot{PathRoot::ComponentRoot{ComponentID{pl->plan->label, "main"}}}, {}});
          if (const auto* c = std::get_if<Atom::PlComponent>(&a.v))
            return ok(PathArg{PathRoot{PathRoot::ComponentRoot{c->component->label}}, {}});
          // Strings end up here too: they fail as paths and are left to the string pattern that
          // follows.
          return MatchResult<PathArg>(std::in_place_index<0>,
                                      TermError{0, {}, ErrorShape{ErrorShape::InvalidAtomShape{AtomPattern::PathPattern}}});
        },
        atomPattern<AtomPattern::AnyAtom>());
    // The nesting decides the indices loadMetaBuiltin tests: 0 is a metadata id, 1 holds a second
    // choice of 0 for a path and 1 for a string.
    return altPattern(atomPattern<AtomPattern::MetaIDPattern>(), altPattern(pathAtom, stringPattern()));
  }();
  return p;
}

// Finds metadata by id, by name or in a local file, and converts it with metaToTerm. Plans that
// the metadata refers to are not loaded here but when their part of the result is forced.
Term loadMetaBuiltin(const Env& env, const MetaSource& source) {
  return catchIOError([&] {
    const realize::ClientStore& store = *env.envRealizeConfig()->rcStore;
    if (source.index() == 0) return metaToTerm(env, store.storeMeta.assocGet(std::get<0>(source), vorl::planMetaValueDecoder()));
    const auto& named = std::get<1>(source);
    // A string is a name to look up in the store, not a file path, even if it looks like one.
    if (named.index() == 1) return metaToTerm(env, store.storeGetByName(std::get<1>(named), vorl::planMetaValueDecoder()));
    const auto& [root, components] = std::get<0>(named);
    const auto* abs = std::get_if<PathRoot::AbsolutePath>(&root.v);
    if (!abs) return customErrorTerm(kMetaFromLocalPaths);
    // Handles parse errors on the spot, so that they become an error value with the parser's
    // message before catchIOError sees them.
    try {
      return metaToTerm(env, codec::runGetTFile(vorl::renderPathFrom(abs->path, components), vorl::planMetaValueDecoder()));
    } catch (const codec::FileParseError& e) {
      return customErrorTerm(e.message());
    }
  });
}

const BuiltinDef& storeMetaBuiltinDef() {
  static const BuiltinDef def = mkBuiltin<vorl::PlanMeta>(
      "store-meta", stage1(metaValuePattern()), [](const Env& env) -> BuiltinImpl<vorl::PlanMeta> {
        // The action may run after this call has returned, so it copies the metadata instead of
        // keeping the reference. By then the pattern has already read the whole value, and a value
        // that is no metadata never reaches the store.
        return [env](const vorl::PlanMeta& meta) -> TermAction { return [env, meta] { return storeMetaBuiltin(env, meta); }; };
      });
  return def;
}

const BuiltinDef& loadMetaBuiltinDef() {
  static const BuiltinDef def = mkBuiltin<MetaSource>(
      "load-meta", stage1(metaSourcePattern()), [](const Env& env) -> BuiltinImpl<MetaSource> {
        return [env](const MetaSource& source) -> TermAction {
          return [env, source] { return loadMetaBuiltin(env, source); };
        };
      });
  return def;
}

const BuiltinDef& planMetaBuiltinDef() {
  using PlanAtom = AtomResult<AtomPattern::PlanPattern>;
  // The metadata comes from the plan held by the argument, so nothing is read from the store. The
  // environment is passed along for the plan references inside the metadata, which load through
  // its store once forced.
  static const BuiltinDef def = mkBuiltin<PlanAtom>(
      "meta", stage1(atomPattern<AtomPattern::PlanPattern>()), [](const Env& env) -> BuiltinImpl<PlanAtom> {
        return [env](const PlanAtom& plan) -> TermAction {
          return [env, plan] { return metaToTerm(env, plan.second->planMeta); };
        };
      });
  return def;
}

}  // namespace zarn::script
