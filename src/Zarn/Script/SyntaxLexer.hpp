// Lexical layer of the script language: whitespace and "#" comments, character and punctuation
// tokens, keywords, string literals and the layout of indented strings, path segments, words,
// number literals and identifiers. Every token is a parser of Parsec.hpp; none skips whitespace
// unless its description says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/Zarn/Script/Parsec.hpp"

namespace zarn::script {

// ---- character classes ----

// Space, tab and line feed: the only characters that separate tokens.
inline bool isWhitespaceChar(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n'; }
bool notNewline(char32_t c);
// "_": the one non-letter that may begin an identifier.
bool isIdentStartSymbol(char32_t c);
// "-", "_" and "'": the punctuation an identifier may hold after its first character.
bool isIdentRestSymbol(char32_t c);
inline bool isIdentUnderscore(char32_t c) { return isIdentStartSymbol(c); }
inline bool isIdentPunctuation(char32_t c) { return isIdentRestSymbol(c); }
bool notDoubleQuote(char32_t c);
bool notApostrophe(char32_t c);
// Whitespace by the Unicode space test, or one of ")", "/" and ";".
bool isPathTerminator(char32_t c);

// ---- whitespace and comments ----

// One whitespace character, or one comment: "#" up to and including the next line feed, or up
// to the end of the input when the last line is a comment.
Reply<Unit> skipSpaceItem(ParseState& s);
// Zero or more whitespace items.
Reply<Unit> skipSpaces(ParseState& s);
// One or more whitespace items.
Reply<Unit> skipSpaces1(ParseState& s);

// ---- punctuation lexemes (whitespace around the character as named) ----

Reply<Unit> pipeToken(ParseState& s);          // ws "|"
Reply<Unit> equalsToken(ParseState& s);        // try(ws "=") ws
Reply<Unit> questionToken(ParseState& s);      // try(ws "?") ws
Reply<Unit> colonToken(ParseState& s);         // try(ws ":" ws)
Reply<Unit> closeBracketToken(ParseState& s);  // ws "]"
Reply<Unit> openBraceToken(ParseState& s);     // "{" ws
Reply<Unit> commaToken(ParseState& s);         // "," ws
Reply<Unit> openBracketToken(ParseState& s);   // "[" ws
Reply<Unit> openParenToken(ParseState& s);     // "(" ws
Reply<Unit> semicolonLexeme(ParseState& s);    // ws ";"
Reply<char32_t> dotChar(ParseState& s);
Reply<char32_t> closeBraceToken(ParseState& s);
Reply<char32_t> closeParenToken(ParseState& s);
Reply<char32_t> semicolonChar(ParseState& s);

// ---- keywords and literal texts ----

inline constexpr std::u32string_view kReturnText = U"return";
inline constexpr std::u32string_view kInText = U"in";
inline constexpr std::u32string_view kRunText = U"run";
inline constexpr std::u32string_view kCalcText = U"calc";
inline constexpr std::u32string_view kWithText = U"with";
inline constexpr std::u32string_view kDefText = U"def";
inline constexpr std::u32string_view kDefStarText = U"def*";
inline constexpr std::u32string_view kFunText = U"fun";
inline constexpr std::u32string_view kFromText = U"from";
inline constexpr std::u32string_view kAndText = U"and";
inline constexpr std::u32string_view kRecText = U"rec";
inline constexpr std::u32string_view kDoText = U"do";
inline constexpr std::u32string_view kImportText = U"import";
inline constexpr std::u32string_view kAssignText = U":=";
inline constexpr std::u32string_view kPercentText = U"%";
inline constexpr std::u32string_view kParenOpenText = U"(";
inline constexpr std::u32string_view kParenCloseText = U")";
inline constexpr std::u32string_view kSemicolonText = U";";
inline constexpr std::u32string_view kIndentedQuote = U"''";
inline constexpr std::u32string_view kDefaultSystemText = U"default";

// Labels of the kinds of expression in parse errors, outermost first.
inline constexpr const char* kTightExpressionLabel = "tight expression";
inline constexpr const char* kAtExpressionLabel = "@-expression";
inline constexpr const char* kPathExpressionLabel = "path expression";
inline constexpr const char* kAtomicExpressionLabel = "atomic expression";

// Backtracked word keywords: the text, then one or more whitespace items.
Reply<Unit> keywordReturn(ParseState& s);
Reply<Unit> keywordIn(ParseState& s);
Reply<Unit> keywordRun(ParseState& s);
Reply<Unit> keywordCalc(ParseState& s);
Reply<Unit> keywordWith(ParseState& s);
Reply<Unit> keywordDef(ParseState& s);
Reply<Unit> keywordDefStar(ParseState& s);
Reply<Unit> keywordFun(ParseState& s);
Reply<Unit> keywordFrom(ParseState& s);
// try(ws "and" ws1).
Reply<Unit> keywordAnd(ParseState& s);
// Plain literal texts.
Reply<Unit> keywordDo(ParseState& s);
Reply<Unit> keywordImport(ParseState& s);
Reply<Unit> assignToken(ParseState& s);
Reply<Unit> percentToken(ParseState& s);
Reply<Unit> parenOpenKeyword(ParseState& s);  // "(" ws
Reply<Unit> parenCloseToken(ParseState& s);   // ws ")"
Reply<Unit> semicolonToken(ParseState& s);

// True when the input holds "rec" directly followed by an identifier character: then the word is
// an identifier (such as `record`), not the prefix of a dictionary literal.
bool recStartsIdentifier(const ParseState& s);
// The optional "rec" in front of a dictionary literal: try("rec" ws), never failing. Yields true
// when the prefix was read. A word that begins with "rec" and goes on as an identifier is not
// the prefix: the result is then false with nothing consumed.
Reply<bool> recPrefix(ParseState& s);

// ---- end of input ----

// Zero or more whitespace items, then the end of the input.
Reply<Unit> endOfScript(ParseState& s);

// ---- identifiers, words and numbers ----

// A letter (label "letter"), else "_".
Reply<char32_t> identStartChar(ParseState& s);
// A letter or number (label "letter or digit"), else one of "-_'".
Reply<char32_t> identRestChar(ParseState& s);
// A start character, then as many following characters as there are.
Reply<std::string> identifier(ParseState& s);
// `identifier` labelled "identifier".
Reply<std::string> identifierToken(ParseState& s);
// Where the name that begins here ends when it is all ASCII and ends at an ASCII character or
// the end of the input (`identifier` reads it at once, each character one column on); null when
// no name begins here or it goes on past ASCII.
const char32_t* asciiNameEnd(const ParseState& s);
// The ASCII characters [from, to) as a text.
std::string asciiText(const char32_t* from, const char32_t* to);
// One character of general category L* or N*; no label.
Reply<char32_t> letterOrDigit(ParseState& s);
// A letter or digit (label "letter or digit"), else "_".
Reply<char32_t> wordChar(ParseState& s);
// One or more word characters: the word after "$".
Reply<std::string> dollarWordText(ParseState& s);
// One ASCII digit, label "digit".
Reply<char32_t> digitChar(ParseState& s);
// One or more digits, as written.
Reply<std::u32string> digitsToken(ParseState& s);
// Digits folded as value * 10 + digit in wrapping signed 64-bit arithmetic.
std::int64_t digitsValue(std::u32string_view digits);
// One or more digits as a signed 64-bit value. A literal of 2^63 or more is a consumed failure
// naming the literal, never a wrapped value.
Reply<std::int64_t> numberLiteral(ParseState& s);

// ---- string literals ----

// The character a backslash escape stands for: n, r and t for their controls, any other
// character itself.
char32_t escapeChar(char32_t c);
// A double-quoted string literal: its text with escapes resolved.
Reply<std::u32string> doubleQuotedString(ParseState& s);
// An indented string literal '' ... '': its pieces joined and laid out by `stripIndent`.
Reply<std::u32string> indentedString(ParseState& s);
// Either form, the double-quoted one tried first: the literal's text.
Reply<std::u32string> stringLiteralText(ParseState& s);

// Removes the indentation the non-blank lines share (at most 10000 characters), empties blank
// lines, drops the empty lines at the start and ends every line with a line feed.
std::u32string stripIndent(std::u32string_view input);

// ---- path segments ----

// One or more characters that are not path terminators: the text of a path segment.
Reply<std::u32string> pathSegmentText(ParseState& s);

}  // namespace zarn::script
