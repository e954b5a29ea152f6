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

// A template split once into what every filling of it reads: the text in front of the first
// placeholder, then each placeholder's name and the literal after it, up to the first one left
// open (`closed` then false).
struct SplitTemplate {
  std::string text;  // the views below point into it
  bool closed = true;
  std::string_view prefix;
  // `earlier` of a placeholder whose name an earlier one has: the first such one's place, in a
  // template of at most kMarked placeholders; kFirst for every other placeholder.
  static constexpr std::size_t kFirst = static_cast<std::size_t>(-1);
  static constexpr std::size_t kMarked = 16;
  struct Piece {
    std::string_view name;
    std::string_view literal;
    std::size_t earlier = kFirst;
  };
  std::vector<Piece> pieces;
  std::size_t literalBytes = 0;
};

// The template that `fn` fills, where it is what format yields applied to a text (the stage
// that takes the variables); null for any other function. A filling by the template reads as
// the stage's does: the first failure in template order is its result, a placeholder whose name
// has no entry fails with formatMissingTerm, a template left open with formatUnclosedTerm.
const SplitTemplate* formatStageTemplate(const TermFun& fn);
Term formatMissingTerm(std::string_view name);
Term formatUnclosedTerm(const SplitTemplate& t);

// The display text of a value, forced first, appended to `out`: a text or an integer straight
// off its node, any other value through the display pattern. Whether it was; on false, `error`
// holds the failure and `out` is as it was.
bool appendDisplayText(const Term& value, std::string& out, TermError& error);

// The definition record "builtin:format": one shared value, "<!format>" then "<!format _>".
const BuiltinDef& formatBuiltinDef();

}  // namespace zarn::script
