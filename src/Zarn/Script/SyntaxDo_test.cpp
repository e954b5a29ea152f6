/*
 * Checks do-expressions, statements and in-do blocks, first as single productions and then through
 * the script production. Shapes are compared as text, where angle brackets mark a do-application
 * and parentheses an ordinary one; spans are read from the parsed tree. The statement tests fix
 * which failures leave the input untouched, because a block relies on that to tell its last
 * statement from its final expression. The final tests separate real nesting, which is limited,
 * from long flat chains, which are not.
 */
#include "src/Zarn/Script/SyntaxDo.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script::grammar {
namespace {

using namespace testing;

// A statement is a pair of an optional binder and a do-expression; the missing binder is what
// marks "run", so the keyword is printed from it.
std::string statementShape(const Statement& st) {
  return (st.first ? "calc " + shapePattern(*st.first) + " := " : std::string("run ")) + shapeDo(st.second) + ";";
}
std::string scriptShape(const SyntaxTree& t) { return shape(t); }

// ---- do-atoms and do-expressions ----

TEST(DoExpressions, AtomsGroupsAndJoins) {
  TestGrammar g;
  // The third column is the stop position. "f x ;" stops at column 5 and "f x;" at 4, since the
  // blank is read while looking for another atom. Groups leave no node of their own, so "((m))"
  // prints as "m". "%" binds tighter than application: "%f x" joins "f" alone, and "%(f x)" joins
  // the whole application. Atoms need whitespace between them, so "f(x)" ends after "f". Selectors
  // belong to the tight expression, which makes "m.a[k]" a single atom.
  EXPECT_EQ("", tableMismatches(g.doExpression, shapeDo,
           {
               {"m", "m", "1:2"},
               {"(m)", "m"},
               {"((m))", "m"},
               {"( m )", "m", "1:6"},
               {"f x y", "<<f x> y>"},
               {"f (x y)", "<f <x y>>"},
               {"(f x)", "<f x>"},
               {"%m", "%m"},
               {"%%m", "%%m"},
               {"%(f x)", "%<f x>"},
               {"%f x", "<%f x>"},
               {"f\t%x", "<f %x>"},
               {"m.a[k]", "((<builtin:lookup> (<builtin:field:a> m)) k)"},
               // The whitespace before a character that starts no do-atom is read.
               {"f x ;", "<f x>", "1:5"},
               {"f x;", "<f x>", "1:4"},
               {"f x\n;", "<f x>", "2:1"},
               {"f\n# c\nx", "<f x>"},
               // Keywords are not reserved: run is one more atom.
               {"f x run y", "<<<f x> run> y>"},
               // A group takes no selectors; the ".y" is left to the caller.
               {"f (x).y", "<f x>", "1:6"},
               {"f(x)", "f", "1:2"},
           }));
}

TEST(DoExpressions, Failures) {
  TestGrammar g;
  const std::string atomExpected = "expecting \"(\", \"%\" or tight expression";
  struct Fail {
    const char* input;
    Outcome outcome;
    const char* message;
  };
  // After "%" the input counts as consumed, so the same missing atom is a consumed error at column
  // 2 there and an empty one at column 1 when nothing was read. The expected items are the same in
  // both cases.
  const Fail cases[] = {
      {"% m", Outcome::ConsumedError, "(line 1, column 2):\nunexpected \" \"\n"},
      {"%", Outcome::ConsumedError, "(line 1, column 2):\nunexpected end of input\n"},
      {"%;", Outcome::ConsumedError, "(line 1, column 2):\nunexpected \";\"\n"},
      {"%)", Outcome::ConsumedError, "(line 1, column 2):\nunexpected \")\"\n"},
      {")", Outcome::EmptyError, "(line 1, column 1):\nunexpected \")\"\n"},
      {"", Outcome::EmptyError, "(line 1, column 1):\nunexpected end of input\n"},
  };
  for (const auto& c : cases) {
    Result r = runShow(g.doExpression, c.input, shapeDo);
    EXPECT_EQ(r.outcome, c.outcome) << c.input;
    EXPECT_EQ(showParseError(r.error), c.message + atomExpected) << c.input;
  }
  // An empty group: no do-expression after "(" and its whitespace.
  for (const char* input : {"()", "( )"}) {
    Result r = runShow(g.doExpression, input, shapeDo);
    EXPECT_EQ(r.outcome, Outcome::ConsumedError) << input;
    // The error is at the closing parenthesis, the last character, so its column equals the
    // input's length: 2 for "()" and 3 for "( )".
    EXPECT_EQ(errorAt(r.error), std::string("1:") + std::to_string(std::string(input).size())) << input;
  }
  Result open = runShow(g.doExpression, "(f x", shapeDo);
  EXPECT_EQ(open.outcome, Outcome::ConsumedError);
  EXPECT_TRUE(expects(open.error, "\")\"")) << showParseError(open.error);
}

TEST(DoExpressions, LeavesKeepTheirSpans) {
  TestGrammar g;
  auto [r, stop] = parseText(g.doExpression, "( f  %x )");
  ASSERT_TRUE(r.ok());
  const auto& ap = std::get<Do::DoAp>(r.value->v);
  // Do-nodes have no span, so positions survive in the leaf expressions. In "( f  %x )" the name
  // "f" is at column 3, and "x" at column 7 does not include the "%" before it.
  EXPECT_EQ(spanOf(std::get<Do::DoPure>(ap.first->v).expr), "1:3-1:4");
  const auto& join = std::get<Do::DoJoin>(ap.second->v);
  EXPECT_EQ(spanOf(std::get<Do::DoPure>(join.inner->v).expr), "1:7-1:8");
}

// ---- statements ----

TEST(DoStatements, CalcAndRun) {
  TestGrammar g;
  // ":=" is one token, so "calc x : = e;" fails at the colon, column 8. Blanks around it are
  // optional, but the keyword needs whitespace after it. In "run f(x);" the expression ends after
  // "f", and the parenthesis at column 6 stands where the semicolon is expected. "calc run := e;"
  // shows that a keyword may be the bound name.
  EXPECT_EQ("", tableMismatches(g.doStatement, statementShape,
           {
               {"calc x := f;", "calc x := f;", "1:13"},
               {"calc x := f y;", "calc x := <f y>;"},
               {"calc x:=f y;", "calc x := <f y>;"},
               {"calc x :=f;", "calc x := f;"},
               {"calc x := f ;", "calc x := f;"},
               {"calc x :=\nf\n;", "calc x := f;"},
               {"calc {a, b} := e;", "calc {a, b} := e;"},
               {"calc\n{a} := e;", "calc {a} := e;"},
               {"calc run := e;", "calc run := e;"},
               {"run f;", "run f;"},
               {"run f x ;", "run <f x>;"},
               {"run f x # c\n;", "run <f x>;"},
               {"run %f;", "run %f;"},
               // Exactly one ";" is read, and no whitespace after it.
               {"run f;;", "run f;", "1:7"},
               {"run f;  ", "run f;", "1:7"},
               // After the keyword and its whitespace the statement is committed.
               {"run f x}", "error 1:8", nullptr, "\";\""},
               {"run f x", "error 1:8", nullptr, "\";\""},
               {"run f(x);", "error 1:6", nullptr, "\";\""},
               {"run ;", "error 1:5", nullptr, "tight expression"},
               {"calc x := ;", "error 1:11", nullptr, "tight expression"},
               {"calc x = e;", "error 1:8", nullptr, "\":=\""},
               {"calc x : = e;", "error 1:8", nullptr, "\":=\""},
               {"calc := e;", "error 1:6"},
               {"calc {a} e;", "error 1:10", nullptr, "\":=\""},
           }));
  // Not a statement at all: nothing is consumed, so a do-block reads its final expression here.
  for (const char* input : {"running", "runner x", "calculate", "run(e);", "calc{a} := e;", "run", "calc", "x"}) {
    Result r = runShow(g.doStatement, input, statementShape);
    EXPECT_EQ(r.outcome, Outcome::EmptyError) << input;
    EXPECT_EQ(stopAt(r.stop), "1:1") << input;
  }
  // Just the two keywords are expected, because the attempt fails before any binder or expression
  // is tried.
  EXPECT_EQ(showParseError(runShow(g.doStatement, "x", statementShape).error),
            "(line 1, column 1):\nunexpected \"x\"\nexpecting \"calc\" or \"run\"");
  // The item reads the whitespace after the statement.
  Result item = runShow(g.doStatementItem, "run f; # c\n  g", statementShape);
  EXPECT_EQ(item.text, "run f;");
  EXPECT_EQ(stopAt(item.stop), "2:3");
}

TEST(DoStatements, WhitespaceBeforeTheSemicolonChangesNoSpan) {
  TestGrammar g;
  std::string spans[3];
  const char* inputs[] = {"run f x ;", "run f x;", "run f x # c\n;"};
  for (int i = 0; i < 3; ++i) {
    auto [r, stop] = parseText(g.doStatement, inputs[i]);
    ASSERT_TRUE(r.ok()) << inputs[i];
    const auto& ap = std::get<Do::DoAp>(r.value->second.v);
    // Collects the spans of both leaves of the application "f x", which must be the same however
    // the semicolon is set off from it.
    spans[i] = spanOf(std::get<Do::DoPure>(ap.first->v).expr) + " " + spanOf(std::get<Do::DoPure>(ap.second->v).expr);
  }
  EXPECT_EQ(spans[0], "1:5-1:6 1:7-1:8");
  EXPECT_EQ(spans[1], spans[0]);
  EXPECT_EQ(spans[2], spans[0]);
}

TEST(DoStatements, CalcHeadGivesBackItsInput) {
  TestGrammar g;
  auto binder = [](const std::optional<Pat>& p) { return p ? shapePattern(*p) : std::string("none"); };
  EXPECT_EQ(runShow(g.calcHead, "{a} := e", binder).text, "{a}");
  // The error stands where the failing step stopped, and nothing is consumed.
  Result r = runShow(g.calcHead, "x = e", binder);
  // Two positions differ here: parsing goes back to column 1, as the pattern is returned too,
  // while the error keeps column 3, where ":=" was missing.
  EXPECT_EQ(r.outcome, Outcome::EmptyError);
  EXPECT_EQ(stopAt(r.stop), "1:1");
  EXPECT_EQ(errorAt(r.error), "1:3");
  EXPECT_TRUE(expects(r.error, "\":=\""));
  // A statement tail pairs the binder it is given with what it reads.
  auto [tail, stop] = parseText([&g](ParseState& s) { return g.statementTail(s, std::nullopt); }, " f x ;");
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(statementShape(*tail.value), "run <f x>;");
}

// ---- do-blocks and in-do expressions ----

TEST(DoBlocks, StatementsAndTheFinalExpression) {
  TestGrammar g;
  // The source is one tight expression and may itself be named "do", as in "in do do x".
  // Statements are recognised at the start of an item: in "in m do x y run" the final expression
  // has already begun, so "run" is its last atom, and inside a group "run x" is an application. A
  // line break is plain whitespace, so "f" and "x" on two lines form one application. To pipe a
  // block's result the block needs parentheses.
  EXPECT_EQ("", tableMismatches(g.script, scriptShape,
           {
               {"in m do x", "(in m do x)"},
               {"in m do calc a := f; run g; h a", "(in m do calc a := f; run g; <h a>)"},
               {"in m\ndo\nx", "(in m do x)"},
               {"in  m \t do # c\n  x", "(in m do x)"},
               {"in m do run f; # c\n  calc x := g;\n x", "(in m do run f; calc x := g; x)"},
               {"in m do calculate x", "(in m do <calculate x>)"},
               {"in m do running", "(in m do running)"},
               {"in m do (run x)", "(in m do <run x>)"},
               {"in m do f\nx", "(in m do <f x>)"},
               {"in m do %f x", "(in m do <%f x>)"},
               {"{a = in m do f x;}", "{a = (in m do <f x>);}"},
               {"in m.ops do x", "(in (<builtin:field:ops> m) do x)"},
               {"in (f x) do y", "(in (f x) do y)"},
               {"in do do x", "(in do do x)"},
               {"in\n# c\nm\ndo x", "(in m do x)"},
               {"in (in m do x) do y", "(in (in m do x) do y)"},
               {"(in m do f x) | g", "(g (in m do <f x>))"},
               {"in m do x y run", "(in m do <<x y> run>)"},
               // "in" starts no block unless whitespace follows it.
               {"input", "input"},
               {"in_x", "in_x"},
               {"in", "in"},
               {"f in", "(f in)"},
               {"(in) x", "(in x)"},
               {"in(x)", "error 1:3"},
           }));
}

TEST(DoBlocks, Failures) {
  TestGrammar g;
  // "in m do" fails at column 8 because "do" needs whitespace after it; with the blank present the
  // error moves to column 9 and expects a statement or an atom. A source with an argument is not
  // accepted, so "in f x do y" expects "do" at the "x" in column 6. In "in do x" the first "do" is
  // taken as the source, and the error is at column 7.
  EXPECT_EQ("", tableMismatches(g.script, scriptShape,
           {
               {"in m do run x", "error 1:14", nullptr, "\";\""},
               {"in m do", "error 1:8"},
               {"in m do ", "error 1:9", nullptr, "\"calc\""},
               {"in m do calc a := f;", "error 1:21", nullptr, "\"run\""},
               {"(in m do calc a := f;)", "error 1:22", nullptr, "tight expression"},
               {"in m do ;", "error 1:9", nullptr, "\"%\""},
               {"in m done x", "error 1:8"},
               {"in m do(x)", "error 1:8"},
               {"in m dx", "error 1:6", nullptr, "\"do\""},
               {"in f x do y", "error 1:6", nullptr, "\"do\""},
               {"in do x", "error 1:7", nullptr, "\"do\""},
               {"in in m do x do y", "error 1:7", nullptr, "\"do\""},
               {"in ;", "error 1:4", nullptr, "tight expression"},
               {"in m;", "error 1:5"},
               {"in m", "error 1:5"},
               {"in (m do x", "error 1:11", nullptr, "\")\""},
               {"in m do (f x", "error 1:13", nullptr, "\")\""},
               {"in m do calc x = f; x", "error 1:16", nullptr, "\":=\""},
               // The block ends before "|", which no production around it takes here.
               {"in m do f x | g", "error 1:13"},
           }));
  // No final do-expression: the statement attempt's keywords and a do-atom's items are expected.
  EXPECT_EQ(showParseError(runShow(g.script, "in m do calc a := f; )", scriptShape).error),
            "(line 1, column 22):\nunexpected \")\"\nexpecting \"calc\", \"run\", \"(\", \"%\" or tight expression");
}

TEST(DoBlocks, Spans) {
  TestGrammar g;
  struct SpanCase {
    const char* input;
    const char* block;  // the span of the SDo node
    const char* source;
  };
  // The block's span starts at "in" and includes trailing blanks, which the final expression reads
  // while looking for another atom: "in m do f x  " has 13 characters and ends at column 14. The
  // source's span covers its own text alone.
  for (const SpanCase& c : {SpanCase{"in m do x", "1:1-1:10", "1:4-1:5"},
                            SpanCase{"in m do f x  ", "1:1-1:14", "1:4-1:5"},
                            SpanCase{"in\n# c\nm\ndo x", "1:1-4:5", "3:1-3:2"}}) {
    auto [r, stop] = parseText(g.script, c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(spanOf(*r.value), c.block) << c.input;
    EXPECT_EQ(spanOf(std::get<Syntax::SDo>(r.value->unMu().attachNode.v).impl), c.source) << c.input;
  }
  // Inside parentheses and bindings: from the "i" to after what the block read.
  auto inner = [&g](const char* input) {
    auto [r, stop] = parseText(g.script, input);
    EXPECT_TRUE(r.ok()) << input;
    const Syntax& n = r.value->unMu().attachNode;
    // For a set the span of the first entry's value is returned, and for other input the span of
    // the whole tree.
    if (auto* d = std::get_if<Syntax::SDict>(&n.v)) return spanOf(std::get<Entry::VarAssoc>(d->entries[0].v).value);
    return spanOf(*r.value);
  };
  EXPECT_EQ(inner("(in m do x )"), "1:1-1:13");
  // The "in" is at column 6 and the semicolon at 15, so the value ends right where the semicolon
  // stands.
  EXPECT_EQ(inner("{a = in m do x;}"), "1:6-1:15");
  EXPECT_EQ(inner("{a = in m do x # c\n;}"), "1:6-2:1");
}

TEST(DoBlocks, BlockAloneNeedsWhitespaceAfterTheSource) {
  TestGrammar g;
  // A source built by hand with its own span, so that the block can be run without the "in" and
  // the source before it.
  auto source = mkAttach<Builtin>(SourcePos{"", 1, 1}, SourcePos{"", 1, 2}, Syntax{Syntax::SVar{"m"}});
  // Adapts the two-argument block to a one-argument parser.
  auto block = [&](ParseState& s) { return g.doBlock(s, source); };
  auto node = [](const Syntax& n) { return shapeNode(n); };
  EXPECT_EQ(runShow(block, " do x", node).text, "(in m do x)");
  Result none = runShow(block, "do x", node);
  // The block itself demands whitespace first, so without it nothing is consumed.
  EXPECT_EQ(none.outcome, Outcome::EmptyError);
  Result word = runShow(block, " dx", node);
  EXPECT_EQ(word.outcome, Outcome::ConsumedError);
  // The leading blank is consumed, so the failure is too. The message gives the column where the
  // word "do" should start, 2, but names the character that did not match, the "x" at column 3.
  EXPECT_EQ(showParseError(word.error), "(line 1, column 2):\nunexpected \"x\"\nexpecting \"do\"");
}

// ---- deep input ----

TEST(GrammarNesting, DeepDoBlocksAreAParseError) {
  TestGrammar g;
  const int ok = 50, deep = kMaxNestingDepth + 10;
  // Builds a block whose final expression is "x" with n openings before it and n closings after
  // it: "(" and ")" with n = 2 give "in m do ((x))".
  auto block = [](const std::string& open, const std::string& close, int n) {
    return "in m do " + repeatText(open, n) + "x" + repeatText(close, n);
  };
  // Groups and "%" each enter a do-atom again and so count a level; "%" does so without any
  // closing text.
  EXPECT_EQ("", nestingMismatches(g.script, {
                                   {block("(", ")", ok), block("(", ")", deep)},
                                   {block("%", "", ok), block("%", "", deep)},
                               }));
  // A chain of atoms is no nesting: it parses at any length.
  auto [chain, stop] = parseText(g.script, block("", " x", deep));
  EXPECT_EQ(chain.outcome, Outcome::ConsumedOk);
  // The whole text must have been read: a chain that broke off early would also be a consumed
  // success.
  EXPECT_TRUE(stop.atEnd);
}

}  // namespace
}  // namespace zarn::script::grammar
