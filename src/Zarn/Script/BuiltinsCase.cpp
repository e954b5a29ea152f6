#include "src/Zarn/Script/BuiltinsCase.hpp"

#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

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

namespace {

// The handlers matched as a dictionary, then the value against the tagged pattern of their cases.
Term caseSelectByPattern(const Term& tagged, const Term& handlers) {
  static const TermPattern<std::map<std::string, Term>> handlersPattern = dictPattern(anyTerm());
  MatchResult<std::map<std::string, Term>> h = matchPattern(handlersPattern, handlers)();
  if (h.index() == 0) return errorTerm(std::get<0>(std::move(h)));
  MatchResult<CaseChoice> choice = matchPattern(taggedPattern(caseHandlersMap(std::get<1>(h))), tagged)();
  if (choice.index() == 0) return errorTerm(std::get<0>(std::move(choice)));
  const CaseChoice& c = std::get<1>(choice);
  return caseApplyHandler(c.first, c.second);
}

}  // namespace

Term caseApplyHandler(const Term& handler, const std::vector<Term>& arguments) {
  Term current = handler;
  for (const Term& argument : arguments) {
    Term forced = forceTerm(current);
    if (const auto* fn = forced.unMu().attachNode.getIf<TermNode::Function>()) {
      current = callTermFun(fn->fn.value, argument);
      continue;
    }
    MatchResult<TermFun> f = matchPattern(funPattern(), forced)();
    if (f.index() == 0) return errorTerm(std::get<0>(std::move(f)));
    current = std::get<1>(f)(argument)();
  }
  return current;
}

Term caseSelectHandler(const Term& tagged, const Term& handlers) {
  // Where the handlers are a dictionary and the value a tagged value whose tag has a handler,
  // the handler is looked up and applied: no pattern is built. Every other case takes the
  // general match below (which reports the failure), on the values forced once here.
  Term forcedHandlers = forceTerm(handlers);
  const auto* dict = forcedHandlers.unMu().attachNode.getIf<TermNode::Dict>();
  if (!dict) return caseSelectByPattern(tagged, forcedHandlers);
  Term forcedTagged = forceTerm(tagged);
  if (const auto* t = forcedTagged.unMu().attachNode.getIf<TermNode::Tagged>()) {
    auto it = dict->entries.find(t->tag);
    if (it != dict->entries.end()) return caseApplyHandler(it->second, t->args);
  }
  return caseSelectByPattern(forcedTagged, forcedHandlers);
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
