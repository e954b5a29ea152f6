#include "src/Zarn/Script/BuiltinsCase.hpp"

#include "src/Zarn/Script/BuiltinsCommon.hpp"

namespace zarn::script {

std::map<std::string, TermPattern<CaseChoice>> caseHandlersMap(const std::map<std::string, Term>& handlers) {
  std::map<std::string, TermPattern<CaseChoice>> cases;
  for (const auto& entry : handlers) {
    const Term& handler = entry.second;
    cases.emplace_hint(cases.end(), entry.first,
                       fmapPattern([handler](const std::vector<Term>& args) { return CaseChoice(handler, args); },
                                   listPattern(anyTerm())));
  }
  return cases;
}

Term caseApplyHandler(const Term& handler, const std::vector<Term>& arguments) {
  Term current = handler;
  for (const Term& argument : arguments) {
    MatchResult<TermFun> f = matchPattern(funPattern(), current)();
    if (f.index() == 0) return errorTerm(std::get<0>(std::move(f)));
    current = std::get<1>(f)(argument)();
  }
  return current;
}

Term caseSelectHandler(const Term& tagged, const Term& handlers) {
  static const TermPattern<std::map<std::string, Term>> handlersPattern = dictPattern(anyTerm());
  MatchResult<std::map<std::string, Term>> h = matchPattern(handlersPattern, handlers)();
  if (h.index() == 0) return errorTerm(std::get<0>(std::move(h)));
  MatchResult<CaseChoice> choice = matchPattern(taggedPattern(caseHandlersMap(std::get<1>(h))), tagged)();
  if (choice.index() == 0) return errorTerm(std::get<0>(std::move(choice)));
  const CaseChoice& c = std::get<1>(choice);
  return caseApplyHandler(c.first, c.second);
}

TermAction caseBuiltin(const Term& tagged) {
  return [tagged] {
    return builtinFunction(RawString("<!case _>"), [tagged](const Term& handlers) -> TermAction {
      return [tagged, handlers] { return caseSelectHandler(tagged, handlers); };
    });
  };
}

const BuiltinDef& caseBuiltinDef() {
  static const BuiltinDef d =
      sharedValueBuiltin("case", [] { return builtinFunction(RawString("<!case>"), caseBuiltin); });
  return d;
}

}  // namespace zarn::script
