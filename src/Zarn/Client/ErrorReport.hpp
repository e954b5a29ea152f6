// The report of a script error: for every entry of the error's trace a header naming the source,
// the span and the entry's label, then the source lines the span covers with markers under or
// around them; last the error's shape.
#pragma once

#include <cstdio>
#include <string>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermShow.hpp"

namespace zarn::client {

// The name of the source of text given on the command line.
inline constexpr const char* kCommandLineSource = "<command-line>";

// Writes the report to `out`. Spans in the source "<command-line>" take their lines from
// `sourceText`; every other span reads the file its start position names, anew for each entry.
// A file that cannot be opened or read raises its failure before that entry's header; what was
// written for earlier entries stays written.
void reportErrorTo(std::FILE* out, const std::string& sourceText, const script::Trace& trace,
                   const script::ErrorShape& shape);

// The report on standard output.
void reportError(const std::string& sourceText, const script::Trace& trace, const script::ErrorShape& shape);

}  // namespace zarn::client
