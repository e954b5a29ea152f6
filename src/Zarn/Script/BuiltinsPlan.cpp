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

Term storePlanValue(const Env& env, vorl::Plan plan) {
  PlanID id = realize::putStoredPlan(*env.envRealizeConfig()->rcStore, plan);
  return atomTerm(Atom{Atom::Pl{{id, std::make_shared<const vorl::Plan>(std::move(plan))}}});
}

Either<std::string, std::pair<PlanID, vorl::Plan>> loadPlanFile(const std::string& path, const Env& env) {
  using R = Either<std::string, std::pair<PlanID, vorl::Plan>>;
  vorl::Plan plan;
  try {
    plan = codec::runGetTFile(path, vorl::planValueDecoder());
  } catch (const codec::FileParseError& e) {
    return R(std::in_place_index<0>, e.message());
  }
  PlanID id = realize::putStoredPlan(*env.envRealizeConfig()->rcStore, plan);
  return R(std::in_place_index<1>, std::pair<PlanID, vorl::Plan>(id, std::move(plan)));
}

Term planBuiltin(const Env& env, const Term& argument) {
  MatchResult<PlanArg> r = matchPattern(planArgPattern(), argument)();
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  PlanArg& arg = std::get<1>(r);
  if (arg.index() == 0) return storePlanValue(env, std::get<0>(std::move(arg)));
  const auto& [root, components] = std::get<1>(arg);
  const auto* abs = std::get_if<PathRoot::AbsolutePath>(&root.v);
  if (!abs) return customErrorTerm(kPlansFromLocalFiles);
  auto loaded = loadPlanFile(vorl::renderPathFrom(abs->path, components), env);
  if (loaded.index() == 0) return customErrorTerm(std::get<0>(std::move(loaded)));
  auto& [id, plan] = std::get<1>(loaded);
  return atomTerm(Atom{Atom::Pl{{id, std::make_shared<const vorl::Plan>(std::move(plan))}}});
}

const BuiltinDef& planBuiltinDef() {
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
    MetaID id = realize::putStoredMeta(*env.envRealizeConfig()->rcStore, meta);
    return atomTerm(Atom{Atom::StandaloneMeta{id}});
  });
}

Term loadMetaBuiltin(const Env& env, const MetaSource& source) {
  return catchIOError([&] {
    const realize::ClientStore& store = *env.envRealizeConfig()->rcStore;
    if (source.index() == 0) return metaToTerm(env, realize::getStoredMeta(store, std::get<0>(source)));
    const auto& named = std::get<1>(source);
    if (named.index() == 1) return metaToTerm(env, realize::getNamedMeta(store, std::get<1>(named)));
    const auto& [root, components] = std::get<0>(named);
    const auto* abs = std::get_if<PathRoot::AbsolutePath>(&root.v);
    if (!abs) return customErrorTerm(kMetaFromLocalPaths);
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
  static const BuiltinDef def = mkBuiltin<PlanAtom>(
      "meta", stage1(atomPattern<AtomPattern::PlanPattern>()), [](const Env& env) -> BuiltinImpl<PlanAtom> {
        return [env](const PlanAtom& plan) -> TermAction {
          return [env, plan] { return metaToTerm(env, plan.second->planMeta); };
        };
      });
  return def;
}

}  // namespace zarn::script
