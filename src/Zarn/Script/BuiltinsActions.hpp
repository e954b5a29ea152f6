// Actions: the builtins that make and combine them ("io-return", "io-evaluate", "io-print",
// "io-map", "io-join") and the store actions ("io-write", "io-store-as"). An action does nothing
// until it is run, and does it again at every run; only "io-join" runs its argument, when its
// application is evaluated.
#pragma once

#include <string>

#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

// An action value with no annotations: the description and the step run at every run.
Term actionTerm(RawString description, TermAction step);

// The tagged value "Ok" without arguments.
Term okTerm();

// The message of a "meta" tag given to "io-write" with other than one argument.
std::string metaArgumentCountMessage(std::size_t got);

// Writes the file at `path` whole or not at all: its parent directories are created, the bytes
// go to a temporary file beside it, which replaces the file once everything is written. A
// failure of `write` or of the file system leaves any earlier file as it was.
void writeFileReplacing(const std::string& path, const std::function<void(const std::function<void(const codec::Bytes&)>&)>& write);

// The definition records.
const BuiltinDef& returnActionBuiltin();  // "io-return"
const BuiltinDef& evaluateBuiltin();      // "io-evaluate"
const BuiltinDef& printBuiltin();         // "io-print"
const BuiltinDef& mapActionBuiltin();     // "io-map"
const BuiltinDef& joinActionBuiltin();    // "io-join"
const BuiltinDef& storeBuiltin();         // "io-write"
const BuiltinDef& storeNamedBuiltin();    // "io-store-as"

}  // namespace zarn::script
