// One whole run of the zarn program: the command line, the settings from the environment, the
// directories, the store, the daemon's address, the evaluation environment and the command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/Zarn/Client/Load.hpp"
#include "src/Zarn/Script/Syntax.hpp"

namespace zarn::client {

// What the run evaluates scripts with: the record of builtins scripts are parsed with and the
// loader of script texts.
struct ClientParts {
  std::shared_ptr<const script::ParseBuiltins<script::BuiltinDef>> parseBuiltins;
  ScriptLoader loadScript = parseAndEvaluate;
};

// Runs the program on its arguments (without the program name) and gives its exit code. Every
// failure ends here: an exit request with its code, any other failure as the program's name,
// ": " and the failure's text on standard error with code 1; standard output is flushed first.
int clientMain(const std::vector<std::string>& args, const ClientParts& parts);

// The same for main's arguments.
int clientMain(int argc, char** argv, const ClientParts& parts);

}  // namespace zarn::client
