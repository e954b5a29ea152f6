/*
 * Turns the rows of systemNamesTable() into a dictionary term whose entries are lazy, so
 * packageBuiltin is applied to env for a system only once that entry is forced.
 */
#include "src/Zarn/Script/BuiltinsSystem.hpp"

#include <map>
#include <string>

#include "src/Zarn/Script/BuiltinsCore.hpp"
#include "src/Zarn/Script/TermEval.hpp"

namespace zarn::script {

Term systemsBuiltin(const Env& env) {
  std::map<std::string, Term> m;
  // Each closure keeps its own copies of env and system, because it can run after this loop has
  // ended.
  for (const auto& [name, system] : systemNamesTable())
    m.emplace(name, lazyTerm([env, system = system] {
                return packageBuiltin(vorl::OtherSystem{system}).value(env).unMu();
              }));
  return plainTerm(TermNode::Dict{std::move(m)});
}

const BuiltinDef& systemsBuiltinDef() {
  static const BuiltinDef def{RawString("builtin:systems"), [](const Env& env) { return systemsBuiltin(env); }};
  return def;
}

}  // namespace zarn::script
