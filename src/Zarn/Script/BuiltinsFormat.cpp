#include "src/Zarn/Script/BuiltinsFormat.hpp"

#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/Parsec.hpp"
#include "src/Zarn/Script/TermRender.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {

namespace {

constexpr std::u32string_view kCloseBraces = U"}}";

// The message of a placeholder left open: the position after the last character of the template.
std::string unclosedPlaceholderMessage(std::string_view text) {
  const std::string sourceName = kFormatSourceName;
  std::u32string chars = decodeUtf8(text);
  ParseState s(chars, &sourceName);
  while (!s.atEnd()) s.advance();
  ParseError e = s.errorWith(MsgKind::SysUnExpect, "");
  e.messages.push_back(ParseMessage::ofLiteral(MsgKind::Expect, kCloseBraces));
  e.pos.sourceName = sourceName;
  return showParseError(e);
}

// Fills a parsed template.
Term fillTemplate(const FormatTemplate& t, const std::map<std::string, Term>& variables) {
  std::string out = t.ftPrefix;
  for (const FormatPiece& piece : t.ftPieces) {
    auto it = variables.find(piece.fpVariable);
    if (it == variables.end()) return customErrorTerm("Missing format variable '" + piece.fpVariable + "'");
    MatchResult<std::string> rendered = matchPattern(renderPattern(), it->second)();
    if (rendered.index() == 0) return errorTerm(std::get<0>(std::move(rendered)));
    out += std::get<1>(rendered);
    out += piece.fpLiteral;
  }
  return atomTerm(Atom{Atom::S{std::move(out)}});
}

}  // namespace

std::variant<std::string, FormatTemplate> formatTemplateParser(std::string_view text) {
  // "{{" and "}}" are ASCII, and no byte of a multi-byte UTF-8 sequence is, so the template can
  // be split on its bytes; code points matter only for the position of a failure.
  FormatTemplate t;
  std::size_t at = 0;
  while (true) {
    std::size_t open = text.find("{{", at);
    std::string& literal = t.ftPieces.empty() ? t.ftPrefix : t.ftPieces.back().fpLiteral;
    if (open == std::string_view::npos) {
      literal.append(text.substr(at));
      return t;
    }
    literal.append(text.substr(at, open - at));
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return unclosedPlaceholderMessage(text);
    t.ftPieces.push_back(FormatPiece{std::string(text.substr(open + 2, close - open - 2)), std::string()});
    at = close + 2;
  }
}

TermAction formatBuiltin(const std::pair<std::string, std::map<std::string, Term>>& args) {
  return [args]() -> Term {
    std::variant<std::string, FormatTemplate> parsed = formatTemplateParser(args.first);
    if (parsed.index() == 0) return customErrorTerm(std::get<0>(std::move(parsed)));
    return fillTemplate(std::get<1>(parsed), args.second);
  };
}

const BuiltinDef& formatBuiltinDef() {
  static const BuiltinDef d = sharedBuiltin<std::pair<std::string, std::map<std::string, Term>>>(
      "format", stage2(atomPattern<AtomPattern::StringPattern>(), stage1(dictPattern(anyTerm()))), formatBuiltin);
  return d;
}

}  // namespace zarn::script
