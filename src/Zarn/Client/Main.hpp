// One whole run of the zarn program: the command line, the settings from the environment, the
// directories, the store, the daemon's address, the evaluation environment and the command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/Realize/System.hpp"
#include "src/Zarn/Client/Load.hpp"
#include "src/Zarn/Script/Syntax.hpp"

namespace zarn::client {

// Runs the program on its arguments (without the program name) and gives its exit code. Scripts
// are parsed with the client's table of builtins. Every failure ends here: an exit request with
// its code, any other failure as the program's name, ": " and the failure's text on standard
// error with code 1; standard output is flushed first.
int clientMain(const std::vector<std::string>& args);

// The same for main's arguments, as the run of a program that exits once it returns.
int clientMain(int argc, char** argv);

// What a run takes from outside its arguments and environment: the daemon's port and the record
// of builtins scripts are parsed with (none: the client's table). Tests run the client against a
// daemon on another port and with builtins of their own. A run that `endsProcess` (the program's
// own, which exits once it returns) leaves the script's value and results, and the evaluation
// thread, to the end of the process instead of freeing and ending them, except in builds with the
// address sanitizer, whose leak checks need everything freed.
struct ClientSetup {
  std::string serverPort = realize::defaultServerPort;
  std::shared_ptr<const script::ParseBuiltins<script::BuiltinDef>> parseBuiltins;
  bool endsProcess = false;
};
// clientMain with that setup.
int clientRun(const std::vector<std::string>& args, const ClientSetup& setup);

}  // namespace zarn::client
