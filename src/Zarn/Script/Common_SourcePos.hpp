// Source positions of script text: where an annotation's span starts and ends.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

// A position in a named source: line and column count from 1.
struct SourcePos {
  std::string sourceName;
  std::int64_t sourceLine = 1;
  std::int64_t sourceColumn = 1;

  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

// `"name" (line L, column C)`; the source name is written unchanged, without escapes; with an
// empty source name only the part from "(line " on. The precedence is ignored.
void showsPrec(std::string& out, int prec, const SourcePos& pos);

// The span of a syntax node as a tuple: "(", start, ",", end, ")".
void showsSpan(std::string& out, const SourcePos& start, const SourcePos& end);

// A span (start, end) as the annotation of a syntax node; its record shows it by `showsSpan`.
using SourceSpan = std::pair<SourcePos, SourcePos>;
const ShowDict<SourceSpan>& sourceSpanShowDict();

}  // namespace zarn::script
