// Loading the command's script: its text from a file or from the command line, its value
// checked against the shape the command expects, and the error report when it does not match.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "src/Zarn/Client/ErrorReport.hpp"
#include "src/Zarn/Client/Options.hpp"
#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::client {

// The request to end the program with this exit code, after standard output is flushed.
struct ExitRequest {
  int code;
};

// Parses and evaluates one script text: the environment, the source name, the base directory and
// the text. Gives the script's value, not yet forced; a text that does not parse raises a
// failure "Parse error: ...".
using ScriptLoader =
    std::function<script::Term(const script::Env&, const std::string&, const std::string&, const std::string&)>;

// The loader over the script grammar: parses with the environment's builtins and evaluates in
// the environment of a loaded script (no scopes, the base directory as its directory).
script::Term parseAndEvaluate(const script::Env& env, const std::string& sourceName, const std::string& baseDir,
                              const std::string& text);

// The directory part of a path as typed: everything before its last "/" without the trailing
// "/"s, "." without any "/", the leading "/"s for a file in the root.
std::string directoryPart(const std::string& path);

// Where a script comes from: its text, source name, base directory and the text error reports
// are given (empty for a file). Reading a file that cannot be read raises its failure.
struct ScriptSource {
  std::string text;
  std::string sourceName;
  std::string baseDir;
  std::string reportText;
};
ScriptSource scriptSource(const Expression& expression);

// Loads the expression and matches its value against `expected`: the report text and the
// matched value. A value that is an error or has another shape is reported on standard output
// and ends the program with code 1 (ExitRequest).
template <class A>
std::pair<std::string, A> loadExpression(const ScriptLoader& load, const script::Env& env,
                                         const script::TermPattern<A>& expected, const Expression& expression) {
  ScriptSource src = scriptSource(expression);
  script::Term value = load(env, src.sourceName, src.baseDir, src.text);
  script::MatchResult<A> r = script::matchPattern(expected, value)();
  if (r.index() == 0) {
    const script::TermError& e = std::get<0>(r);
    reportError(src.reportText, e.trace, e.shape);
    throw ExitRequest{1};
  }
  return {std::move(src.reportText), std::get<1>(std::move(r))};
}

}  // namespace zarn::client
