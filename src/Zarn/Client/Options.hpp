// The command line of `zarn`: the daemon's host and one command (eval, run or build) with its
// script source and, for build, its target system.
//
// The parser is a small declarative one of our own: each level (the top level and each command)
// knows its options and positional words; a command that has its script source hands the words
// it cannot use back to the top level. Help, version, usage errors and shell completion end the
// program with their texts and exit codes.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "src/Data/VORL/SystemName.hpp"

namespace zarn::client {

using vorl::SystemName;

// Where the script text comes from.
struct ExpressionInFile {
  std::string path;  // as written on the command line
};
struct RawExpression {
  std::string text;  // the text given with -E/--expr
};
// ORDER: ExpressionInFile, RawExpression.
using Expression = std::variant<ExpressionInFile, RawExpression>;

struct Eval {
  Expression expression;
};
struct Run {
  Expression expression;
};
struct Build {
  SystemName target;
  Expression expression;
};
// ORDER: Eval, Run, Build.
using ActionType = std::variant<Eval, Run, Build>;

struct Action {
  std::string actionServer;
  ActionType actionType;
};

// How the parse ends when it gives no action: the exit code and what goes to standard output and
// standard error.
struct OptionsEnd {
  int exitCode = 0;
  std::string out;
  std::string err;
};

// The program's version text (one line, without the line break).
extern const char* const kClientVersion;

// Parses the arguments (without the program name). Help, version, a completion request and a
// parse error give their end instead of an action.
std::variant<Action, OptionsEnd> parseClientOptions(const std::vector<std::string>& args);

// The target system named by `word`: "linux-x86-64", "linux-arm-64" or "all", exactly; else the
// message "cannot parse value `<word>'".
std::variant<SystemName, std::string> readTargetSystem(const std::string& word);

}  // namespace zarn::client
