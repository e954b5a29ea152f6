// Loading the command's script: its text from a file or from the command line, its value
// checked against the shape the command expects, and the error report when it does not match.
#pragma once

#include <optional>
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

// The script's value, not yet forced, and the text error reports about it are given: a file is
// read and loaded under its path as typed (the text is then empty), a command-line text under
// "<command-line>" with "." as its directory. A file that cannot be read and a text that does not
// parse raise their failures.
std::pair<std::string, script::Term> loadScriptValue(const script::Env& env, const Expression& expression);

// Matches a loaded value against `expected`: the matched value; a value that is an error or has
// another shape is reported (with `reportText`) as loadExpression reports it, ending the program.
template <class A>
A matchLoaded(const std::string& reportText, const script::TermPattern<A>& expected, const script::Term& value) {
  script::MatchResult<A> r = script::matchPattern(expected, value)();
  if (r.index() == 0) {
    const script::TermError& e = std::get<0>(r);
    reportError(reportText, e.trace, e.shape);
    throw ExitRequest{1};
  }
  return std::get<1>(std::move(r));
}

// Loads the expression and matches its value against `expected`: the report text and the
// matched value. A value that is an error or has another shape is reported on standard output
// and ends the program with code 1 (ExitRequest). With `loaded`, the script's value is moved
// there once it has matched instead of being freed here.
template <class A>
std::pair<std::string, A> loadExpression(const script::Env& env, const script::TermPattern<A>& expected,
                                         const Expression& expression,
                                         std::optional<script::Term>* loaded = nullptr) {
  auto [reportText, value] = loadScriptValue(env, expression);
  A matched = matchLoaded(reportText, expected, value);
  if (loaded) loaded->emplace(std::move(value));
  return {std::move(reportText), std::move(matched)};
}

}  // namespace zarn::client
