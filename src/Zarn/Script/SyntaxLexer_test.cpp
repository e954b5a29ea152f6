/*
 * Runs lexer tokens on short inputs and compares outcome, value, error text and stopping place
 * with tables of expected results. Each token is wrapped as a function from input text to a Ran,
 * so tokens with different result types share one table. lex parses the input once with messages
 * and once muted, and check holds the second run to the first before it compares the row. A row
 * can leave out its error or position, but the agreement of the two runs is tested regardless.
 * Pending expectations, which show only when one token follows another, are tested outside the
 * tables by joining two parsers.
 */
#include "src/Zarn/Script/SyntaxLexer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {
namespace {

// Both runs reduced to plain strings, numbers and flags. value is empty after a failure and also
// after a success that yields Unit, so only outcome tells the two apart.
struct Ran {
  Outcome outcome;
  std::string value;  // UTF-8 of the value when it is text
  std::string error;
  // Where the state stood after the run, counted from 1 and filled in after failures too. A column
  // is one code point, except that a tab moves to the next stop: from column 1 to 9, and from
  // column 5 also to 9.
  std::int64_t line, column;
  // The same token run with its errors muted, as the first run of a parse does: it must take
  // the same steps and keep its errors bare.
  Outcome quietOutcome;
  std::string quietValue;
  std::int64_t quietLine, quietColumn;
  // Asked of successes as well as failures, because a successful reply can carry expectations for
  // the token that follows.
  bool quietBare;
};

// One overload for each result type a tested token yields; a token with another type needs its own
// here. Numbers come back as decimal text, so "007" gives "7", and Unit gives "", which is why
// most punctuation rows have an empty value.
std::string toText(const std::string& v) { return v; }
std::string toText(const std::u32string& v) { return encodeUtf8(v); }
std::string toText(char32_t c) { return encodeUtf8(std::u32string(1, c)); }
std::string toText(std::int64_t v) { return std::to_string(v); }
std::string toText(bool b) { return b ? "true" : "false"; }
std::string toText(Unit) { return ""; }

// Calls the same parser object twice, so p must not carry anything over from the first call; if it
// did, the two runs would differ and check would report it.
template <class P>
Ran lex(P p, const std::string& input) {
  auto [r, stop] = testing::parseText(p, input);
  // Kept in a local declared before the state, since the state walks the characters by pointer and
  // the text has to outlive it.
  const std::u32string text = decodeUtf8(input);
  ParseState quiet(text, static_cast<const std::string*>(nullptr));
  // Must be set before the parser is called: productions read the flag while they run to choose
  // between bare errors and full ones.
  quiet.keepMessages = false;
  auto q = p(quiet);
  // A failed reply holds no value, so the value is read only after ok(). The muted position is
  // taken from the state itself, after p has moved it.
  return Ran{r.outcome, r.ok() ? toText(*r.value) : std::string(), showParseError(r.error), stop.line, stop.column,
             q.outcome, q.ok() ? toText(*q.value) : std::string(), quiet.line, quiet.column, q.error.bare()};
}

using Lexer = std::function<Ran(const std::string&)>;
// Hides the parser's type behind a common function type and keeps its own copy of p, so the result
// can be stored in a table row and called for many inputs.
template <class P>
Lexer lexer(P p) {
  return [p](const std::string& in) { return lex(p, in); };
}

// One token on one input: the outcome, the value when it succeeds, the error text when it fails
// (or "" to skip checking it) and where it stopped when it succeeds.
struct Case {
  const char* what;
  Lexer token;
  std::string input;
  Outcome outcome;
  std::string value;
  // Because "" means unchecked, a row cannot demand that the error text be empty.
  std::string error = "";
  // Lines count from 1, so a line of 0 can mean unchecked. It switches off the column too: a
  // column given without a line is ignored.
  std::int64_t line = 0, column = 0;
};

// Uses EXPECT, not ASSERT, so one failing row does not hide those after it; the row's label is
// printed to tell them apart.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Ran r = c.token(c.input);
    EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << r.error;
    // The muted run is compared with the first run and not with the row. A row that gives no
    // position therefore still requires both runs to stop at the same place.
    EXPECT_EQ(r.quietOutcome, r.outcome) << c.what << " (muted)";
    EXPECT_EQ(r.quietValue, r.value) << c.what << " (muted)";
    EXPECT_EQ(std::make_pair(r.quietLine, r.quietColumn), std::make_pair(r.line, r.column)) << c.what << " (muted)";
    EXPECT_TRUE(r.quietBare) << c.what << " (muted)";
    // A failing row's value is never looked at, so such rows leave it "". An empty success does
    // have a value to check, such as the "false" of recPrefix.
    if (r.outcome == Outcome::ConsumedOk || r.outcome == Outcome::EmptyOk) {
      EXPECT_EQ(r.value, c.value) << c.what;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.what;
    }
    // Not limited to successes: a failing row that gives a line would have its stopping place
    // checked as well.
    if (c.line) {
      EXPECT_EQ(r.line, c.line) << c.what;
      EXPECT_EQ(r.column, c.column) << c.what;
    }
  }
}

