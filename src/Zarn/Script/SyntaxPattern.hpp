// Grammar productions of parameter patterns: a name, or a braced list of field entries, each
// with an optional "?" default expression and an optional "=" sub-pattern.
//
// Each production is made from the productions it calls (wired in SyntaxParser.hpp). Patterns
// carry no span; their default expressions keep the spans `expression` gave them.
#pragma once

#include "src/Zarn/Script/SyntaxBinding.hpp"

namespace zarn::script::grammar {

// "{" ws, the entries, "}": PDict of the entries in source order; else an identifier: PVar.
Production<Pat> dictPattern(Production<std::vector<PatEntry>> patternEntries);
// After an entry's field name: optionally "?" and a default expression, then optionally "="
// and a sub-pattern (PVar of the field name when there is none). Never fails without
// consuming input.
PatternDefault patternDefault(Production<SyntaxTree> expression, Production<Pat> dictPattern);

}  // namespace zarn::script::grammar
