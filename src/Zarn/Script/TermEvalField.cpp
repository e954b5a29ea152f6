#include "src/Zarn/Script/TermEvalField.hpp"

#include <memory>

#include "src/Zarn/Script/BuiltinsCommon.hpp"

namespace zarn::script {

namespace {

using DictField = std::pair<Term, Term>;  // (the other fields as one dictionary, the field)
using PerSys = DefaultMap<SystemName, Term>;
using PlanPair = AtomResult<AtomPattern::PlanPattern>;
using FieldSource = Either<Either<DictField, PerSys>, PlanPair>;

TermPattern<FieldSource> fieldSourcePattern(const std::string& name) {
  auto dict = structPattern(fieldPattern(wholePattern(anyTerm()), name, anyTerm()));
  auto source = altPattern(altPattern(dict, perSysPattern(anyTerm())), atomPattern<AtomPattern::PlanPattern>());
  return withErrorPattern(source, TermError{0, {}, ErrorShape{ErrorShape::CustomError{fillName(kCannotGetFieldFormat, name)}}});
}

}  // namespace

Term fieldBuiltin(const std::string& name, const Term& value) {
  MatchResult<FieldSource> r = matchPattern(fieldSourcePattern(name), value)();
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  const FieldSource& source = std::get<1>(r);
  if (source.index() == 1) {
    const PlanPair& plan = std::get<1>(source);
    return atomTerm(Atom{Atom::PlComponent{{ComponentID{plan.first, name}, plan.second}}});
  }
  const auto& inner = std::get<0>(source);
  if (inner.index() == 0) return std::get<0>(inner).second;
  const PerSys& values = std::get<1>(inner);
  std::optional<SystemName> system = lookupSystemName(name);
  if (!system)
    return errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{fillName(kUnhandledFieldSourceFormat, name)}}});
  auto it = values.defaultMapMap.find(*system);
  return it == values.defaultMapMap.end() ? values.defaultMapVal : it->second;
}

BuiltinDef fieldBuiltinDef(const std::string& name) {
  Term accessor = plainTerm(TermNode::Function{{RawString::lazy([name] { return fillName("<!field %s>", name); }),
                                                [name](const Term& t) -> TermAction {
                                                  return [name, t] { return fieldBuiltin(name, t); };
                                                }}});
  return BuiltinDef{RawString::lazy([name] { return fillName("builtin:field:%s", name); }),
                    [accessor](const Env&) { return accessor; }};
}

const BuiltinDef& lookupBuiltin() {
  static const BuiltinDef def{RawString("builtin:lookup"), [](const Env& env) {
    auto lookup = [env](const Term& key) -> TermAction {
      return [env, key] {
        MatchResult<std::string> r = matchPattern(atomPattern<AtomPattern::StringPattern>(), key)();
        if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
        return fieldBuiltinDef(std::get<1>(r)).value(env);
      };
    };
    return plainTerm(TermNode::Function{{RawString("<!lookup>"), std::move(lookup)}});
  }};
  return def;
}

}  // namespace zarn::script
