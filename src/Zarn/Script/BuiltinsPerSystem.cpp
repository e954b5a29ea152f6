/*
 * Turns a dictionary into a per-system value. One struct pattern splits the argument into the
 * fields named after systems and the default, perSystemBuiltin builds the value or passes the
 * matcher's error on as an error value, and the definition offers this as a function.
 */
#include "src/Zarn/Script/BuiltinsPerSystem.hpp"

#include "src/Zarn/Script/BuiltinsCommon.hpp"

namespace zarn::script {

std::map<SystemName, Term> perSystemKeys(const std::map<std::string, Term>& fields) {
  std::map<SystemName, Term> out;
  for (const auto& [name, value] : fields)
    if (std::optional<SystemName> s = lookupSystemName(name)) out.emplace(*s, value);
  return out;
}

const TermPattern<PerSystemFields>& perSystemPattern() {
  using Fields = std::map<std::string, Term>;
  using Systems = std::map<SystemName, Term>;
  // anyTerm accepts a value without looking at it, so a field holding an error does not make the
  // match fail.
  static const TermPattern<PerSystemFields> p = structPattern(fieldPattern(
      wholePattern(mapPattern<Systems, Fields>(
          [](const Fields& m) { return MatchResult<Systems>(std::in_place_index<1>, perSystemKeys(m)); },
          dictPattern(anyTerm()))),
      "default", anyTerm()));
  return p;
}

Term perSystemBuiltin(const Term& argument) {
  MatchResult<PerSystemFields> r = matchPattern(perSystemPattern(), argument)();
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  // Bound by reference so that the moves below take the terms out of `r`.
  auto& [systems, fallback] = std::get<1>(r);
  return plainTerm(TermNode::PerSystem{DefaultMap<SystemName, Term>{std::move(fallback), std::move(systems)}});
}

const BuiltinDef& perSystemBuiltinDef() {
  static const BuiltinDef def = sharedValueBuiltin("perSystem", [] {
    return builtinFunction(RawString("<!per-system>"), [](const Term& t) -> TermAction {
      return [t] { return perSystemBuiltin(t); };
    });
  });
  return def;
}

}  // namespace zarn::script
