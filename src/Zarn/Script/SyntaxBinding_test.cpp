/*
 * Runs single productions and whole scripts over short texts and compares a printed shape, a span
 * or an error with the expected one. A TestGrammar supplies the wired productions; table tests
 * hand one of them and a show function to tableMismatches and expect an empty string back, while
 * other tests use runShow for outcomes and stop positions or parseText for the tree itself.
 * Positions are line:column counted from 1, and a span's end is the column after its last
 * character. Parsing continues from where the previous production stopped, so many rows pin which
 * whitespace is read and whether a failure has consumed input, since that decides if an
 * alternative is still tried.
 */
#include "src/Zarn/Script/SyntaxBinding.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script::grammar {
namespace {

using namespace testing;

// Gives the show argument one fixed parameter type, so the bare name can be passed to the table
// and run helpers.
std::string scriptShape(const SyntaxTree& t) { return shape(t); }

// ---- names, heads and imports ----

TEST(BindingEntries, NamedBindingsAndDottedHeads) {
  TestGrammar g;
  // A row holds the input, then the shape or the error position, then an optional stop position
  // (nullptr here) and an optional item the error must expect. In "a = 1 # to the end" the comment
  // is skipped as whitespace before the missing semicolon is noticed, so the error is at column
  // 19, one past the 18 characters. "a. b" fails at column 3, directly after the dot, while "a .b"
  // ends the name at "a" and fails at the dot itself, also column 3.
  EXPECT_EQ("", tableMismatches(g.bindingEntry, shapeEntry,
           {
               {"a = 1;", "a = 1;"},
               {"a=1;", "a = 1;"},
               {"a =1 ;", "a = 1;"},
               {"a = 1\n# note\n;", "a = 1;"},
               {"a.b.c = v;", "a.b.c = v;"},
               {"a.b.c=1;", "a.b.c = 1;"},
               {"a-b.c'd = 1;", "a-b.c'd = 1;"},
               {"a.from.in = 1;", "a.from.in = 1;"},
               // Keywords are ordinary names; only "from" with whitespace after it is tried first.
               {"fromage = 1;", "fromage = 1;"},
               {"from-x = 1;", "from-x = 1;"},
               {"from= 1;", "from = 1;"},
               {"from.x = 1;", "from.x = 1;"},
               {"with = 1;", "with = 1;"},
               {"def = 1;", "def = 1;"},
               {"import = 1;", "import = 1;"},
               {"in = 1;", "in = 1;"},
               {"do = 3;", "do = 3;"},
               {"rec = 4;", "rec = 4;"},
               // No whitespace next to the dots of a name.
               {"a. b = 1;", "error 1:3", nullptr, "identifier"},
               {"a..b = 1;", "error 1:3", nullptr, "identifier"},
               {"a .b = 1;", "error 1:3"},
               // A named binding needs a value, and the value needs its ";".
               {"a;", "error 1:2"},
               {"a ;", "error 1:3"},
               {"a = 1}", "error 1:6", nullptr, "\";\""},
               {"a = 1", "error 1:6", nullptr, "\";\""},
               {"a = 1 # to the end", "error 1:19", nullptr, "\";\""},
           }));
}

// The source of an import is one tight expression: selectors belong to it, as in "m.lib", but an
// application needs parentheses. That is why "from f x import a;" fails at column 8, where
// "import" has to stand.
TEST(BindingEntries, Imports) {
  TestGrammar g;
  // The name list may be empty, yet "import" still needs whitespace after it: "from src import ;"
  // parses and "from src import;" fails at column 16, the semicolon. Whitespace is needed before
  // "import" too, even after a closing parenthesis. Names in the list are plain, separated by
  // whitespace, so a comma or a dot at column 18 is read as the place where the semicolon should
  // be.
  EXPECT_EQ("", tableMismatches(g.bindingEntry, shapeEntry,
           {
               {"from src import a b;", "from src import a b;"},
               {"from src import a\n# c\n  b ;", "from src import a b;"},
               {"from src import ;", "from src import;"},
               {"from x import in from import;", "from x import in from import;"},
               {"from (f x) import a;", "from (f x) import a;"},
               {"from m.lib import a;", "from (<builtin:field:lib> m) import a;"},
               {"from src import;", "error 1:16"},
               {"from (x)import a;", "error 1:9"},
               {"from f x import a;", "error 1:8", nullptr, "\"import\""},
               {"from src import a, b;", "error 1:18", nullptr, "\";\""},
               {"from src import a.b;", "error 1:18", nullptr, "\";\""},
               // Once "from" and its whitespace are read the entry is an import.
               {"from = 1;", "error 1:6", nullptr, "tight expression"},
               {"from x = 1;", "error 1:8", nullptr, "\"import\""},
           }));
}

TEST(BindingEntries, EntryEndsAtItsSemicolon) {
  TestGrammar g;
  // The entry takes the six characters "a = 1;" and stops at column 7, leaving the second
  // semicolon to whoever called it.
  Result r = runShow(g.bindingEntry, "a = 1;;", shapeEntry);
  EXPECT_EQ(r.text, "a = 1;");
  EXPECT_EQ(stopAt(r.stop), "1:7");
  // Nothing to start an entry: an empty failure expecting the keyword and a name.
  for (const char* input : {"}", "1", ""}) {
    Result e = runShow(g.bindingEntry, input, shapeEntry);
    // The failure has to be empty: a caller that repeats entries can then end its list here and go
    // on to the closing brace, whereas a consumed failure would abort the whole parse.
    EXPECT_EQ(e.outcome, Outcome::EmptyError) << input;
    EXPECT_TRUE(expects(e.error, "\"from\"")) << input;
    EXPECT_TRUE(expects(e.error, "identifier")) << input;
  }
  // Both alternatives fail at the same place, so their expected items are merged in the order in
  // which they were tried.
  EXPECT_EQ(showParseError(runShow(g.bindingEntry, "}", shapeEntry).error),
            "(line 1, column 1):\nunexpected \"}\"\nexpecting \"from\" or identifier");
}

TEST(BindingHeads, PiecesAlone) {
  // Prints the first name and then each further path element after a dot, so a head reads as it
  // was written.
  auto head = [](const BindingHead& h) {
    std::string out = h.name;
    for (const auto& n : h.path) out += "." + n;
    return out;
  };
  EXPECT_EQ(runShow(bindingHead, "a.b.c x", head).text, "a.b.c");
  // The head stops at column 6, right after its five characters; the space before "x" is not part
  // of it.
  EXPECT_EQ(stopAt(runShow(bindingHead, "a.b.c x", head).stop), "1:6");
  // Whitespace ends a head, so the dot after it is left unread and the result is the single name.
  EXPECT_EQ(runShow(bindingHead, "a .b", head).text, "a");
  // Once the dot is read a name must follow, so the failure is a consumed one and "a" alone is not
  // returned as a shorter head.
  Result dot = runShow(bindingHead, "a.1", head);
  EXPECT_EQ(dot.outcome, Outcome::ConsumedError);
  EXPECT_EQ(showParseError(dot.error), "(line 1, column 3):\nunexpected \"1\"\nexpecting identifier");
  EXPECT_EQ(runShow(bindingHead, "1", head).outcome, Outcome::EmptyError);

  auto node = [](const Syntax& n) { return shapeNode(n); };
  EXPECT_EQ(runShow(variableNode, "abc def", node).text, "abc");
  EXPECT_EQ(runShow(variableNode, "(", node).outcome, Outcome::EmptyError);

  // An import name gives back the whitespace that no name follows.
  auto name = [](const std::string& n) { return n; };
  // The leading whitespace is read before the name is looked for. With only ";" after the two
  // spaces both are given back, the stop is column 1 and the failure is empty, which lets a list
  // of names end before " ;".
  Result ws = runShow(importName, "  ;", name);
  EXPECT_EQ(ws.outcome, Outcome::EmptyError);
  EXPECT_EQ(stopAt(ws.stop), "1:1");
  EXPECT_EQ(runShow(importName, " \n x", name).text, "x");
}

TEST(BindingHeads, ParserChoice) {
  auto text = [](std::u32string_view t) {
    // Reading a string token consumes the characters that match before a mismatch. "linux-arm-64"
    // shares "linux-" with "linux-x86-64", so without tryP the failed attempt at the first would
    // count as consumed and the second would not be reached.
    return Production<std::u32string_view>([t](ParseState& s) { return tryP([t](ParseState& st) { return stringToken(st, t); })(s); });
  };
  // Left without tryP on purpose of the last check: a partial match here stays consumed.
  auto committed = Production<std::u32string_view>([](ParseState& s) { return stringToken(s, U"lx"); });
  auto show = [](std::u32string_view v) { return encodeUtf8(v); };
  auto choice = parserChoice(text(U"default"), {text(U"linux-x86-64"), text(U"linux-arm-64"), text(U"all")});
  EXPECT_EQ(runShow(choice, "linux-arm-64", show).text, "linux-arm-64");
  EXPECT_EQ(runShow(choice, "all", show).text, "all");
  // No alternative matches "b", so the result is an empty failure that lists the first argument
  // and then the others in list order.
  Result none = runShow(choice, "bsd", show);
  EXPECT_EQ(none.outcome, Outcome::EmptyError);
  EXPECT_EQ(showParseError(none.error),
            "(line 1, column 1):\nunexpected \"b\"\nexpecting \"default\", \"linux-x86-64\", \"linux-arm-64\" or \"all\"");
  // Alone, the first alternative is the choice; one that fails after consuming decides it.
  EXPECT_EQ(runShow(parserChoice(text(U"all"), {}), "all", show).text, "all");
  // On "ly" the committed parser reads "l" and fails at "y". That consumed failure is the result
  // of the choice, although the next alternative would match the whole text.
  EXPECT_EQ(runShow(parserChoice(committed, {text(U"ly")}), "ly", show).outcome, Outcome::ConsumedError);
}

// ---- lists and function sugar ----

TEST(ListLiterals, ElementsAndSeparators) {
  TestGrammar g;
  // Elements are atoms, not applications or selections: "[f x]" has two elements and "[a[0]]"
  // holds "a" and a nested list. "[a.b]" therefore fails at the dot, column 3, and a selected
  // value has to be parenthesised. Whitespace between elements is optional where the text splits
  // without it, as in "[1(2)]". The unclosed string in the last row swallows the bracket and fails
  // at the end of input, column 6.
  EXPECT_EQ("", tableMismatches(g.script, scriptShape,
           {
               {"[]", "[]"},
               {"[ ]", "[]"},
               {"[ a b ]", "[a b]"},
               {"[a b]", "[a b]"},
               {"[f x]", "[f x]"},
               {"[(f x)]", "[(f x)]"},
               {"[1(2)]", "[1 2]"},
               {"[a\"s\"]", "[a \"s\"]"},
               {"[a[0]]", "[a [0]]"},
               {"[(a.b)]", "[(<builtin:field:b> a)]"},
               {"[[a] [b]]", "[[a] [b]]"},
               {"[ # c\n a # d\n b\n# e\n]", "[a b]"},
               {"[a,b]", "error 1:3", nullptr, "atomic expression"},
               {"[a.b]", "error 1:3", nullptr, "\"]\""},
               {"[./src]", "error 1:2", nullptr, "atomic expression"},
               {"[a", "error 1:3", nullptr, "\"]\""},
               {"[\"ab]", "error 1:6"},
           }));
  auto [r, stop] = parseText(g.script, "[ a ]");
  ASSERT_TRUE(r.ok());
  // The list's span covers both brackets, five characters from column 1 to 6, while the element's
  // span leaves out the spaces around it.
  EXPECT_EQ(spanOf(*r.value), "1:1-1:6");
  EXPECT_EQ(spanOf(std::get<Syntax::SList>(r.value->unMu().attachNode.v).elements[0]), "1:3-1:4");
}

TEST(FunctionSugar, ParametersNestFromTheLeft) {
  TestGrammar g;
  // Parameters become nested one-parameter functions around the value, and a dotted head keeps its
  // path outside them. Each parameter needs whitespace before it, so "f{a} = 1;" fails at column
  // 2. In "f x ;" the space after "x" is read first, which moves the error to column 5, where
  // neither another parameter nor "=" is found.
  EXPECT_EQ("", tableMismatches(g.bindingEntry, shapeEntry,
           {
               {"f x y = e;", "f = (fun x (fun y e));"},
               {"f x=1;", "f = (fun x 1);"},
               {"f = x;", "f = x;"},
               {"f\n  x\n  y = x;", "f = (fun x (fun y x));"},
               {"f {a, b ? 2} = a;", "f = (fun {a, b ? 2} a);"},
               {"f {a = {c}} = c;", "f = (fun {a = {c}} c);"},
               {"a.f x = x;", "a.f = (fun x x);"},
               {"f{a} = 1;", "error 1:2"},
               {"f 1 = 2;", "error 1:3"},
               {"f x ;", "error 1:5"},
               {"f x;", "error 1:4", nullptr, "\"=\""},
               {"f x y", "error 1:6"},
           }));
  // Every SFun of one binding ends where the body ended; each starts at its own parameter.
  auto [r, stop] = parseText(g.bindingEntry, "f x y = x;");
  ASSERT_TRUE(r.ok());
  const auto& value = std::get<Entry::VarAssoc>(r.value->v).value;
  // In "f x y = x;" the parameters stand at columns 3 and 5 and the body at 9, so both functions
  // end at column 10, the semicolon's column, which is outside the span.
  EXPECT_EQ(spanOf(value), "1:3-1:10");
  EXPECT_EQ(spanOf(std::get<Syntax::SFun>(value.unMu().attachNode.v).body), "1:5-1:10");
}

// ---- function literals and pattern entries ----

TEST(FunLiterals, ShapesAndSpans) {
  TestGrammar g;
  // In a pattern entry the default comes before the sub-pattern: "a ? 1 = {b}" parses, while the
  // reverse order fails at the "?" in column 14. Repeated names such as "{a, a}" are accepted at
  // this level and both entries stay in the tree. A literal is no argument unless parenthesised:
  // in "f fun x: x" the word "fun" is an ordinary name applied like "x", so the error waits until
  // the colon at column 8.
  EXPECT_EQ("", tableMismatches(g.script, scriptShape,
           {
               {"fun x: x", "(fun x x)"},
               {"fun x y: x", "(fun x (fun y x))"},
               {"fun x: fun y: x", "(fun x (fun y x))"},
               {"fun x:x", "(fun x x)"},
               {"fun x : x", "(fun x x)"},
               {"fun x\n: x", "(fun x x)"},
               {"fun {a, b ? 1, c = {d}}: a", "(fun {a, b ? 1, c = {d}} a)"},
               {"fun {}: 1", "(fun {} 1)"},
               {"fun { }: 1", "(fun {} 1)"},
               {"fun { a , b }: a", "(fun {a, b} a)"},
               {"fun {a, # note\nb}: a", "(fun {a, b} a)"},
               {"fun {a ? 1 = {b}}: a", "(fun {a ? 1 = {b}} a)"},
               {"fun {a, a}: a", "(fun {a, a} a)"},
               {"fun run: run", "(fun run run)"},
               // "fun" without whitespace after it is a name.
               {"funny", "funny"},
               {"fun(x)", "error 1:4"},
               {"fun {a,}: a", "error 1:8", nullptr, "identifier"},
               {"fun {,a}: a", "error 1:6", nullptr, "\"}\""},
               {"fun {a b}: a", "error 1:8", nullptr, "\",\""},
               {"fun {a = {b} ? 1}: a", "error 1:14", nullptr, "\"}\""},
               {"fun 1: 1", "error 1:5"},
               {"fun x", "error 1:6"},
               {"fun x,", "error 1:6"},
               {"fun x: ", "error 1:8"},
               {"f fun x: x", "error 1:8"},
               {"f (fun x: x)", "(f (fun x x))"},
           }));
  struct SpanCase {
    const char* input;
    const char* outer;
    const char* inner;
  };
  // The outer function starts at "fun" and a function made from a further parameter starts at that
  // parameter: in "fun x y: x" that is column 7. With a written inner literal it starts at the
  // second "fun", column 8. Trailing blanks are read by the body, so two of them move both ends
  // from column 11 to 13.
  for (const SpanCase& c : {SpanCase{"fun x y: x", "1:1-1:11", "1:7-1:11"}, SpanCase{"fun x: fun y: x", "1:1-1:16", "1:8-1:16"},
                            SpanCase{"fun x y: x  ", "1:1-1:13", "1:7-1:13"}}) {
    auto [r, stop] = parseText(g.script, c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(spanOf(*r.value), c.outer) << c.input;
    EXPECT_EQ(spanOf(std::get<Syntax::SFun>(r.value->unMu().attachNode.v).body), c.inner) << c.input;
  }
  auto [one, stop] = parseText(g.script, "fun x: x");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(spanOf(*one.value), "1:1-1:9");
}

TEST(FunLiterals, ExactErrors) {
  TestGrammar g;
  // A trailing comma: an entry must follow the comma.
  EXPECT_EQ(showParseError(runShow(g.script, "fun {a,}: a", scriptShape).error),
            "(line 1, column 8):\nunexpected \"}\"\nexpecting \"#\" or identifier");
  // After an entry and its whitespace only "," or the closing brace may follow.
  EXPECT_EQ(showParseError(runShow(g.script, "fun {a b}: a", scriptShape).error),
            "(line 1, column 8):\nunexpected \"b\"\nexpecting \"#\", \",\" or \"}\"");
}

TEST(PatternEntries, NameThenDefaultAndSubPattern) {
  TestGrammar g;
  // The sub-pattern after "=" may be a plain name as well as a braced pattern. "a ?" commits to a
  // default, so the missing value is an error at column 4, the end of the input.
  EXPECT_EQ("", tableMismatches(g.patternEntry, shapePatEntry,
           {
               {"a", "a"},
               {"a ? 1", "a ? 1"},
               {"a = {b}", "a = {b}"},
               {"a ? 1 = {b}", "a ? 1 = {b}"},
               {"a = b", "a = b"},
               {"a ?", "error 1:4"},
               {"1", "error 1:1", nullptr, "identifier"},
               {",", "error 1:1", nullptr, "identifier"},
           }));
  EXPECT_EQ(runShow(g.patternEntry, ",", shapePatEntry).outcome, Outcome::EmptyError);
  // Parentheses around each entry show where one ends and the next begins, which plain
  // concatenation would hide.
  auto list = [](const std::vector<PatEntry>& es) {
    std::string out;
    for (const auto& e : es) out.append("(").append(shapePatEntry(e)).append(")");
    return out;
  };
  // Zero entries are a success, so "" and "}" give an empty list. After a comma another entry is
  // required, and "a," fails at column 3.
  EXPECT_EQ("", tableMismatches(g.patternEntryList, list,
           {
               {"", ""},
               {"}", ""},
               {"a,b", "(a)(b)"},
               {"a , b ", "(a)(b)"},
               {"a,", "error 1:3", nullptr, "identifier"},
           }));
  Result empty = runShow(g.patternEntryList, "  }", list);
  // Success without consuming: the two spaces are not taken by the empty list, so the production
  // around it has to skip whitespace itself before the closing brace.
  EXPECT_EQ(empty.outcome, Outcome::EmptyOk);
}

// ---- def and def* groups ----

TEST(DefGroups, ShapesAndScopeSpans) {
  TestGrammar g;
  // "and" continues a "def*" group when whitespace follows it; at the end of the text or inside
  // "andy" it is a name in the body. After that whitespace the group is committed, so "and 2;"
  // fails at column 17 instead of becoming a body. A plain "def" has no continuation: "and b" is
  // read there as an application, and the error comes at the second "=", column 18. A repeated
  // name in a group is kept twice.
  EXPECT_EQ("", tableMismatches(g.script, scriptShape,
           {
               {"def x = 1; x", "(with {x = 1;} x)"},
               {"def* a = 1; and b = a; a", "(with rec {a = 1; b = a;} a)"},
               {"def* a = 1;and b = a; a", "(with rec {a = 1; b = a;} a)"},
               {"def* a = 1; and\nb = a; a", "(with rec {a = 1; b = a;} a)"},
               {"def* a = 1; and", "(with rec {a = 1;} and)"},
               {"def* a = 1; andy", "(with rec {a = 1;} andy)"},
               {"def* a = 1; and a = 2; a", "(with rec {a = 1; a = 2;} a)"},
               {"def a = 1; def b = a; b", "(with {a = 1;} (with {b = a;} b))"},
               {"def from m import a b; a", "(with {from m import a b;} a)"},
               {"def* f x = x; and from m import a; f", "(with rec {f = (fun x x); from m import a;} f)"},
               {"def a = 1;\n# c\nb", "(with {a = 1;} b)"},
               {"def* a = 1; andb = 2; a", "error 1:18"},
               {"def* a = 1; and b = a;", "error 1:23"},
               {"def* a = 1 and b = 2; a", "error 1:18", nullptr, "\";\""},
               {"def* a = 1; and 2;", "error 1:17", nullptr, "identifier"},
               {"def a = 1; and b = 2; a", "error 1:18"},
               {"def a = 1; b = 2; a", "error 1:14"},
               {"def ;", "error 1:5", nullptr, "identifier"},
               {"def* 1;", "error 1:6", nullptr, "identifier"},
               {"def x = 1", "error 1:10", nullptr, "\";\""},
           }));
  struct SpanCase {
    const char* input;
    const char* with;
    const char* scope;
  };
  // The scope runs from the first binding's name to just after the last semicolon. In "def* a = 1;
  // b" that semicolon is at column 11, so the scope ends at 12 even though the blanks behind it
  // are read while looking for "and". Whitespace after the keyword is left out as well: with two
  // spaces after "def*" the scope starts at column 7. The outer span covers keyword and body.
  for (const SpanCase& c : {SpanCase{"def x = 1; x", "1:1-1:13", "1:5-1:11"},
                            SpanCase{"def* a = 1; and b = a; a", "1:1-1:25", "1:6-1:23"},
                            SpanCase{"def*  a = 1; and b = a; b", "1:1-1:26", "1:7-1:24"},
                            SpanCase{"def\n  x = 1;\nx", "1:1-3:2", "2:3-2:9"},
                            SpanCase{"def* a = 1;\nand b = 2;\nb", "1:1-3:2", "1:6-2:11"},
                            SpanCase{"def* a = 1;   b", "1:1-1:16", "1:6-1:12"}}) {
    auto [r, stop] = parseText(g.script, c.input);
    ASSERT_TRUE(r.ok()) << c.input << "\n" << showParseError(r.error);
    EXPECT_EQ(spanOf(*r.value), c.with) << c.input;
    EXPECT_EQ(spanOf(std::get<Syntax::With>(r.value->unMu().attachNode.v).scope), c.scope) << c.input;
  }
}

// ---- with prefixes, spaced expressions and lookup keys ----

TEST(WithPrefixes, ScopesBodiesAndSpans) {
  TestGrammar g;
  // The scope before the semicolon is a full expression, pipes included, and the body extends as
  // far as it can, so "with a; b c" puts the application inside. In "{ y = with a; b; }" the first
  // semicolon ends the scope and the second ends the binding. "with" followed by whitespace is
  // committed when it starts an expression, hence the error at 2:1 after a lone newline; in
  // argument position, as in "f with x", it is a name.
  EXPECT_EQ("", tableMismatches(g.script, scriptShape,
           {
               {"with a; b", "(with a b)"},
               {"with a ; b", "(with a b)"},
               {"with a;b", "(with a b)"},
               {"with\na;\nb", "(with a b)"},
               {"with # c\na; b", "(with a b)"},
               {"with {x = 1;}; x", "(with {x = 1;} x)"},
               {"with f a | g; b", "(with (g (f a)) b)"},
               {"with a; b c", "(with a (b c))"},
               {"(with a; b) c", "((with a b) c)"},
               {"with a; def x = 1; x", "(with a (with {x = 1;} x))"},
               {"{ y = with a; b; }", "{y = (with a b);}"},
               {"x[with d; k]", "((<builtin:lookup> x) (with d k))"},
               {"without", "without"},
               {"define", "define"},
               {"with-args", "with-args"},
               {"f with x", "((f with) x)"},
               {"with", "with"},
               {"with(a)", "error 1:5"},
               {"with\n", "error 2:1", nullptr, "tight expression"},
               {"with ;", "error 1:6", nullptr, "tight expression"},
               {"with a", "error 1:7", nullptr, "\";\""},
               {"with a;", "error 1:8"},
               {"with a; )", "error 1:9"},
               {"def*x = 1; x", "error 1:4"},
               {"def * x = 1; x", "error 1:5"},
           }));
  struct SpanCase {
    const char* input;
    const char* with;
    const char* scope;
    const char* body;
  };
  // Whitespace before the semicolon belongs to neither scope nor body: "with a ; b" keeps the
  // scope at 1:6-1:7 and only moves the body to column 10. Trailing blanks widen the outer span to
  // column 12 but not the body's, which stays 1:9-1:10.
  for (const SpanCase& c : {SpanCase{"with a; b", "1:1-1:10", "1:6-1:7", "1:9-1:10"},
                            SpanCase{"with a ; b", "1:1-1:11", "1:6-1:7", "1:10-1:11"},
                            SpanCase{"with\na;\nb", "1:1-3:2", "2:1-2:2", "3:1-3:2"},
                            SpanCase{"with a; b  ", "1:1-1:12", "1:6-1:7", "1:9-1:10"}}) {
    auto [r, stop] = parseText(g.script, c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(spanOf(*r.value), c.with) << c.input;
    const auto& w = std::get<Syntax::With>(r.value->unMu().attachNode.v);
    EXPECT_EQ(spanOf(w.scope), c.scope) << c.input;
    EXPECT_EQ(spanOf(w.body), c.body) << c.input;
  }
}

TEST(WithPrefixes, PrefixFailsWithoutConsumingOnlyBeforeItsKeyword) {
  TestGrammar g;
  auto node = [](const Syntax& n) { return shapeNode(n); };
  // In "with(" and "def*x" the keyword's letters match, but no whitespace follows. They must be
  // given back, or these texts could not be tried as ordinary expressions starting with a name.
  for (const char* input : {"without", "with(", "def_x", "def*x", "x"}) {
    Result r = runShow(g.prefixedExpression, input, node);
    EXPECT_EQ(r.outcome, Outcome::EmptyError) << input;
    EXPECT_EQ(stopAt(r.stop), "1:1") << input;
  }
  // The keywords' errors, merged in the order "with", "def", "def*".
  EXPECT_EQ(showParseError(runShow(g.prefixedExpression, "x", node).error),
            "(line 1, column 1):\nunexpected \"x\"\nexpecting \"with\", \"def\" or \"def*\"");
  // The binding is complete but the body is missing. The failure is consumed, so a caller does not
  // go back and read "def" as a name.
  EXPECT_EQ(runShow(g.prefixedExpression, "def a = 1;", node).outcome, Outcome::ConsumedError);
}

TEST(LookupKeys, IndexTail) {
  TestGrammar g;
  // The key is a full expression and is required: "x[ ]" fails at the bracket in column 4, after
  // the blank was skipped. Indexing is printed as the lookup builtin applied to the value and then
  // to the key.
  EXPECT_EQ("", tableMismatches(g.script, scriptShape,
           {
               {"x[ k ]", "((<builtin:lookup> x) k)"},
               {"x[k]", "((<builtin:lookup> x) k)"},
               {"x[\nk\n]", "((<builtin:lookup> x) k)"},
               {"x[f k]", "((<builtin:lookup> x) (f k))"},
               {"x[k", "error 1:4", nullptr, "\"]\""},
               {"x[ ]", "error 1:4", nullptr, "tight expression"},
           }));
  // The key is re-spanned by the selector from after "[" to after "]".
  auto [r, stop] = parseText(g.script, "x[ k ]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(spanOf(std::get<Syntax::SAp>(r.value->unMu().attachNode.v).arg), "1:3-1:7");
  // Alone, the tail yields the key's own node and stops after "]".
  Result tail = runShow(g.indexTail, " k ] z", scriptShape);
  EXPECT_EQ(tail.text, "k");
  // The four characters " k ]" are read, blanks around the key included, and " z" is left for the
  // caller.
  EXPECT_EQ(stopAt(tail.stop), "1:5");
}

// ---- deep input ----

TEST(GrammarNesting, DeepInputIsAParseError) {
  TestGrammar g;
  // One depth well inside the limit must parse and one ten levels beyond it must be refused with
  // an error.
  const int ok = 50, deep = kMaxNestingDepth + 10;
  // Repeats the opening and closing text n times around the inner text: "[" and "]" with n = 2 and
  // nothing inside give "[[]]".
  auto nest = [](const std::string& open, const std::string& inner, const std::string& close, int n) {
    return repeatText(open, n) + inner + repeatText(close, n);
  };
  // Each row pairs a text that must parse with the same form nested too deeply. Prefixes and
  // parameters need the limit just as brackets do, because each one puts the rest of the
  // expression inside a new node: 50 parameters make 50 nested functions although the text has no
  // closing marks.
  EXPECT_EQ("", nestingMismatches(g.script, {
                                   {nest("[", "", "]", ok), nest("[", "", "]", deep)},
                                   {nest("def a = 1; ", "a", "", ok), nest("def a = 1; ", "a", "", deep)},
                                   {nest("with a; ", "a", "", ok), nest("with a; ", "a", "", deep)},
                                   {"{f" + repeatText(" a", ok) + " = 1;}", "{f" + repeatText(" a", deep) + " = 1;}"},
                                   {"fun " + nest("{a = ", "b", "}", ok) + ": b", "fun " + nest("{a = ", "b", "}", deep) + ": b"},
                               }));
}

}  // namespace
}  // namespace zarn::script::grammar
