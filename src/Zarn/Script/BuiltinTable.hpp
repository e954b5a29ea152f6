// The client's builtins: the table of the builtins that scripts name with "!" and the record
// through which the grammar reaches them and the builtins behind the syntax forms.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/Syntax.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

using BuiltinTableEntry = std::pair<std::string, BuiltinDef>;

// The named builtins, each name once, in the table's fixed order. One constant of the program;
// the environment-independent builtins among them build their value once, at first use.
const std::vector<BuiltinTableEntry>& builtinTable();

// The record the client parses every script with: the package, sub-path, current-directory,
// "env", field, tag and "lookup-in" builtins in its first seven fields (the "env" and
// "lookup-in" definitions are the table's own entries) and builtinTable in the eighth.
const std::shared_ptr<const ParseBuiltins<BuiltinDef>>& clientParseBuiltins();

}  // namespace zarn::script
