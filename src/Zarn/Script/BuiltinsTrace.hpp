// The builtins that reach outside pure computation: "trace" writes a line to the client's
// standard output and passes a value through, "throw" turns a text into an error value, and
// "env" reads a variable of the client process's environment (also behind the "$word" syntax).
#pragma once

#include <string>
#include <utility>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

// Writes the message and a line feed with one call through the client's standard output, without
// flushing, and yields the value unforced.
TermAction traceBuiltin(const std::pair<std::string, Term>& args);
// The error value CustomError of the message, depth 10, no trace.
TermAction throwBuiltin(const std::string& message);
// The variable's value as text (bytes that are not UTF-8 become U+FFFD each), read when the
// action runs; an unset variable gives "Undefined environment variable '<name>'" at depth 0. The
// name's UTF-8 bytes are compared whole with each variable's name, so a name holding "=" or a
// zero byte is never set.
TermAction envBuiltin(const std::string& name);

// The text of bytes read as UTF-8, each byte that is not part of a well-formed sequence
// replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// The definition records "builtin:trace" ("<!trace>", "<!trace _>"), "builtin:throw"
// ("<!throw>") and "builtin:env" ("<!env>"), each one shared value.
const BuiltinDef& traceBuiltinDef();
const BuiltinDef& throwBuiltinDef();
const BuiltinDef& envBuiltinDef();

}  // namespace zarn::script