// The first half of each name says whether input was consumed, the second whether the token
// succeeded. The difference between the errors matters to callers: after an empty error another
// alternative may be tried at the same place, while a consumed error commits the parse.
constexpr auto COK = Outcome::ConsumedOk;
constexpr auto EOK = Outcome::EmptyOk;
constexpr auto CERR = Outcome::ConsumedError;
constexpr auto EERR = Outcome::EmptyError;

TEST(Whitespace, ItemsAndComments) {
  auto sp = lexer(skipSpaces), sp1 = lexer(skipSpaces1), item = lexer(skipSpaceItem);
  check({
      {"empty input skips nothing", sp, "", EOK, "", "", 1, 1},
      {"empty input needs one item", sp1, "", EERR, "", "(line 1, column 1):\nunexpected end of input\nexpecting \"#\""},
      {"run of blanks", sp, " \t\n x", COK, "", "", 2, 2},
      {"tab at column 1", sp, "\tx", COK, "", "", 1, 9},
      {"comment then line", sp, "# note\nx", COK, "", "", 2, 1},
      {"empty comment", sp, "#\nx", COK, "", "", 2, 1},
      {"comment holding hashes", sp, "# a # b\n", COK, "", "", 2, 1},
      {"comment on the last line without line feed", sp, "  # last", COK, "", "", 1, 9},
      {"lone hash at end", sp, "#", COK, "", "", 1, 2},
      {"comment line ending in CR LF", item, "# x\r\ny", COK, "", "", 2, 1},
      {"carriage return stops the run", sp, " \r", COK, "", "", 1, 2},
      {"carriage return is no item", sp1, "\r", EERR, "",
       "(line 1, column 1):\nunexpected \"\\r\"\nexpecting \"#\""},
      {"form feed is no item", sp1, "\f", EERR, ""},
      {"no-break space is no item", sp1, "\xC2\xA0", EERR, "",
       "(line 1, column 1):\nunexpected \"\\160\"\nexpecting \"#\""},
  });
}

// The blanks are consumed and the run succeeds at column 3, yet it could still have gone on with a
// comment. That open "#" is merged with the ";" wanted at the same place, so the message lists
// both.
TEST(Whitespace, HintOfTheRunJoinsTheNextToken) {
  auto p = seqP(skipSpaces, [](ParseState& s) { return charToken(s, ';'); });
  EXPECT_EQ(lex(p, "  x").error, "(line 1, column 3):\nunexpected \"x\"\nexpecting \"#\" or \";\"");
}

