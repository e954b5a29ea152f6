// The "case" builtin: branches on the tag of a tagged value. Given the value and then a
// dictionary of handlers keyed by tag name, it applies the handler of the value's tag to the
// tag's arguments, first argument first; a tag without arguments yields its handler unforced.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

// For each handler name, the case that turns the tag's arguments (unforced) into the pair
// (handler, arguments).
using CaseChoice = std::pair<Term, TagArgs>;
std::map<std::string, TermPattern<CaseChoice>> caseHandlersMap(const std::map<std::string, Term>& handlers);

// The handler applied to the arguments one at a time, from the one at `from` on; each value
// applied to must be a function.
Term caseApplyHandler(const Term& handler, const TagArgs& arguments, std::size_t from = 0);

// The second stage: the handlers must be a dictionary (checked first), the value a tagged value
// whose tag names a handler.
Term caseSelectHandler(const Term& tagged, const Term& handlers);

// The first stage: the partial application "<!case _>" holding the value, which it does not
// look at.
TermAction caseBuiltin(const Term& tagged);

// The definition record "builtin:case": one shared value labelled "<!case>".
const BuiltinDef& caseBuiltinDef();

}  // namespace zarn::script
