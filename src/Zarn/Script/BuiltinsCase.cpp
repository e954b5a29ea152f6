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

Term caseApplyHandler(const Term& handler, const TagArgs& arguments, std::size_t from) {
  Term current = handler;
  for (std::size_t i = from; i < arguments.size(); ++i) {
    const Term& argument = arguments[i];
    // A function is called without building the annotations of the layers on the way to it.
    if (const Term* layer = forcedLayerInPlace(current))
      if (const auto* fn = layer->unMu().attachNode.getIf<TermNode::Function>()) {
        current = callTermFun(fn->fn.value, argument);
        continue;
      }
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
  // the handler is looked up and applied: no pattern is built, and the two are read off the
  // layers under their memo cells, without building their annotations. Every other case takes
  // the general match below (which reports the failure), on the values forced once here.
  if (const Term* handlersLayer = forcedLayerInPlace(handlers))
    if (const auto* dict = handlersLayer->unMu().attachNode.getIf<TermNode::Dict>())
      if (const Term* taggedLayer = forcedLayerInPlace(tagged))
        if (const auto* t = taggedLayer->unMu().attachNode.getIf<TermNode::Tagged>()) {
          auto it = dict->entries.find(t->tag);
          if (it != dict->entries.end()) return caseApplyHandler(it->second, t->args);
        }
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

namespace {

// The second stage holds the value as the cell of its term, and selects when it is applied.
Term caseSecondStage(const Term& tagged) {
  static const RawString label("<!case _>");
  DirectFun second{[](const std::shared_ptr<const void>& kept, const Term& handlers) {
                     return caseSelectHandler(Term(std::static_pointer_cast<const Term::Cell>(kept)), handlers);
                   },
                   tagged.cell()};
  return builtinFunction(label, TermFun(std::move(second)));
}

// The first stage makes the second without looking at the value; applied to both at once, it
// selects without making the second stage.
Term caseFirstStage() {
  DirectFun first{[](const std::shared_ptr<const void>&, const Term& tagged) { return caseSecondStage(tagged); },
                  nullptr,
                  [](const std::shared_ptr<const void>&, const Term& tagged, const Term& handlers) {
                    guardNesting();
                    return caseSelectHandler(tagged, handlers);
                  },
                  nullptr, false, true};
  return builtinFunction(RawString("<!case>"), TermFun(std::move(first)));
}

}  // namespace

TermAction caseBuiltin(const Term& tagged) {
  return [tagged] { return caseSecondStage(tagged); };
}

const BuiltinDef& caseBuiltinDef() {
  static const BuiltinDef d = sharedValueBuiltin("case", caseFirstStage);
  return d;
}

}  // namespace zarn::script