TEST(Punctuation, LexemesAndBacktracking) {
  check({
      {"equals with blanks", lexer(equalsToken), " = x", COK, "", "", 1, 4},
      {"blank given back without =", lexer(equalsToken), " x", EERR, "", "", 0, 0},
      {"colon with blanks", lexer(colonToken), " : x", COK, "", "", 1, 4},
      {"blank then no colon", lexer(colonToken), "  x", EERR, ""},
      {"close bracket after blanks", lexer(closeBracketToken), " ]", COK, "", "", 1, 3},
      {"close bracket commits to its blanks", lexer(closeBracketToken), " x", CERR, "",
       "(line 1, column 2):\nunexpected \"x\"\nexpecting \"#\" or \"]\""},
      {"semicolon lexeme commits", lexer(semicolonLexeme), " x", CERR, ""},
      {"open brace skips after", lexer(openBraceToken), "{ \n x", COK, "", "", 2, 2},
      {"dot char", lexer(dotChar), ".", COK, "."},
      {"pipe", lexer(pipeToken), "  |", COK, "", "", 1, 4},
      // Whitespace of every kind and comments before and after the character, and the input
      // ending anywhere.
      {"equals alone", lexer(equalsToken), "=", COK, "", "", 1, 2},
      {"equals after a line feed and a tab", lexer(equalsToken), "\n\t= x", COK, "", "", 2, 11},
      {"equals after a comment", lexer(equalsToken), " # c\n = x", COK, "", "", 2, 4},
      {"equals then a comment", lexer(equalsToken), " =# c\n\tx", COK, "", "", 2, 9},
      {"comment given back without =", lexer(equalsToken), " # c\n x", EERR, ""},
      {"blanks at the end given back", lexer(equalsToken), "  ", EERR, ""},
      {"nothing left for equals", lexer(equalsToken), "", EERR, ""},
      {"question with blanks", lexer(questionToken), "\t? x", COK, "", "", 1, 11},
      {"colon after a comment", lexer(colonToken), "#c\n:x", COK, "", "", 2, 2},
      {"semicolon directly", lexer(semicolonLexeme), ";x", COK, "", "", 1, 2},
      {"semicolon after a line feed", lexer(semicolonLexeme), "\n ;", COK, "", "", 2, 3},
      {"semicolon after a comment", lexer(semicolonLexeme), " # c\n;", COK, "", "", 2, 2},
      {"no semicolon, no blank", lexer(semicolonLexeme), "x", EERR, ""},
      {"blanks then the end for a semicolon", lexer(semicolonLexeme), " \t", CERR, ""},
      {"nothing left for a semicolon", lexer(semicolonLexeme), "", EERR, ""},
      {"close bracket after a tab", lexer(closeBracketToken), "\t]", COK, "", "", 1, 10},
  });
}

// The return, def, fun and and keywords need whitespace or a comment after them, and fail without
// consuming so that the word can be read again as a name. The error may still point further on:
// "returns" reports column 7, where the blank was missing. keywordDo has no such way back, and
// "dx" is a consumed error. keywordAnd also takes the whitespace before it, and gives that back on
// failure.
TEST(Keywords, NeedWhitespaceAndBacktrack) {
  check({
      {"return and blank", lexer(keywordReturn), "return x", COK, "", "", 1, 8},
      {"return and comment", lexer(keywordReturn), "return# c\nx", COK, "", "", 2, 1},
      {"returns is a word", lexer(keywordReturn), "returns", EERR, "",
       "(line 1, column 7):\nunexpected \"s\"\nexpecting \"#\""},
      {"return before paren", lexer(keywordReturn), "return(", EERR, ""},
      {"return before carriage return", lexer(keywordReturn), "return\r", EERR, ""},
      {"capital Return", lexer(keywordReturn), "Return x", EERR, "",
       "(line 1, column 1):\nunexpected \"R\"\nexpecting \"return\""},
      {"def before star", lexer(keywordDef), "def* a", EERR, ""},
      {"def star", lexer(keywordDefStar), "def* a", COK, "", "", 1, 6},
      {"def star then letter", lexer(keywordDefStar), "def*a", EERR, ""},
      {"fun before brace", lexer(keywordFun), "fun{", EERR, ""},
      {"fun blank brace", lexer(keywordFun), "fun {", COK, "", "", 1, 5},
      {"and between bindings", lexer(keywordAnd), " and b", COK, "", "", 1, 6},
      {"android is no separator", lexer(keywordAnd), " android", EERR, ""},
      {"and after a line feed, a tab after it", lexer(keywordAnd), "\nand\tb", COK, "", "", 2, 9},
      {"and directly", lexer(keywordAnd), "and b", COK, "", "", 1, 5},
      {"and then a comment", lexer(keywordAnd), " and# c\nb", COK, "", "", 2, 1},
      {"and after a comment", lexer(keywordAnd), " # c\nand b", COK, "", "", 2, 5},
      {"and at the end", lexer(keywordAnd), " and", EERR, ""},
      {"an at the end", lexer(keywordAnd), " an", EERR, ""},
      {"and before a paren", lexer(keywordAnd), "\n\tand(", EERR, ""},
      {"blanks alone are no and", lexer(keywordAnd), "  ", EERR, ""},
      {"do is plain text", lexer(keywordDo), "dx", CERR, "",
       "(line 1, column 1):\nunexpected \"x\"\nexpecting \"do\""},
      {"do at end after d", lexer(keywordDo), "d", CERR, "",
       "(line 1, column 1):\nunexpected end of input\nexpecting \"do\""},
      {"paren close after blanks", lexer(parenCloseToken), "  )", COK, "", "", 1, 4},
      {"paren close commits", lexer(parenCloseToken), " x", CERR, ""},
      {"assign", lexer(assignToken), ":=", COK, ""},
  });
}

