// The builtin "systems": a dictionary from each system name that scripts write ("all",
// "linux-arm-64", "linux-x86-64") to the package function of that system, which turns plans and
// plan components (also inside lists and dictionaries) into packages for it.
#pragma once

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

// The dictionary for env. Its values are made when first read, each on its own.
Term systemsBuiltin(const Env& env);

// "builtin:systems": per environment the dictionary of systemsBuiltin.
const BuiltinDef& systemsBuiltinDef();

}  // namespace zarn::script
