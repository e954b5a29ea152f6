// The "format" builtin: a template text whose "{{name}}" placeholders are filled with the display
// text of a dictionary's entries, and the parser that splits a template into its literal parts
// and placeholders.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

// One placeholder: the name exactly as written between "{{" and the first "}}" after it, and
// the literal text after it, up to the next placeholder or the end.
struct FormatPiece {
  std::string fpVariable;
  std::string fpLiteral;
  friend bool operator==(const FormatPiece&, const FormatPiece&) = default;
};

// A parsed template: the literal text in front of the first placeholder and the placeholders in
// template order. ftPrefix followed by "{{" fpVariable "}}" fpLiteral for each piece spells the
// template exactly.
struct FormatTemplate {
  std::string ftPrefix;
  std::vector<FormatPiece> ftPieces;
  friend bool operator==(const FormatTemplate&, const FormatTemplate&) = default;
};

inline constexpr const char* kFormatSourceName = "<format>";

// Parses a whole template. Every "{{" opens a placeholder (there is no escape) and the
// placeholder's name ends at the first "}}" after it; everything else is literal text. The only
// failure is a placeholder left open at the end of the template: the result is then the
// parser's message, positioned at the end of the template in source "<format>" (lines and
// columns count code points; a tab moves to the next column 8k+1), for example
//   "<format>" (line 1, column 7):
//   unexpected end of input
//   expecting "}}"
std::variant<std::string, FormatTemplate> formatTemplateParser(std::string_view text);

// Fills the template (first) from the variables (second, a dictionary value as
// formatVariablesPattern yields it): the display text of each placeholder's entry in template
// order, the literals verbatim. The first failure is the result (a template that does not
// parse, a missing variable "Missing format variable '<name>'", a value that evaluates to an
// error); entries no placeholder names are never forced, and nothing is forced before the
// action runs. The action throws only what forcing a value throws.
TermAction formatBuiltin(const std::pair<std::string, Term>& args);

// The pattern of the variables: forces the value to its node and yields it when it is a
// dictionary (its entries unforced); fails as the dictionary pattern of any values does.
const TermPattern<Term>& formatVariablesPattern();

// The definition record "builtin:format": one shared value, "<!format>" then "<!format _>".
const BuiltinDef& formatBuiltinDef();

}  // namespace zarn::script