// The absence of the prefix is a success with false, not an error. "rec" counts only when the next
// character cannot continue a name, so "record", "rec_x" and "rec'" are left untouched. After a
// match the whitespace and comments are skipped too, and the token stops in front of the brace.
TEST(Keywords, RecPrefix) {
  auto rec = lexer(recPrefix);
  check({
      {"rec brace", rec, "rec{", COK, "true", "", 1, 4},
      {"rec blank brace", rec, "rec {", COK, "true", "", 1, 5},
      {"rec, comment, brace", rec, "rec\n# c\n{", COK, "true", "", 3, 1},
      {"plain brace", rec, "{", EOK, "false", "", 1, 1},
      {"record is a variable", rec, "record", EOK, "false", "", 1, 1},
      {"rec_x is a variable", rec, "rec_x", EOK, "false", "", 1, 1},
      {"rec' is a variable", rec, "rec'", EOK, "false", "", 1, 1},
      {"re is no prefix", rec, "re", EOK, "false", "", 1, 1},
      {"rec at end is the prefix", rec, "rec", COK, "true", "", 1, 4},
  });
  // The failed attempt's expectation stays pending for the "{" that follows.
  auto dict = seqP(recPrefix, [](ParseState& s) { return charToken(s, '{'); });
  EXPECT_EQ(lex(dict, "x").error, "(line 1, column 1):\nunexpected \"x\"\nexpecting \"rec\" or \"{\"");
  // With "rec" and its blank taken, a missing brace is a consumed error. For "record" the prefix
  // has consumed nothing, so the brace fails empty and the word can still be read as a variable.
  EXPECT_EQ(lex(dict, "rec x").outcome, CERR);
  EXPECT_EQ(lex(dict, "record").outcome, EERR);
}

// Trailing whitespace is skipped before the end is required, so the same stray ")" is an empty
// error at once and a consumed one after a blank. The offending character is shown in single
// quotes, with a decimal escape beyond ASCII: U+00E9 appears as '\233'. A carriage return is
// refused even before a line feed.
TEST(EndOfScript, TrailingText) {
  auto end = lexer(endOfScript);
  check({
      {"blanks and comments", end, "  \n# c\n", COK, "", "", 3, 1},
      {"nothing left", end, "", EOK, ""},
      {"comment without final line feed", end, " # c", COK, ""},
      {"closing paren", end, ")", EERR, "",
       "(line 1, column 1):\nunexpected ')'\nexpecting \"#\" or end of input"},
      {"after a blank", end, " )", CERR, "",
       "(line 1, column 2):\nunexpected ')'\nexpecting \"#\" or end of input"},
      {"on the next line", end, "\n)", CERR, "", "(line 2, column 1):\nunexpected ')'\nexpecting \"#\" or end of input"},
      {"carriage return", end, "\r\n", EERR, "", "(line 1, column 1):\nunexpected '\\r'\nexpecting \"#\" or end of input"},
      {"apostrophe", end, "'", EERR, "", "(line 1, column 1):\nunexpected '\\''\nexpecting \"#\" or end of input"},
      {"accented letter", end, "\xC3\xA9", EERR, "",
       "(line 1, column 1):\nunexpected '\\233'\nexpecting \"#\" or end of input"},
  });
}

