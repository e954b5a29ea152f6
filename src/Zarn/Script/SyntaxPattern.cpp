/*
 * Builds two parsers that depend on each other: one reads a name or a braced entry list, the other
 * finishes an entry whose field name its caller passes in. Steps share one ParseState, and
 * sequenced folds each reply into the next, so the last outcome and error describe the whole run.
 */
#include "src/Zarn/Script/SyntaxPattern.hpp"

namespace zarn::script::grammar {

Production<Pat> dictPattern(Production<std::vector<PatEntry>> patternEntries) {
  return [patternEntries = std::move(patternEntries)](ParseState& s) -> Reply<Pat> {
    auto open = openBraceToken(s);
    if (open.ok()) {
      auto entries = sequenced(open, patternEntries(s));
      if (!entries.ok()) return failAs<Pat>(std::move(entries));
      auto close = sequenced(entries, closeBraceToken(s));
      if (!close.ok()) return failAs<Pat>(std::move(close));
      return Reply<Pat>{close.outcome, Pat{Pat::PDict{std::move(*entries.value)}}, std::move(close.error)};
    }
    // The identifier is tried only if the brace failed without consuming input; any other failure
    // is final.
    if (!open.emptyError()) return failAs<Pat>(std::move(open));
    auto name = identifierToken(s);
    // Merging both errors lets the message cover the brace as well as the identifier.
    if (!name.ok()) return failAs<Pat>(alternated(std::move(open.error), std::move(name)));
    return Reply<Pat>{name.outcome, Pat{Pat::PVar{std::move(*name.value)}}, std::move(name.error)};
  };
}

PatternDefault patternDefault(Production<SyntaxTree> expression, Production<Pat> dictPattern) {
  auto defaultValue = optionalP(seqP(questionToken, std::move(expression)));
  auto subPattern = optionalP(seqP(equalsToken, std::move(dictPattern)));
  return [defaultValue = std::move(defaultValue), subPattern = std::move(subPattern)](
             ParseState& s, std::string name) -> Reply<PatEntry> {
    auto def = defaultValue(s);
    if (!def.ok()) return failAs<PatEntry>(std::move(def));
    auto sub = sequenced(def, subPattern(s));
    if (!sub.ok()) return failAs<PatEntry>(std::move(sub));
    // For x ? 1 the pattern becomes PVar x. The name is copied here because the next statement
    // moves it.
    Pat pattern = *sub.value ? std::move(**sub.value) : Pat{Pat::PVar{name}};
    return Reply<PatEntry>{sub.outcome, PatEntry{std::move(name), std::move(pattern), std::move(*def.value)},
                           std::move(sub.error)};
  };
}

}  // namespace zarn::script::grammar
