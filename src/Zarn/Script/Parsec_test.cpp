#include "src/Zarn/Script/Parsec.hpp"
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {
namespace {

// Runs p on `text` and reports its outcome, the error text and where the state ended.
struct Ran {
  Outcome outcome;
  std::string errorText;
  std::int64_t line, column;
};

template <class P>
Ran runOn(P p, const std::string& text) {
  auto [r, stop] = testing::parseText(p, text);
  return Ran{r.outcome, showParseError(r.error), stop.line, stop.column};
}

ParseError err(std::int64_t line, std::int64_t col, std::initializer_list<ParseMessage> ms) {
  return ParseError{SourcePos{"", line, col}, MessageList(ms)};
}
ParseMessage expect(const char* t) { return {MsgKind::Expect, t}; }
ParseMessage sysUnexpect(const char* t) { return {MsgKind::SysUnExpect, t}; }

TEST(ParseErrorMerge, PicksByMessagesThenPosition) {
  struct Case {
    const char* name;
    ParseError e1, e2, want;
  };
  const Case cases[] = {
      {"only first has messages", err(1, 5, {expect("a")}), err(1, 9, {}), err(1, 5, {expect("a")})},
      {"only second has messages", err(1, 9, {}), err(1, 2, {expect("b")}), err(1, 2, {expect("b")})},
      {"later column wins", err(1, 3, {expect("a")}), err(1, 4, {expect("b")}), err(1, 4, {expect("b")})},
      {"later line wins over column", err(2, 1, {expect("a")}), err(1, 40, {expect("b")}),
       err(2, 1, {expect("a")})},
      {"equal positions concatenate in order", err(3, 3, {expect("a")}), err(3, 3, {expect("b")}),
       err(3, 3, {expect("a"), expect("b")})},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeError(c.e1, c.e2), c.want) << c.name;
}

TEST(ParseErrorMerge, MutedErrorsMergeToTheFirstAndNeverDropMessages) {
  auto muted = [](std::int64_t line, std::int64_t col) {
    ParseError e = err(line, col, {});
    e.messages.mute();
    return e;
  };
  // Two muted errors (a run that shows none): the first, unchanged, whichever is later.
  ParseError a = muted(1, 2), b = muted(1, 9);
  mergeErrorInto(a, muted(1, 9));
  EXPECT_EQ(a.pos.sourceColumn, 2);
  mergeErrorAfter(muted(1, 2), b);
  EXPECT_EQ(b.pos.sourceColumn, 9);
  EXPECT_TRUE(mergeError(muted(1, 2), muted(1, 9)).messages.muted());
  // A muted error beside one with messages: the messages are kept, as for any bare error.
  ParseError loud = err(1, 1, {expect("x")});
  EXPECT_EQ(mergeError(muted(1, 5), loud), loud);
  EXPECT_EQ(mergeError(loud, muted(1, 5)), loud);
  ParseError into = muted(1, 5);
  mergeErrorInto(into, err(1, 1, {expect("y")}));
  EXPECT_EQ(showParseError(into), "(line 1, column 1):\nexpecting y");
}

TEST(ParseErrorMerge, IgnoresSourceNames) {
  ParseError a{SourcePos{"zzz", 1, 2}, {expect("a")}};
  ParseError b{SourcePos{"aaa", 1, 2}, {expect("b")}};
  ParseError m = mergeError(a, b);
  EXPECT_EQ(m.pos.sourceName, "zzz");
  EXPECT_EQ(m.messages.size(), 2u);
}

TEST(ParseErrorText, RendersSections) {
  struct Case {
    ParseError e;
    const char* want;
  };
  const Case cases[] = {
      {err(1, 1, {}), "(line 1, column 1):unknown parse error"},
      {err(1, 2, {sysUnexpect("")}), "(line 1, column 2):\nunexpected end of input"},
      {err(1, 2, {sysUnexpect("\"x\""), sysUnexpect("\"y\"")}), "(line 1, column 2):\nunexpected \"x\""},
      {err(2, 7, {expect("a"), sysUnexpect("\"x\""), expect("b"), expect("a"), expect(""), expect("c")}),
       "(line 2, column 7):\nunexpected \"x\"\nexpecting a, b or c"},
      {err(1, 1, {sysUnexpect("\"x\""), {MsgKind::UnExpect, "')'"}, expect("end of input")}),
       "(line 1, column 1):\nunexpected ')'\nexpecting end of input"},
      {err(1, 1, {{MsgKind::Message, "Unknown builtin 'no'"}, expect("x"), expect("y")}),
       "(line 1, column 1):\nexpecting x or y\nUnknown builtin 'no'"},
      {err(1, 1, {{MsgKind::Message, "m"}, {MsgKind::Message, "m"}, {MsgKind::Message, "n"}}),
       "(line 1, column 1):\nm or n"},
  };
  for (const auto& c : cases) EXPECT_EQ(showParseError(c.e), c.want);
  ParseError named{SourcePos{"build.zarn", 3, 4}, {sysUnexpect("")}};
  EXPECT_EQ(showParseError(named), "\"build.zarn\" (line 3, column 4):\nunexpected end of input");
}

TEST(ShownForms, CharactersAndTexts) {
  struct Case {
    std::u32string text;
    const char* want;
  };
  const Case cases[] = {
      {U"<", "\"<\""},
      {U"\"", "\"\\\"\""},
      {U"\\", "\"\\\\\""},
      {U"\n", "\"\\n\""},
      {U"\x0E" U"H", "\"\\SO\\&H\""},
      {U"\x0E", "\"\\SO\""},
      {U"\x7F", "\"\\DEL\""},
      {U"\x00E9" U"1", "\"\\233\\&1\""},
      {U"\x00E9" U"x", "\"\\233x\""},
      {U"\x01", "\"\\SOH\""},
  };
  for (const auto& c : cases) EXPECT_EQ(showText(c.text), c.want) << c.want;
}

TEST(ShownForms, CharacterLiterals) {
  struct Case {
    char32_t c;
    const char* want;
  };
  const Case cases[] = {{U'\'', "'\\''"}, {U'\\', "'\\\\'"}, {U'"', "'\"'"},  {U'\r', "'\\r'"},
                        {0xE9, "'\\233'"}, {0x0E, "'\\SO'"},  {0x7F, "'\\DEL'"}, {U')', "')'"},
                        {0x00, "'\\NUL'"}, {0x1F, "'\\US'"}};
  for (const auto& c : cases) EXPECT_EQ(showCharLiteral(c.c), c.want);
}

TEST(Positions, AdvanceByTheTabRule) {
  struct Case {
    std::u32string text;
    std::int64_t line, column;
  };
  const Case cases[] = {
      {U"\t", 1, 9},       {U"1234567\t", 1, 9}, {U"12345678\t", 1, 17}, {U"a\nb", 2, 2},
      {U"a\r", 1, 3},      {U"\n\t", 2, 9},      {U"\xE9\x1D400", 1, 3},
  };
  static const std::string name;
  for (const auto& c : cases) {
    ParseState s(c.text, &name);
    while (!s.atEnd()) s.advance();
    EXPECT_EQ(s.line, c.line);
    EXPECT_EQ(s.column, c.column);
  }
}

auto charP(char32_t c) {
  return [c](ParseState& s) { return charToken(s, c); };
}
auto textP(std::u32string_view t) {
  return [t](ParseState& s) { return stringToken(s, t); };
}

TEST(Combinators, OutcomesAndErrors) {
  struct Case {
    const char* name;
    std::function<Ran(const std::string&)> run;
    const char* input;
    Outcome outcome;
    const char* errorText;
  };
  auto ab = seqP(charP('a'), charP('b'));
  const Case cases[] = {
      {"char at end", [](auto& t) { return runOn(charP('<'), t); }, "", Outcome::EmptyError,
       "(line 1, column 1):\nunexpected end of input\nexpecting \"<\""},
      {"char mismatch", [](auto& t) { return runOn(charP('<'), t); }, "x", Outcome::EmptyError,
       "(line 1, column 1):\nunexpected \"x\"\nexpecting \"<\""},
      {"sequence fails after consuming", [ab](auto& t) { return runOn(ab, t); }, "ax", Outcome::ConsumedError,
       "(line 1, column 2):\nunexpected \"x\"\nexpecting \"b\""},
      {"choice merges empty failures", [](auto& t) { return runOn(altP(charP('a'), charP('b')), t); }, "x",
       Outcome::EmptyError, "(line 1, column 1):\nunexpected \"x\"\nexpecting \"a\" or \"b\""},
      {"three alternatives", [](auto& t) { return runOn(choiceP(charP('a'), charP('b'), charP('c')), t); },
       "x", Outcome::EmptyError, "(line 1, column 1):\nunexpected \"x\"\nexpecting \"a\", \"b\" or \"c\""},
      {"consumed alternative decides alone",
       [ab](auto& t) { return runOn(altP(ab, charP('a')), t); }, "ax", Outcome::ConsumedError,
       "(line 1, column 2):\nunexpected \"x\"\nexpecting \"b\""},
      {"try keeps the far position", [ab](auto& t) { return runOn(altP(tryP(ab), charP('c')), t); }, "ax",
       Outcome::EmptyError, "(line 1, column 2):\nunexpected \"x\"\nexpecting \"b\""},
      {"label replaces expectations of empty failure",
       [](auto& t) { return runOn(labelP(altP(charP('a'), charP('b')), "letter ab"), t); }, "x",
       Outcome::EmptyError, "(line 1, column 1):\nunexpected \"x\"\nexpecting letter ab"},
      {"label leaves consumed failures", [ab](auto& t) { return runOn(labelP(ab, "pair"), t); }, "ax",
       Outcome::ConsumedError, "(line 1, column 2):\nunexpected \"x\"\nexpecting \"b\""},
      {"many keeps its hint for a later failure",
       [](auto& t) { return runOn(seqP(manyP(charP('a')), charP('b')), t); }, "aax", Outcome::ConsumedError,
       "(line 1, column 3):\nunexpected \"x\"\nexpecting \"a\" or \"b\""},
      {"many stops at a consumed failure",
       [ab](auto& t) { return runOn(manyP(ab), t); }, "abax", Outcome::ConsumedError,
       "(line 1, column 4):\nunexpected \"x\"\nexpecting \"b\""},
      {"hint of an optional part joins a later failure",
       [](auto& t) { return runOn(seqP(optionalP(charP('a')), charP('b')), t); }, "x", Outcome::EmptyError,
       "(line 1, column 1):\nunexpected \"x\"\nexpecting \"a\" or \"b\""},
      {"labelled empty success with a hint",
       [](auto& t) { return runOn(seqP(labelP(optionalP(charP('a')), "opt"), charP('b')), t); }, "x",
       Outcome::EmptyError, "(line 1, column 1):\nunexpected \"x\"\nexpecting opt or \"b\""},
      {"string mismatch later is reported at its start", [](auto& t) { return runOn(textP(U"do"), t); }, "dx",
       Outcome::ConsumedError, "(line 1, column 1):\nunexpected \"x\"\nexpecting \"do\""},
      {"string at end after a part", [](auto& t) { return runOn(textP(U"do"), t); }, "d",
       Outcome::ConsumedError, "(line 1, column 1):\nunexpected end of input\nexpecting \"do\""},
      {"string first mismatch is empty", [](auto& t) { return runOn(textP(U"do"), t); }, "x",
       Outcome::EmptyError, "(line 1, column 1):\nunexpected \"x\"\nexpecting \"do\""},
      {"fail message", [](auto& t) { return runOn([](ParseState& s) { return failWith<Unit>(s, "boom"); }, t); },
       "", Outcome::EmptyError, "(line 1, column 1):\nboom"},
      {"any char at end", [](auto& t) { return runOn(anyChar, t); }, "", Outcome::EmptyError,
       "(line 1, column 1):\nunexpected end of input"},
      {"end of input with leftover", [](auto& t) { return runOn(endOfInput, t); }, "'", Outcome::EmptyError,
       "(line 1, column 1):\nunexpected '\\''\nexpecting end of input"},
  };
  for (const auto& c : cases) {
    Ran r = c.run(c.input);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    EXPECT_EQ(r.errorText, c.errorText) << c.name;
  }
}

TEST(Combinators, EmptyOutcomesLeaveTheState) {
  std::u32string in = U"dx";
  static const std::string name;
  ParseState s(in, &name);
  auto r = tryP(textP(U"do"))(s);
  EXPECT_EQ(r.outcome, Outcome::EmptyError);
  EXPECT_EQ(s.cur, in.data());
  EXPECT_EQ(s.column, 1);
  auto ok = altP(tryP(textP(U"do")), textP(U"dx"))(s);
  EXPECT_EQ(ok.outcome, Outcome::ConsumedOk);
  EXPECT_TRUE(s.atEnd());
}

TEST(Combinators, SeparatedAndBetween) {
  auto item = [](ParseState& s) { return satisfy(s, [](char32_t c) { return c >= 'a' && c <= 'z'; }); };
  auto list = betweenP(charP('['), charP(']'), sepByP(item, charP(',')));
  std::u32string in = U"[a,b,c]";
  static const std::string name;
  ParseState s(in, &name);
  auto r = list(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, (std::vector<char32_t>{'a', 'b', 'c'}));
  std::u32string empty = U"[]";
  ParseState s2(empty, &name);
  auto r2 = list(s2);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2.value->empty());
}

TEST(Combinators, RepetitionsKeepTheirValuesInOrderWithTheLoopsErrors) {
  auto digit = [](ParseState& s) { return labelled(satisfy(s, [](char32_t c) { return c >= '0' && c <= '9'; }), "digit"); };
  auto text = [](std::vector<char32_t> cs) { return encodeUtf8(std::u32string(cs.begin(), cs.end())); };
  struct Case {
    const char* what;
    std::function<Reply<std::vector<char32_t>>(ParseState&)> p;
    std::string input;
    Outcome outcome;
    std::string value;  // when it succeeds
    std::string error;
  };
  auto many1 = many1P(digit);
  auto sep1 = sepBy1P(digit, charP(','));
  auto endsWithSemicolon = seqLeftP(many1P(digit), charP(';'));
  const Case cases[] = {
      {"many1, several", many1, "123x", Outcome::ConsumedOk, "123",
       "(line 1, column 4):\nunexpected \"x\"\nexpecting digit"},
      {"many1, one", many1, "7", Outcome::ConsumedOk, "7", "(line 1, column 2):\nunexpected end of input\nexpecting digit"},
      {"many1, none", many1, "x", Outcome::EmptyError, "", "(line 1, column 1):\nunexpected \"x\"\nexpecting digit"},
      {"sepBy1, several", sep1, "1,2,3", Outcome::ConsumedOk, "123",
       "(line 1, column 6):\nunexpected end of input\nexpecting \",\""},
      {"sepBy1, one", sep1, "1;", Outcome::ConsumedOk, "1", "(line 1, column 2):\nunexpected \";\"\nexpecting \",\""},
      {"sepBy1, dangling separator", sep1, "1,2,", Outcome::ConsumedError, "",
       "(line 1, column 5):\nunexpected end of input\nexpecting digit"},
      {"seqLeft keeps the first value", endsWithSemicolon, "12;", Outcome::ConsumedOk, "12", ""},
      {"seqLeft fails with the second's error", endsWithSemicolon, "12", Outcome::ConsumedError, "",
       "(line 1, column 3):\nunexpected end of input\nexpecting digit or \";\""},
  };
  for (const auto& c : cases) {
    std::u32string in = decodeUtf8(c.input);
    static const std::string name;
    ParseState s(in, &name);
    auto r = c.p(s);
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
    EXPECT_EQ(r.value.has_value(), r.ok()) << c.what;
    if (r.ok()) {
      EXPECT_EQ(text(*r.value), c.value) << c.what;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(showParseError(r.error), c.error) << c.what;
    }
  }
}

TEST(Spans, WithSpanMeasuresWhatItConsumed) {
  auto spanOf = [](std::u32string in, auto p) {
    static const std::string name = "f";
    ParseState s(in, &name);
    auto r = withSpan([](SourcePos a, SourcePos b, auto) { return std::make_pair(a, b); }, p)(s);
    EXPECT_TRUE(r.ok());
    return *r.value;
  };
  auto two = spanOf(U"12", manyP([](ParseState& s) { return satisfy(s, [](char32_t c) { return c != ' '; }); }));
  EXPECT_EQ(two.first, (SourcePos{"f", 1, 1}));
  EXPECT_EQ(two.second, (SourcePos{"f", 1, 3}));
  auto none = spanOf(U"x", pureP(0));
  EXPECT_EQ(none.first, none.second);
  auto tab = spanOf(U"a\t\n", manyP(anyChar));
  EXPECT_EQ(tab.second, (SourcePos{"f", 2, 1}));
}

TEST(Spans, WithSpanKeepsHintsAndFailures) {
  std::u32string in = U"ax";
  static const std::string name;
  ParseState s(in, &name);
  auto p = seqP(withSpan([](SourcePos, SourcePos, auto v) { return v; }, manyP(charP('a'))), charP('b'));
  EXPECT_EQ(showParseError(p(s).error), "(line 1, column 2):\nunexpected \"x\"\nexpecting \"a\" or \"b\"");
  ParseState s2(in, &name);
  auto f = withSpan([](SourcePos, SourcePos, auto v) { return v; }, seqP(charP('a'), charP('b')))(s2);
  EXPECT_EQ(f.outcome, Outcome::ConsumedError);
}

TEST(Nesting, DeepRecursionIsAParseError) {
  // Nested parentheses around "x", through a recursive production.
  struct Nest {
    Reply<int> operator()(ParseState& s) const {
      auto open = charToken(s, '(');
      if (open.emptyError()) return failAs<int>(alternated(std::move(open.error), charToken(s, 'x')));
      if (!open.ok()) return failAs<int>(std::move(open));
      auto inner = sequenced(open, nestedP(Nest{})(s));
      if (!inner.ok()) return inner;
      auto close = sequenced(inner, charToken(s, ')'));
      if (!close.ok()) return failAs<int>(std::move(close));
      return Reply<int>{close.outcome, *inner.value + 1, std::move(close.error)};
    }
  };
  auto nested = [](int n) { return std::string(n, '(') + "x" + std::string(n, ')'); };
  // On a stack with room for it, the count is the bound; the refusal holds the nesting message
  // alone, at the level where the bound was passed.
  testing::runWithSmallStack(
      [&] {
        Ran ok = runOn(Nest{}, nested(kMaxNestingDepth));
        EXPECT_EQ(ok.outcome, Outcome::ConsumedOk);
        Ran deep = runOn(Nest{}, nested(kMaxNestingDepth + 1));
        EXPECT_EQ(deep.outcome, Outcome::ConsumedError);
        // Built piece by piece: g++ 12 at -O3 warns falsely on a chain of + from a literal.
        std::string want = "(line 1, column ";
        want += std::to_string(kMaxNestingDepth + 2);
        want += "):\n";
        want += kNestingMessage;
        EXPECT_EQ(deep.errorText, want);
      },
      std::size_t(1) << 30);
  // On a small stack the room left ends the nesting first, with the same error instead of a crash.
  testing::runWithSmallStack([&] {
    Ran deep = runOn(Nest{}, nested(kMaxNestingDepth));
    EXPECT_EQ(deep.outcome, Outcome::ConsumedError);
    EXPECT_NE(deep.errorText.find(kNestingMessage), std::string::npos);
    EXPECT_EQ(runOn(Nest{}, nested(100)).outcome, Outcome::ConsumedOk);
  });
}

TEST(Runner, FillsTheSourceNameIntoErrors) {
  auto r = runParser(charP('a'), "s.zarn", U"b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(showParseError(r.error), "\"s.zarn\" (line 1, column 1):\nunexpected \"b\"\nexpecting \"a\"");
}

// A successful parse runs once, keeping no messages; a failing one runs again, keeping them, for
// the error it shows.
TEST(Runner, KeepsMessagesOnlyInTheRunThatShowsAFailure) {
  std::vector<bool> kept;
  auto probe = [&kept](ParseState& s) {
    kept.push_back(s.keepMessages);
    return labelled(seqP(charP('a'), labelP(charP('b'), "b"))(s), "pair");
  };
  EXPECT_TRUE(runParser(probe, "s.zarn", U"ab").ok());
  EXPECT_EQ(kept, std::vector<bool>{false});
  kept.clear();
  auto bad = runParser(probe, "s.zarn", U"ax");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(kept, (std::vector<bool>{false, true}));
  EXPECT_EQ(showParseError(bad.error), "\"s.zarn\" (line 1, column 2):\nunexpected \"x\"\nexpecting b");
}

// With messages muted every error stays bare: those of the primitives, and labels, merges and
// expectations added to them afterwards.
TEST(Runner, MutedErrorsStayBare) {
  using Run = std::function<ParseError(ParseState&)>;
  const std::pair<const char*, Run> cases[] = {
      {"char", [](ParseState& s) { return charToken(s, 'a').error; }},
      {"text", [](ParseState& s) { return stringToken(s, U"xy").error; }},
      {"literal", [](ParseState& s) { return literalToken(s, U"xy").error; }},
      {"end of input", [](ParseState& s) { return endOfInput(s).error; }},
      {"message", [](ParseState& s) { return failWith<int>(s, std::string("no ") + "luck").error; }},
      {"label", [](ParseState& s) { return labelled(charToken(s, 'a'), "letter a").error; }},
      {"label text", [](ParseState& s) { return labelled(charToken(s, 'a'), std::string("a")).error; }},
      {"merged", [](ParseState& s) { return altP(charP('a'), charP('b'))(s).error; }},
      {"added", [](ParseState& s) {
         ParseError e = s.bareError();
         e.messages.push_back(ParseMessage(MsgKind::Expect, "x"));
         e.messages.pushFront(ParseMessage(MsgKind::Expect, "y"));
         setExpect(e, ParseMessage(MsgKind::Expect, "z"));
         return e;
       }},
  };
  static const std::string name = "m";
  for (const auto& [what, run] : cases) {
    ParseState s(U"x", &name);
    s.keepMessages = false;
    ParseError e = run(s);
    EXPECT_TRUE(e.bare()) << what << "\n" << showParseError(e);
    ParseError copy = e;
    copy.messages.push_back(ParseMessage(MsgKind::Message, "m"));
    EXPECT_TRUE(copy.bare()) << what;
  }
}

}  // namespace
}  // namespace zarn::script