// The range test concerns the value, not the number of digits: 25 digits that amount to 1 pass,
// while nineteen nines fail. Reading stops at the first character that is not an ASCII digit, so
// "0x10" yields 0 and stops at column 2. An out-of-range literal is a consumed error reported
// where the number begins.
TEST(Numbers, DigitsAndRange) {
  auto num = lexer(numberLiteral);
  check({
      {"zero", num, "0", COK, "0"},
      {"leading zeros", num, "007", COK, "7"},
      {"two zeros", num, "00", COK, "0"},
      {"largest", num, "9223372036854775807", COK, "9223372036854775807"},
      {"eighteen nines", num, "999999999999999999", COK, "999999999999999999"},
      {"nineteen nines", num, "9999999999999999999", CERR, ""},
      {"one after many zeros", num, "0000000000000000000000001", COK, "1", "", 1, 26},
      {"stops at a letter", num, "12abc", COK, "12", "", 1, 3},
      {"hex is zero then text", num, "0x10", COK, "0", "", 1, 2},
      {"no digit", num, "x", EERR, "", "(line 1, column 1):\nunexpected \"x\"\nexpecting digit"},
      {"nothing left", num, "", EERR, "", "(line 1, column 1):\nunexpected end of input\nexpecting digit"},
      {"eighteen digits then a letter", num, "123456789012345678x", COK, "123456789012345678", "", 1, 19},
      {"nineteen digits in range", num, "1000000000000000000;", COK, "1000000000000000000", "", 1, 20},
      {"minus", num, "-1", EERR, ""},
      {"arabic-indic three", num, "\xD9\xA3", EERR, ""},
      {"2^63", num, "9223372036854775808", CERR, "",
       "(line 1, column 1):\nnumber literal 9223372036854775808 is out of range (the largest is "
       "9223372036854775807)"},
      {"2^64 - 1", num, "18446744073709551615", CERR, ""},
      {"twenty nines", num, "99999999999999999999", CERR, ""},
  });
}

// digitsValue does no range test and keeps the low 64 bits as a signed number. Twenty nines lose
// five times 2^64 and come out as the positive 7766279631452241919, so the sign of the result
// cannot reveal an overflow.
TEST(Numbers, DigitsValueWraps) {
  // Hides the outer Case inside this test; the rows here are plain calls with no outcome or
  // position.
  struct Case {
    std::u32string digits;
    std::int64_t value;
  };
  const Case cases[] = {
      {U"", 0},
      {U"9223372036854775807", INT64_MAX},
      {U"9223372036854775808", INT64_MIN},
      {U"18446744073709551615", -1},
      {U"18446744073709551616", 0},
      {U"99999999999999999999", 7766279631452241919},
      {U"12345678901234567890", -6101065172474983726},
  };
  for (const auto& c : cases) EXPECT_EQ(digitsValue(c.digits), c.value) << encodeUtf8(c.digits);
}

