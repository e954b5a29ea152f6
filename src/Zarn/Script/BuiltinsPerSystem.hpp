// The builtin "per-system": a dictionary with a field "default" becomes a per-system value with
// that default and, for every field named after a system ("linux-x86-64", "linux-arm-64",
// "all"), that system's value. Other fields are ignored; no value is forced.
#pragma once

#include <map>
#include <utility>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

using PerSystemFields = std::pair<std::map<SystemName, Term>, Term>;  // (system values, default)

// The argument pattern: a dictionary with a field "default"; yields the system fields' values
// and the default's, all unforced.
const TermPattern<PerSystemFields>& perSystemPattern();

// The system values among `fields`: each field whose name is a system name, by exact text.
std::map<SystemName, Term> perSystemKeys(const std::map<std::string, Term>& fields);

// The per-system value of a dictionary (no annotations), or the matcher's error value.
Term perSystemBuiltin(const Term& argument);

// "builtin:perSystem": the one shared function value "<!per-system>".
const BuiltinDef& perSystemBuiltinDef();

}  // namespace zarn::script
