// Loading scripts: a script text parsed with the builtins of the loading environment and
// evaluated in a fresh environment rooted at the script's own directory, script files read whole,
// and the builtin "script", which loads a script from a local file or from a file inside a
// package that it first has the daemon install.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "codec/Exception.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

// A script text that does not parse: "Parse error: " and the parser's description of the
// failure, then a line break.
class ScriptParseError : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

// The largest script file that is read.
inline constexpr std::size_t kMaxScriptBytes = std::size_t(64) << 20;

// A script file that cannot be taken as a script: its bytes are not UTF-8, it is larger than
// kMaxScriptBytes, or it is already being loaded on the way here (an import cycle). The message
// names the file.
class ScriptFileError : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

// A build session that ended without installing the package: the daemon's message.
class InstallFailed : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

// Parses `text` as one script whose positions name `sourceName` (from line 1, column 1) with the
// grammar of env's builtins, and evaluates its expression in the environment of a loaded script:
// no scopes, `baseDirectory` as its directory, env's handles. Nothing of the value is forced. A
// text that does not parse raises ScriptParseError.
Term loadScript(const Env& env, const std::string& sourceName, const std::string& baseDirectory,
                std::u32string_view text);

// Reads the file at `path` whole (UTF-8, nothing translated), closes it and loads it with the path
// as source name and the path's directory as base directory. A file that cannot be read raises
// std::system_error naming the path; one that is not UTF-8 or too large, or that is already being
// loaded on the way to env, raises ScriptFileError.
Term readScriptFile(const Env& env, const std::string& path);

// The directory part of a path: "." when it holds no "/"; otherwise what comes before the last
// "/", without the "/" characters that end it unless it is made of "/" only.
std::string scriptDirectory(const std::string& path);

// Runs one build session for the package through env's realize configuration and returns once
// the daemon has completed it. A failed install raises InstallFailed with the daemon's message;
// a broken session raises what the session raised.
void installPackage(const Env& env, const vorl::PackageID<vorl::SystemName>& package);

// "builtin:import" (the script name "script"): per environment the function value "<!import>"
// that loads the script at its argument, a path (a text, a path value, a plan or a plan
// component) when the application is forced. A local path is read directly; a path in a plan
// component or a package has the package installed first and is read below the package root.
// An argument that is no path gives the matcher's error value.
const BuiltinDef& importBuiltin();

}  // namespace zarn::script