// A name begins with a letter or underscore; later characters may also be digits, hyphens or
// apostrophes, and letters and digits beyond ASCII count. Keywords are not refused here: "return"
// reads as a name, so a caller has to try the keyword first.
TEST(Identifiers, CharacterClasses) {
  auto id = lexer(identifierToken);
  // Some byte strings are written in two pieces because a hex escape takes as many hex digits as
  // follow it: without the break, the "2" after "\xA9" would become part of the escape.
  check({
      {"lone underscore", id, "_", COK, "_"},
      {"underscore digit", id, "_1", COK, "_1"},
      {"hyphen inside", id, "a-b'c_d1", COK, "a-b'c_d1"},
      {"trailing hyphen", id, "foo-", COK, "foo-"},
      {"prime", id, "x'", COK, "x'"},
      {"dot ends it", id, "a.b", COK, "a", "", 1, 2},
      {"keyword text", id, "return", COK, "return"},
      {"digit first", id, "1x", EERR, "", "(line 1, column 1):\nunexpected \"1\"\nexpecting identifier"},
      {"hyphen first", id, "-x", EERR, ""},
      {"apostrophe first", id, "'x", EERR, ""},
      {"e acute", id, "\xC3\xA9" "2", COK, "\xC3\xA9" "2"},
      {"title case dz", id, "\xC7\x85", COK, "\xC7\x85"},
      {"modifier letter", id, "\xCA\xB0", COK, "\xCA\xB0"},
      {"feminine ordinal", id, "\xC2\xAA", COK, "\xC2\xAA"},
      {"hebrew alef", id, "\xD7\x90", COK, "\xD7\x90"},
      {"mathematical bold A is one column", id, "\xF0\x9D\x90\x80", COK, "\xF0\x9D\x90\x80", "", 1, 2},
      {"superscript two follows", id, "x\xC2\xB2", COK, "x\xC2\xB2"},
      {"arabic-indic three follows", id, "x\xD9\xA3", COK, "x\xD9\xA3"},
      {"superscript two cannot begin", id, "\xC2\xB2", EERR, ""},
      {"combining accent stays", id, "e\xCC\x81", COK, "e", "", 1, 2},
      // Kawi letter A was assigned after Unicode 14.0.
      {"letter of a later Unicode", id, "\xF0\x91\xBC\x84", EERR, ""},
      {"ASCII then a later letter", id, "ab\xC3\xA9x", COK, "ab\xC3\xA9x", "", 1, 5},
      {"tab ends it", id, "ab\tc", COK, "ab", "", 1, 3},
      {"longer than a short text", id, "abcdefghijklmnopqrstuvwxyz_0123456789", COK,
       "abcdefghijklmnopqrstuvwxyz_0123456789", "", 1, 38},
  });
  // Names and numbers read as a run move the column on from where they began.
  auto spacedId = lexer(seqP(skipSpaces, identifierToken));
  auto spacedNum = lexer(seqP(skipSpaces, numberLiteral));
  check({
      {"name after a tab", spacedId, "\tab", COK, "ab", "", 1, 11},
      {"name on a later line", spacedId, "\n\n  x-y ", COK, "x-y", "", 3, 6},
      {"number after a tab", spacedNum, "\n\t 42x", COK, "42", "", 2, 12},
  });
  // Pending after a name: "letter or digit".
  auto p = seqP(identifier, [](ParseState& s) { return charToken(s, ';'); });
  // The hint is narrower than the rule: a hyphen, underscore or apostrophe could also have
  // continued the name, but the message does not list them.
  EXPECT_EQ(lex(p, "ab)").error, "(line 1, column 3):\nunexpected \")\"\nexpecting letter or digit or \";\"");
  EXPECT_EQ(lex(seqP(skipSpaces, p), "\tab)").error,
            "(line 1, column 11):\nunexpected \")\"\nexpecting letter or digit or \";\"");
  // Called alone, the start character asks for "letter"; identifierToken reports "identifier" at
  // the same spot, as the "1x" row shows.
  EXPECT_EQ(lex(identStartChar, "1").error, "(line 1, column 1):\nunexpected \"1\"\nexpecting letter");
}

// Wider than a name at the start and narrower inside: a digit may come first, but a hyphen ends
// the word, so "FOO-BAR" gives "FOO" and stops at column 4. Leading blanks are not skipped.
TEST(Words, AfterDollar) {
  auto w = lexer(dollarWordText);
  check({
      {"plain", w, "HOME", COK, "HOME"},
      {"underscore digit", w, "_1", COK, "_1"},
      {"digit", w, "9", COK, "9"},
      {"superscript", w, "x\xC2\xB2", COK, "x\xC2\xB2"},
      {"umlaut", w, "\xC3\x9C" "berall", COK, "\xC3\x9C" "berall"},
      {"hyphen ends it", w, "FOO-BAR", COK, "FOO", "", 1, 4},
      {"accent left over", w, "e\xCC\x81", COK, "e", "", 1, 2},
      {"arabic-indic three", w, "\xD9\xA3", COK, "\xD9\xA3"},
      {"nothing", w, "", EERR, "", "(line 1, column 1):\nunexpected end of input\nexpecting letter or digit or \"_\""},
      {"blank", w, " x", EERR, "", "(line 1, column 1):\nunexpected \" \"\nexpecting letter or digit or \"_\""},
  });
}

// In double quotes a backslash turns n into a line feed and leaves an unlisted character as
// itself, so "\q" is q; raw line feeds and tabs stay. Between doubled apostrophes a backslash
// means nothing: three apostrophes stand for two, and two before a dollar sign stand for the
// dollar sign. That text also loses its common indentation and, unless empty, ends in a line feed.
TEST(StringLiterals, BothForms) {
  auto str = lexer(stringLiteralText);
  // In "''a'''''" the first three apostrophes after the a are the escape and the last two close
  // the literal. A single opening apostrophe followed by anything else is a consumed error, still
  // reported at column 1 where the pair began.
  check({
      {"empty double-quoted", str, "\"\"", COK, ""},
      {"escapes", str, "\"a\\nb\\q\\\"c\\\\\"", COK, "a\nbq\"c\\", "", 1, 14},
      {"raw line feed and tab stay", str, "\"a\n\tb\"", COK, "a\n\tb", "", 2, 11},
      {"tab after text moves to its stop", str, "\"abc\tde\" x", COK, "abc\tde", "", 1, 12},
      {"lines of an indented literal", str, "''\n  a\tb\n  c''", COK, "a\tb\nc\n", "", 3, 6},
      {"unterminated after a line feed", str, "\"ab\ncd", CERR, "",
       "(line 2, column 3):\nunexpected end of input\nexpecting \"\\\\\" or \"\\\"\""},
      {"hash is text", str, "\"# x\"", COK, "# x"},
      {"text beyond ASCII", str, "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\" x", COK, "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "", 1, 8},
      {"plain text, then an escape", str, "\"ab\\\"\" x", COK, "ab\"", "", 1, 7},
      {"a line feed, then the closing quote", str, "\"a\n\"", COK, "a\n", "", 2, 2},
      {"empty indented", str, "''''", COK, ""},
      {"one line", str, "''hello''", COK, "hello\n"},
      {"first empty line dropped", str, "''\n  a\n    b\n''", COK, "a\n  b\n"},
      {"text on the opening line", str, "''a\n  b''", COK, "a\n  b\n"},
      {"indented opening line", str, "''  a\n    b''", COK, "a\n  b\n"},
      {"indented closing quotes", str, "''\n  a\n  ''", COK, "a\n\n"},
      {"blank middle line", str, "''\n  a\n \n  b\n''", COK, "a\n\nb\n"},
      {"blank lines only", str, "''\n   \n''", COK, ""},
      {"tabs count one", str, "''\n\t\tx\n\ty\n''", COK, " x\ny\n"},
      {"dollar escape", str, "''a''$b''", COK, "a$b\n"},
      {"quote escape", str, "''a'''b''", COK, "a''b\n"},
      {"single quote literal", str, "''it's''", COK, "it's\n"},
      {"plain dollar", str, "''a$b''", COK, "a$b\n"},
      {"quote before line feed", str, "''a'\n''", COK, "a'\n"},
      {"escape then close", str, "''a'''''", COK, "a''\n"},
      {"empty literal before text", str, "''''x''", COK, "", "", 1, 5},
      {"neither quote", str, "x", EERR, "",
       "(line 1, column 1):\nunexpected \"x\"\nexpecting \"\\\"\" or \"''\""},
      {"single quote then letter", str, "'x", CERR, "",
       "(line 1, column 1):\nunexpected \"x\"\nexpecting \"''\""},
      {"single quote at end", str, "'", CERR, "", "(line 1, column 1):\nunexpected end of input\nexpecting \"''\""},
      {"unterminated double-quoted", str, "\"ab", CERR, "",
       "(line 1, column 4):\nunexpected end of input\nexpecting \"\\\\\" or \"\\\"\""},
      {"backslash at end", str, "\"ab\\", CERR, "", "(line 1, column 5):\nunexpected end of input"},
      {"unterminated indented", str, "''ab", CERR, "",
       "(line 1, column 5):\nunexpected end of input\nexpecting \"'\" or \"''\""},
      {"indented ends after open", str, "''", CERR, "",
       "(line 1, column 3):\nunexpected end of input\nexpecting \"'\" or \"''\""},
      {"three quotes then end", str, "''a'''", CERR, ""},
      {"lone quote before end", str, "''a'", CERR, "",
       "(line 1, column 4):\nunexpected end of input\nexpecting \"''\""},
  });
}

// Removes the smallest indentation found on lines that hold text; blank lines do not count towards
// it and become empty. Each whitespace character counts as one, and what remains of the
// indentation is written as spaces, so "\tfoo\n\t\tbar" gives "foo" and " bar". An empty first
// line is dropped, and a result with text ends in a line feed.
TEST(StripIndent, Layout) {
  struct Case {
    std::u32string in, out;
  };
  // Blanks after the last line feed make one more, empty line: "  foo\n  " gives "foo\n\n". U+00A0
  // and U+3000 are indentation, U+200B and U+0085 are text. In the last row 10002 spaces lose only
  // 10000, even though no other line holds the indentation down.
  const Case cases[] = {
      {U"", U""},
      {U"  \n\t\n", U""},
      {U"abc", U"abc\n"},
      {U"\n  foo\n  bar", U"foo\nbar\n"},
      {U"  foo\n    bar", U"foo\n  bar\n"},
      {U"  foo\n  ", U"foo\n\n"},
      {U"a\n\nb", U"a\n\nb\n"},
      {U"a\n   \nb", U"a\n\nb\n"},
      {U"\tfoo\n\t\tbar", U"foo\n bar\n"},
      {U"        a\n\tb", U"       a\nb\n"},
      {U"  a\r\n\r\n  b\r\n", U"a\r\n\nb\r\n"},
      {U"\u00A0a\n\u3000b", U"a\nb\n"},
      {U"\u200Ba", U"\u200Ba\n"},
      {U"\u0085a", U"\u0085a\n"},
      {U"a  b  ", U"a  b  \n"},
      {std::u32string(10002, U' ') + U"x", U"  x\n"},
  };
  // Both sides are turned into UTF-8 so that a mismatch prints as text.
  for (const auto& c : cases) EXPECT_EQ(encodeUtf8(stripIndent(c.in)), encodeUtf8(c.out)) << encodeUtf8(c.in);
}

// Whitespace, including the no-break space and carriage return, ends a segment, as do ")", ";" and
// "/". "#" does not start a comment here: "a],#@b x" is read up to the blank and stops at column
// 7. An empty segment is an empty error that names no expectation.
TEST(PathSegments, EndAtTerminators) {
  auto seg = lexer(pathSegmentText);
  check({
      {"dot inside", seg, "main.c", COK, "main.c", "", 1, 7},
      {"takes ] , # @", seg, "a],#@b x", COK, "a],#@b", "", 1, 7},
      {"ends at paren", seg, "a)b", COK, "a"},
      {"ends at semicolon", seg, "a;", COK, "a"},
      {"ends at slash", seg, "a/b", COK, "a"},
      {"ends at no-break space", seg, "a\xC2\xA0" "b", COK, "a"},
      {"ends at carriage return", seg, "a\rb", COK, "a"},
      {"empty at blank", seg, " a", EERR, "", "(line 1, column 1):\nunexpected \" \""},
      {"empty at end", seg, "", EERR, "", "(line 1, column 1):\nunexpected end of input"},
  });
}

// Line feeds pass both quote tests, in keeping with literals that run over several lines. A
// backslash passes notDoubleQuote, so that test alone does not find the start of an escape.
TEST(CharacterTests, Predicates) {
  EXPECT_TRUE(notApostrophe('\n'));
  EXPECT_TRUE(notApostrophe('"'));
  EXPECT_TRUE(notApostrophe('$'));
  EXPECT_FALSE(notApostrophe('\''));
  EXPECT_TRUE(notDoubleQuote('\n'));
  EXPECT_TRUE(notDoubleQuote('\\'));
  EXPECT_FALSE(notDoubleQuote('"'));
  EXPECT_EQ(escapeChar('n'), U'\n');
  EXPECT_EQ(escapeChar('r'), U'\r');
  EXPECT_EQ(escapeChar('t'), U'\t');
  EXPECT_EQ(escapeChar('q'), U'q');
  // Not every Unicode line break ends a path: U+0085 and U+2028 stay inside it, while the wide
  // space U+3000 ends it. The stripIndent rows draw the same line between U+0085 and U+3000.
  EXPECT_FALSE(isPathTerminator(0x85));
  EXPECT_FALSE(isPathTerminator(0x2028));
  EXPECT_TRUE(isPathTerminator(0x3000));
}

}  // namespace
}  // namespace zarn::script
