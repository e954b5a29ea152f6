/*
 * Checks the syntax layer from four sides: how nodes are built with their spans and heights, how
 * operator chains and tokens are parsed, how nodes are rendered and mapped, and how their memory
 * is shared and freed. Small helpers build trees at made-up positions and turn them back into
 * text, so most expectations compare rendered strings or spans. Parsing tests look at the reply
 * and also at the state it left behind, because whether input was consumed is part of a parser's
 * result. The later tests build trees far deeper than a small stack could follow by recursion, or
 * drop nodes on other threads, and there the destruction itself is part of what is tested.
 */
#include "src/Zarn/Script/Syntax.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {
namespace {

using N = Syntax;
using D = DoNode<BuiltinDef, SyntaxTree>;
using P = Pattern<BuiltinDef>;
using DA = DictAssoc<SyntaxTree>;

// The second member stays null because these tests only carry builtins around and print them, and
// printing shows the label alone.
BuiltinDef builtin(const std::string& label) { return BuiltinDef{RawString(label), nullptr}; }

SourcePos pos(std::int64_t line, std::int64_t col) { return SourcePos{"", line, col}; }
// The end column is exclusive: the defaults 1 and 2 describe a node one character wide.
SyntaxTree leaf(N node, std::int64_t c0 = 1, std::int64_t c1 = 2) {
  return mkAttach<BuiltinDef>(pos(1, c0), pos(1, c1), std::move(node));
}
SyntaxTree var(const std::string& name, std::int64_t c0 = 1, std::int64_t c1 = 2) {
  return leaf(N{N::SVar{name}}, c0, c1);
}
// Prints only the node's own span, so a span check does not depend on how the node below it
// renders.
std::string spanText(const SyntaxTree& t) {
  std::string out;
  showsSpan(out, t.unMu().attachVal.first, t.unMu().attachVal.second);
  return out;
}
const N& nodeOf(const SyntaxTree& t) { return t.unMu().attachNode; }
std::string render(const SyntaxTree& t) { return showSyntaxTree(t); }
// Renders the node without the "Zarn {unZarn = Attach ..." wrapper that a whole tree prints. The
// precedence decides on outer parentheses: at 10 an "SDict False []" stands bare, at 11 it is
// wrapped.
std::string renderNode(const N& n, int prec = 0) {
  std::string out;
  showsPrecSyntaxNode(builtinDefinitionShowDict(), syntaxTreeDict(), out, prec, n);
  return out;
}

// A stand-in operand of an expression chain: a variable with its span. Like a tight
// expression it fails without consuming in front of ")", ";" and at the end of the input.
Reply<SyntaxTree> variableOperand(ParseState& s) {
  return withSpan(mkAttach<BuiltinDef>,
                  mapP(identifierToken, [](std::string name) { return N{N::SVar{std::move(name)}}; }))(s);
}
// Lifts each operand into a do expression of its own, which adds one level: a variable has height
// 1, its DoPure has height 2.
Reply<D> doOperand(ParseState& s) {
  return mapP(variableOperand, [](SyntaxTree t) { return doPure<BuiltinDef>(std::move(t)); })(s);
}

// Returns the reply together with the state after the run, so that a test can also check where the
// parser stopped.
template <class Parser>
auto parse(Parser p, const std::string& text) {
  return testing::parseText(p, text);
}

TEST(NodeSpans, UnionAndApplicationNodes) {
  // a/b: the sub-path builtin spans the "/" alone.
  SyntaxTree a = var("a", 1, 2);
  SyntaxTree slash = leaf(N{N::SBuiltin{builtin("builtin:subPath")}}, 2, 3);
  SyntaxTree b = leaf(mkStringAtom<BuiltinDef>(U"b"), 3, 4);
  // The steps are folded from the left into two nested applications. The inner one joins "a" and
  // "/" and covers columns 1 to 3; the outer one adds "b" and reaches column 4.
  SyntaxTree path = mkApSteps<BuiltinDef>(a, {slash, b});
  EXPECT_EQ(spanText(path), "((line 1, column 1),(line 1, column 4))");
  const auto& outer = std::get<N::SAp>(nodeOf(path).v);
  EXPECT_EQ(spanText(outer.fun), "((line 1, column 1),(line 1, column 3))");
  // x | f and f x both give SAp f x spanning both operands.
  SyntaxTree x = var("x", 1, 2), f = var("f", 5, 6);
  SyntaxTree piped = mkPipeAp<BuiltinDef>(x, f);
  // mkPipeAp takes its operands in source order, value first, yet the second one has to end up as
  // the function.
  EXPECT_EQ(std::get<N::SVar>(nodeOf(std::get<N::SAp>(nodeOf(piped).v).fun).v).name, "f");
  EXPECT_EQ(spanText(piped), "((line 1, column 1),(line 1, column 6))");
  // An enclosing span wins whole.
  SyntaxTree wide = reattachSpan<BuiltinDef>(pos(1, 1), pos(3, 1), var("y", 2, 3));
  EXPECT_EQ(spanText(applicationChain<BuiltinDef>(var("g", 1, 2), wide)), "((line 1, column 1),(line 3, column 1))");
  // reattachSpan keeps the node and its children's spans.
  SyntaxTree re = reattachSpan<BuiltinDef>(pos(1, 1), pos(1, 9), piped);
  EXPECT_EQ(spanText(re), "((line 1, column 1),(line 1, column 9))");
  EXPECT_EQ(spanText(std::get<N::SAp>(nodeOf(re).v).arg), "((line 1, column 1),(line 1, column 2))");
}

TEST(NodeSpans, PositionOrder) {
  // A name that is a prefix of the other sorts first, even though its line and column are the
  // larger ones here.
  EXPECT_TRUE(sourcePosLess(SourcePos{"a", 9, 9}, SourcePos{"ab", 1, 1}));
  EXPECT_TRUE(sourcePosLess(pos(1, 9), pos(2, 1)));
  EXPECT_TRUE(sourcePosLess(pos(2, 1), pos(2, 3)));
  // The order is strict: equal positions are not less than each other.
  EXPECT_FALSE(sourcePosLess(pos(2, 3), pos(2, 3)));
  // The source name decides before the line and column, both ways.
  struct Case {
    SourcePos a, b;
    bool less;
  };
  const Case cases[] = {
      {SourcePos{"b", 1, 1}, SourcePos{"a", 9, 9}, false},
      {SourcePos{"a", 9, 9}, SourcePos{"b", 1, 1}, true},
      {SourcePos{"", 5, 5}, SourcePos{"a", 1, 1}, true},
      {SourcePos{"a", 1, 1}, SourcePos{"", 5, 5}, false},
      {SourcePos{"a", 2, 1}, SourcePos{"a", 1, 9}, false},
      {SourcePos{"a", 1, 3}, SourcePos{"a", 1, 4}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sourcePosLess(c.a, c.b), c.less) << c.a.sourceName << " " << c.a.sourceLine << " < " << c.b.sourceName << " " << c.b.sourceLine;
}

TEST(NodeSpans, AnApplicationNestsOneBelowItsDeeperSide) {
  // f (g (h x)) as applications: the deeper side is the argument, or the function, or neither.
  SyntaxTree deepArg = applicationChain<BuiltinDef>(var("g"), applicationChain<BuiltinDef>(var("h"), var("x")));
  struct Case {
    SyntaxTree fun, arg;
    int height;
  };
  const Case cases[] = {
      {var("f"), var("x"), 2},
      {var("f"), deepArg, 4},
      {deepArg, var("x"), 4},
      {deepArg, deepArg, 4},
  };
  for (const Case& c : cases) {
    SyntaxTree ap = applicationChain<BuiltinDef>(c.fun, c.arg);
    EXPECT_EQ(syntaxHeight<BuiltinDef>(ap), c.height) << render(ap);
    // The operands are the node's, in their places.
    const auto& node = std::get<N::SAp>(nodeOf(ap).v);
    // Comparing cells compares identity, not content: the application must refer to the operand's
    // own cell and not to an equal copy of it.
    EXPECT_EQ(node.fun.cell(), c.fun.cell());
    EXPECT_EQ(node.arg.cell(), c.arg.cell());
  }
}

TEST(Chains, ExpressionOperator) {
  auto chain = chainLeft(variableOperand, exprChainOperator<BuiltinDef>);
  struct Case {
    const char* input;
    const char* shape;  // the tree as nested applications
    // The stop position shows how much trailing input the chain takes. In "f x )" it is column 5,
    // as the space after "x" is consumed but the bracket is not. In "f x |)" it is column 6: the
    // bar is consumed although no operand follows, and the chain still succeeds.
    std::int64_t line, column;  // where the chain stopped
  };
  // Held in a std::function so that the lambda can call itself. It knows applications and
  // variables only; another node kind would make std::get throw.
  std::function<std::string(const SyntaxTree&)> shape = [&](const SyntaxTree& t) -> std::string {
    if (auto* ap = std::get_if<N::SAp>(&nodeOf(t).v)) {
      std::string out = "(";
      out += shape(ap->fun);
      out += ' ';
      out += shape(ap->arg);
      out += ')';
      return out;
    }
    return std::get<N::SVar>(nodeOf(t).v).name;
  };
  // Juxtaposition and "|" have the same precedence and group to the left. So "x | f y" first
  // becomes (f x) and is then applied to "y", giving ((f x) y) and not ((f y) x).
  const Case cases[] = {
      {"f", "f", 1, 2},
      {"f x y", "((f x) y)", 1, 6},
      {"x | f | g", "(g (f x))", 1, 10},
      {"x | f y", "((f x) y)", 1, 8},
      {"a|b", "(b a)", 1, 4},
      {"f x )", "(f x)", 1, 5},
      {"f x ;", "(f x)", 1, 5},
      {"f x |)", "(f x)", 1, 6},
      {"f x | ", "(f x)", 1, 7},
      {"f # c\n x", "(f x)", 2, 3},
      {"f x # to the end", "(f x)", 1, 17},
      {"f+", "f", 1, 2},
  };
  for (const auto& c : cases) {
    auto [r, s] = parse(chain, c.input);
    ASSERT_TRUE(r.ok()) << c.input;
    EXPECT_EQ(shape(*r.value), c.shape) << c.input;
    EXPECT_EQ(s.line, c.line) << c.input;
    EXPECT_EQ(s.column, c.column) << c.input;
  }
  auto [first, s1] = parse(chain, ")");
  // Nothing was consumed when the first operand failed, so the chain reports an empty error and a
  // caller can still try an alternative at the same place.
  EXPECT_EQ(first.outcome, Outcome::EmptyError);
  // The hint of the chain keeps what could have followed.
  auto then = seqP(chain, [](ParseState& s) { return charToken(s, ';'); });
  auto [r2, s2] = parse(then, "f x+");
  // Each expectation comes from a different place: the identifier "x" could have gone on, a
  // comment or a pipe could have followed, and ";" is what the next parser wanted. All of them are
  // merged because they apply to the same position, column 4.
  EXPECT_EQ(showParseError(r2.error),
            "(line 1, column 4):\nunexpected \"+\"\nexpecting letter or digit, \"#\", \"|\" or \";\"");
}

TEST(Chains, OperandFailingAfterConsumingFailsTheChain) {
  // An operand that starts and then fails: a string literal without its closing quote.
  auto operand = altP(variableOperand, [](ParseState& s) {
    return withSpan(mkAttach<BuiltinDef>, stringLiteral<BuiltinDef>)(s);
  });
  auto chain = chainLeft(operand, exprChainOperator<BuiltinDef>);
  // The third operand consumes its opening quote before it fails, so the chain may not fall back
  // to the finished "(f x)". The text has seven characters, which puts the error at column 8, the
  // end of the input.
  auto [r, s] = parse(chain, "f x \"ab");
  EXPECT_EQ(r.outcome, Outcome::ConsumedError);
  EXPECT_EQ(showParseError(r.error), "(line 1, column 8):\nunexpected end of input\nexpecting \"\\\\\" or \"\\\"\"");
}

TEST(Chains, DoExpressionsNestLeft) {
  auto chain = chainLeft(doOperand, doApOperator<BuiltinDef>);
  auto [r, s] = parse(chain, "a b c");
  ASSERT_TRUE(r.ok());
  // "a b c" must read as (a b) c: the outer application has another application on its left and
  // the plain "c" on its right.
  const auto& outer = std::get<D::DoAp>(r.value->v);
  EXPECT_TRUE(std::holds_alternative<D::DoAp>(outer.first->v));
  EXPECT_TRUE(std::holds_alternative<D::DoPure>(outer.second->v));
  std::string out;
  showsPrecDoNode(syntaxTreeDict(), out, 0, *r.value);
  // rfind with start 0 matches at the beginning only, so this is a prefix test. It is enough to
  // show the nesting without spelling out every span.
  EXPECT_EQ(out.rfind("DoAp (DoAp (DoPure (Zarn {unZarn = Attach {attachVal = ((line 1, column 1),", 0), 0u) << out;
}

TEST(Chains, ChainsOfAnyLengthParse) {
  // A chain is read in a loop, however long it is and however deep the tree it builds.
  const int operands = 200000;
  std::string expr = "f", doExpr = "a";
  for (int i = 1; i < operands; ++i) expr += " x";
  for (int i = 1; i < operands; ++i) doExpr += " a";
  auto [r1, s1] = parse(chainLeft(variableOperand, exprChainOperator<BuiltinDef>), expr);
  ASSERT_EQ(r1.outcome, Outcome::ConsumedOk);
  // The first variable has height 1 and each of the other 199999 operands adds one application
  // above it, which gives 200000.
  EXPECT_EQ(syntaxHeight<BuiltinDef>(*r1.value), operands);
  EXPECT_TRUE(s1.atEnd);
  auto [r2, s2] = parse(chainLeft(doOperand, doApOperator<BuiltinDef>), doExpr);
  ASSERT_EQ(r2.outcome, Outcome::ConsumedOk);
  // One more than the plain chain, since the innermost DoPure counts as a level above its
  // variable.
  EXPECT_EQ(r2.value->height, operands + 1);
  EXPECT_TRUE(s2.atEnd);
}

TEST(Chains, FoldsOutsideAChainAreLimitedToo) {
  // A path of many "/" steps, folded with mkApSteps the way the path grammar does.
  auto path = [](ParseState& s) {
    auto base = variableOperand(s);
    if (!base.ok()) return base;
    SyntaxTree acc = std::move(*base.value);
    bool consumed = base.consumed();
    for (;;) {
      // Taken before the slash is read, so that the builtin's span covers the "/" alone.
      SourcePos start = s.position();
      auto slash = charToken(s, '/');
      // The missing slash ends the path successfully. The flag must be the accumulated one: the
      // failed slash consumed nothing, but the steps before it may have.
      if (!slash.ok()) return okReply<SyntaxTree>(consumed, std::move(acc), s.bareError());
      SyntaxTree sub = mkAttach<BuiltinDef>(start, s.position(), N{N::SBuiltin{builtin("builtin:subPath")}});
      auto seg = pathSegmentAtom<BuiltinDef>(s);
      // The slash is already gone at this point, so the failure counts as consumed even if the
      // segment parser itself took nothing.
      if (!seg.ok()) return errorReply<SyntaxTree>(true, std::move(seg.error));
      acc = mkApSteps<BuiltinDef>(std::move(acc), {std::move(sub), std::move(*seg.value)});
      consumed = true;
    }
  };
  std::string deep = "x";
  // Each step adds two applications, one for the slash and one for the segment. "x/a/b" has height
  // 5 and passes, while this text reaches 2 * kMaxNestingDepth + 1. The path parser itself accepts
  // it; the error comes from limitHeightP around it.
  for (int i = 0; i < kMaxNestingDepth; ++i) deep += "/s";
  auto [ok, s1] = parse(limitHeightP(path), "x/a/b");
  EXPECT_TRUE(ok.ok());
  auto [r, s2] = parse(limitHeightP(path), deep);
  EXPECT_EQ(r.outcome, Outcome::ConsumedError);
  EXPECT_NE(showParseError(r.error).find(kNestingMessage), std::string::npos);
}

TEST(Tokens, NodesWithSpans) {
  auto [num, s1] = parse(withSpan(mkAttach<BuiltinDef>, numberAtom<BuiltinDef>), "42 ");
  ASSERT_TRUE(num.ok());
  // The span ends right after the digits, so the trailing space does not belong to the node.
  EXPECT_EQ(spanText(*num.value), "((line 1, column 1),(line 1, column 3))");
  EXPECT_EQ(renderNode(nodeOf(*num.value)), "SAtom (I 42)");

  auto [seg, s2] = parse(pathSegmentAtom<BuiltinDef>, "main.c)");
  ASSERT_TRUE(seg.ok());
  // A dot is part of a segment and the bracket ends it, so the six characters of "main.c" give the
  // end column 7.
  EXPECT_EQ(renderNode(nodeOf(*seg.value)), "SAtom (S \"main.c\")");
  EXPECT_EQ(spanText(*seg.value), "((line 1, column 1),(line 1, column 7))");

  // $HOME after its "$" node.
  SyntaxTree env = leaf(N{N::SBuiltin{builtin("builtin:env")}}, 1, 2);
  std::u32string in = U"$HOME";
  static const std::string name;
  ParseState s(in, &name);
  // Steps over the "$", which the env node already stands for. The word therefore starts at column
  // 2, while the application built from both starts at column 1.
  s.advance();
  auto w = wordAtom<BuiltinDef>(s, env);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(spanText(*w.value), "((line 1, column 1),(line 1, column 6))");
  EXPECT_EQ(spanText(std::get<N::SAp>(nodeOf(*w.value).v).arg), "((line 1, column 2),(line 1, column 6))");
  EXPECT_EQ(renderNode(nodeOf(std::get<N::SAp>(nodeOf(*w.value).v).arg)), "SAtom (S \"HOME\")");

  auto [str, s3] = parse(withSpan(mkAttach<BuiltinDef>, stringLiteral<BuiltinDef>), "''\n  a\n'' x");
  ASSERT_TRUE(str.ok());
  // The line break after the opening quotes and the common indent of two spaces are removed, but
  // the line break after "a" stays in the value.
  EXPECT_EQ(renderNode(nodeOf(*str.value)), "SAtom (S \"a\\n\")");
  EXPECT_EQ(spanText(*str.value), "((line 1, column 1),(line 3, column 3))");
}

TEST(Builders, Prefixes) {
  SourcePos a(pos(1, 5)), b(pos(1, 11));
  DA entry{DA::VarAssoc{"x", {}, leaf(mkNumberAtom<BuiltinDef>(U"1"), 9, 10)}};
  std::u32string in;
  static const std::string name;
  ParseState s(in, &name);
  // The prefix works on already parsed parts, so it succeeds on empty input without consuming. Its
  // value is a function that waits for the body and wraps it in a With.
  auto def = defBindingPrefix<BuiltinDef>(s, mkTriple(a, b, entry));
  EXPECT_EQ(def.outcome, Outcome::EmptyOk);
  EXPECT_TRUE(def.error.bare());
  N with = (*def.value)(var("x", 12, 13));
  // The scope gets the span passed in, columns 5 to 11, while the value inside the entry keeps its
  // own, 9 to 10.
  EXPECT_EQ(renderNode(with),
            "With (Zarn {unZarn = Attach {attachVal = ((line 1, column 5),(line 1, column 11)), attachNode = SDict "
            "False [VarAssoc \"x\" [] (Zarn {unZarn = Attach {attachVal = ((line 1, column 9),(line 1, column 10)), "
            "attachNode = SAtom (I 1)}})]}}) (Zarn {unZarn = Attach {attachVal = ((line 1, column 12),(line 1, column "
            "13)), attachNode = SVar \"x\"}})");
  auto rec = recBindingPrefix<BuiltinDef>(s, mkTriple3(a, b, std::vector<DA>{entry, entry}));
  const auto& scope = std::get<N::SDict>(nodeOf((*rec.value).scope).v);
  EXPECT_TRUE(scope.recursive);
  // Both entries are named "x" and both are kept: building the scope neither merges nor rejects
  // duplicates.
  EXPECT_EQ(scope.entries.size(), 2u);
  // The arrow goes through the reply's own optional; it is the inner one, the parsed value, that
  // must be empty.
  EXPECT_FALSE(pureNothing<BuiltinDef>(s).value->has_value());
  EXPECT_TRUE(std::get<N::SDict>(DictBuilder<BuiltinDef>{true}({}).v).recursive);
  EXPECT_FALSE(std::get<N::SDict>(DictBuilder<BuiltinDef>{false}({}).v).recursive);
  EXPECT_EQ(renderNode(mkStringAtom<BuiltinDef>(U"")), "SAtom (S \"\")");
  // The digits are 2^64 - 1. The value wraps around in a signed 64-bit integer and becomes -1
  // instead of failing.
  EXPECT_EQ(renderNode(mkNumberAtom<BuiltinDef>(U"18446744073709551615")), "SAtom (I (-1))");
}

TEST(BuiltinReferences, MapAndLookup) {
  // "env" is listed twice, and the later entry must win, as the next lookup shows.
  auto map = builtinMapFromList<BuiltinDef>(
      {{"env", builtin("builtin:old")}, {"a-b", builtin("builtin:a-b")}, {"env", builtin("builtin:env")}});
  EXPECT_EQ(lookupBuiltinName<BuiltinDef>("env", map)->label.str(), "builtin:env");
  EXPECT_TRUE(lookupBuiltinName<BuiltinDef>("a-b", map));
  // Names match exactly: a different case, a prefix, a longer name and the empty name all find
  // nothing.
  for (const char* missing : {"Env", "en", "envx", ""}) EXPECT_FALSE(lookupBuiltinName<BuiltinDef>(missing, map));
  EXPECT_TRUE(builtinMapFromList<BuiltinDef>({}).empty());

  // "!" and a name, then the lookup: a missing name fails after consuming, right after the
  // name, with the expectations pending there.
  auto reference = [&map](ParseState& s) {
    auto bang = charToken(s, '!');
    if (!bang.ok()) return failAs<N>(std::move(bang));
    // sequenced carries over that "!" was consumed, so a later failure is a consumed error even if
    // the later step took no input itself.
    auto name = sequenced(bang, identifierToken(s));
    if (!name.ok()) return failAs<N>(std::move(name));
    return sequenced(name, resolveBuiltinName<BuiltinDef>(s, *name.value, map));
  };
  auto [ok, s1] = parse(reference, "!env");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(renderNode(*ok.value), "SBuiltin builtin:env");
  auto [bad, s2] = parse(reference, "!nosuch x");
  EXPECT_EQ(bad.outcome, Outcome::ConsumedError);
  // "!nosuch" fills columns 1 to 7, so the error sits at column 8. The lookup's message is added
  // to the identifier's pending expectation instead of replacing it.
  EXPECT_EQ(showParseError(bad.error),
            "(line 1, column 8):\nunexpected \" \"\nexpecting letter or digit\nUnknown builtin 'nosuch'");
  auto [blank, s3] = parse(reference, "! env");
  // No space may stand between "!" and the name, so the identifier fails at column 2.
  EXPECT_EQ(showParseError(blank.error), "(line 1, column 2):\nunexpected \" \"\nexpecting identifier");
}

TEST(BuiltinReferences, NodesShareTheMapsBuiltinAndOutliveTheMap) {
  // An optional, so that the map can be destroyed in the middle of the test while the nodes made
  // from it live on.
  std::optional<BuiltinMap<BuiltinDef>> map = builtinMapFromList<BuiltinDef>({{"env", builtin("builtin:env")}});
  ParseState s(U"", nullptr);
  auto first = resolveBuiltinName<BuiltinDef>(s, "env", *map);
  auto second = resolveBuiltinName<BuiltinDef>(s, "env", *map);
  ASSERT_TRUE(first.ok() && second.ok());
  const auto& b1 = std::get<N::SBuiltin>(first.value->v).builtin;
  const auto& b2 = std::get<N::SBuiltin>(second.value->v).builtin;
  // Compares addresses: both nodes must refer to one builtin object, not to two equal ones.
  EXPECT_EQ(&*b1, &*b2);
  map.reset();
  EXPECT_EQ(b1->label.str(), "builtin:env");
  EXPECT_EQ(renderNode(*second.value), "SBuiltin builtin:env");
}

TEST(NodeParts, AtomsOfEveryKindReadBackAsMade) {
  struct Case {
    Atom atom;
    bool inPlace;  // texts and integers are held in the node itself
  };
  const Case cases[] = {
      {textAtom(U"t\n"), true},
      {textAtom(U""), true},
      {intAtom(-7), true},
      {intAtom(std::numeric_limits<std::int64_t>::min()), true},
      {Atom{Atom::BS{}}, false},
      {Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{"/src"}}, {"a", "b.c"}}}, false},
  };
  for (const auto& c : cases) {
    std::string want;
    showsPrecAtom(want, 11, c.atom);
    N node{N::SAtom{c.atom}};
    const SyntaxAtom& held = std::get<N::SAtom>(node.v).atom;
    // The variant's alternative tells how the atom is stored: a boxed Atom means it lies outside
    // the node, anything else that it is held in place.
    EXPECT_EQ(!std::holds_alternative<Boxed<Atom>>(held.v), c.inPlace) << want;
    std::string got;
    showsPrecAtom(got, 11, held.atom());
    EXPECT_EQ(got, want);
    EXPECT_EQ(renderNode(node), "SAtom " + want);
    // The original is overwritten after the copy was made, so the copy must hold or share its
    // parts on its own account.
    N copy = node;
    node = N{N::SVar{"gone"}};
    EXPECT_EQ(renderNode(copy), "SAtom " + want);
  }
}

TEST(NodeParts, BoxedPartsAreSharedByCopiesDroppedOnAnyThread) {
  // An empty box reads as an empty value and owns nothing.
  EXPECT_TRUE(Boxed<std::vector<int>>()->empty());
  EXPECT_EQ((Boxed<std::vector<int>>{1, 2, 3})->size(), 3u);

  P dictPattern{P::PDict{{PatternEntry<BuiltinDef>{"a", P{P::PVar{"b"}}, var("d")}}}};
  D doTree = doAp(doPure<BuiltinDef>(var("f")), doJoin(doPure<BuiltinDef>(var("x"))));
  std::vector<N> nodes = {N{N::SFun{dictPattern, var("x")}}, N{N::SBuiltin{builtin("builtin:env")}},
                          N{N::SDo{var("m"), {{std::optional<P>(P{P::PVar{"r"}}), doTree}}, doTree}}};
  for (N& node : nodes) {
    const std::string want = renderNode(node);
    // Each thread starts with its own copy, copies it again and overwrites the first, so
    // references to one box are added and dropped concurrently. If the count came out too low, the
    // parts would be freed before the final rendering; if too high, they would leak.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([copy = node]() mutable {
        N again = copy;
        copy = N{N::SVar{"v"}};
      });
    for (auto& t : threads) t.join();
    N kept = node;
    node = N{N::SVar{"gone"}};
    EXPECT_EQ(renderNode(kept), want);
  }
}

TEST(Mapping, OneLayerOverChildren) {
  SyntaxTree f = var("f"), x = var("x", 3, 4), z = var("z", 7, 8);
  N ap{N::SAp{f, x}};
  // Every child is replaced by the same tree, and the node kind stays.
  N replaced = replaceSyntaxNode(z, ap);
  EXPECT_EQ(std::get<N::SVar>(nodeOf(std::get<N::SAp>(replaced.v).fun).v).name, "z");
  EXPECT_EQ(std::get<N::SVar>(nodeOf(std::get<N::SAp>(replaced.v).arg).v).name, "z");

  // The child type changes: each child becomes its variable name.
  auto nameOf = [](const SyntaxTree& t) { return std::get<N::SVar>(nodeOf(t).v).name; };
  using N2 = SyntaxNode<BuiltinDef, std::string>;
  int calls = 0;
  auto counting = [&](const SyntaxTree& t) {
    ++calls;
    return nameOf(t);
  };
  // These kinds have no children, so the function must not be called, yet the node still has to be
  // rebuilt for the new child type with the same variant alternative.
  for (const N& leafNode : {N{N::SVar{"v"}}, N{N::SAtom{intAtom(1)}}, N{N::SBuiltin{builtin("builtin:x")}}}) {
    N2 m = fmapSyntaxNode(counting, leafNode);
    EXPECT_EQ(m.v.index(), leafNode.v.index());
  }
  EXPECT_EQ(calls, 0);

  P withDefault{P::PDict{{PatternEntry<BuiltinDef>{"a", P{P::PVar{"a"}}, var("d")}}}};
  N fun{N::SFun{withDefault, x}};
  // Only the body is mapped. The pattern keeps its type, including the default value, which
  // remains a tree although the node's children are now strings.
  N2 mf = fmapSyntaxNode(nameOf, fun);
  EXPECT_EQ(std::get<N2::SFun>(mf.v).body, "x");
  EXPECT_EQ(std::get<P::PDict>(std::get<N2::SFun>(mf.v).param->v).entries[0].defaultValue.has_value(), true);

  // Mapping reaches the value of an assignment and the source of an import; names, paths and the
  // recursive flag pass through unchanged.
  N dict{N::SDict{true, {DA{DA::VarAssoc{"a", {"b", "c"}, f}}, DA{DA::ImportFrom{x, {"p", "q"}}}}}};
  N2 md = fmapSyntaxNode(nameOf, dict);
  const auto& entries = std::get<N2::SDict>(md.v).entries;
  EXPECT_TRUE(std::get<N2::SDict>(md.v).recursive);
  EXPECT_EQ(std::get<DictAssoc<std::string>::VarAssoc>(entries[0].v).path, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(std::get<DictAssoc<std::string>::VarAssoc>(entries[0].v).value, "f");
  EXPECT_EQ(std::get<DictAssoc<std::string>::ImportFrom>(entries[1].v).names, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(std::get<DictAssoc<std::string>::ImportFrom>(entries[1].v).source, "x");

  // The mapping has to go through DoAp and DoJoin down to the expressions in each DoPure. Bound
  // patterns are kept, and so is the absence of one in the second statement.
  D doTree = doAp(doPure<BuiltinDef>(f), doJoin(doPure<BuiltinDef>(x)));
  N sdo{N::SDo{z, {{std::optional<P>(P{P::PVar{"r"}}), doTree}, {std::nullopt, doPure<BuiltinDef>(x)}}, doTree}};
  N2 mdo = replaceSyntaxNode(std::string("R"), sdo);
  const auto& rdo = std::get<N2::SDo>(mdo.v);
  EXPECT_EQ(rdo.impl, "R");
  EXPECT_TRUE((*rdo.statements)[0].first.has_value());
  EXPECT_FALSE((*rdo.statements)[1].first.has_value());
  using D2 = DoNode<BuiltinDef, std::string>;
  const auto& top = std::get<D2::DoAp>(rdo.result->v);
  EXPECT_EQ(std::get<D2::DoPure>(top.first->v).expr, "R");
  EXPECT_EQ(std::get<D2::DoPure>(std::get<D2::DoJoin>(top.second->v).inner->v).expr, "R");

  N empty{N::SList{}};
  EXPECT_TRUE(std::get<N2::SList>(fmapSyntaxNode(nameOf, empty).v).elements.empty());
}

TEST(Rendering, NodesAndPatterns) {
  SyntaxTree x = var("x");
  const std::string xText =
      "(Zarn {unZarn = Attach {attachVal = ((line 1, column 1),(line 1, column 2)), attachNode = SVar \"x\"}})";
  // The same text without its outer parentheses, for places such as list elements and after
  // DoPure's enclosing record where a tree prints at precedence 0.
  const std::string bareX = xText.substr(1, xText.size() - 2);
  struct Case {
    N node;
    int prec;
    std::string want;
  };
  P dictPattern{P::PDict{{PatternEntry<BuiltinDef>{"a", P{P::PDict{}}, std::nullopt},
                          PatternEntry<BuiltinDef>{"b", P{P::PVar{"c"}}, x}}}};
  // In the SVar row the two UTF-8 bytes form one character, printed as its decimal code 233. The
  // "\&" after it keeps the following digit apart, which would otherwise read as \2331. The C++
  // literal is split before the "1" for a similar reason: a hex escape would swallow the digit.
  const Case cases[] = {
      {N{N::SDict{false, {}}}, 0, "SDict False []"},
      {N{N::SDict{false, {}}}, 10, "SDict False []"},
      {N{N::SDict{false, {}}}, 11, "(SDict False [])"},
      {N{N::SList{}}, 0, "SList []"},
      {N{N::SList{{x, x}}}, 0, "SList [" + bareX + "," + bareX + "]"},
      {N{N::SVar{"a\"\\\n\xC3\xA9" "1"}}, 0, "SVar \"a\\\"\\\\\\n\\233\\&1\""},
      {N{N::SAtom{textAtom(U"t")}}, 0, "SAtom (S \"t\")"},
      {N{N::SBuiltin{builtin("builtin:env")}}, 0, "SBuiltin builtin:env"},
      {N{N::SAp{x, x}}, 11, "(SAp " + xText + " " + xText + ")"},
      {N{N::With{x, x}}, 0, "With " + xText + " " + xText},
      {N{N::SFun{P{P::PVar{"x"}}, x}}, 0, "SFun (PVar \"x\") " + xText},
      {N{N::SFun{dictPattern, x}}, 0,
       "SFun (PDict [(\"a\",PDict [],Nothing),(\"b\",PVar \"c\",Just " + xText + ")]) " + xText},
      {N{N::SDo{x, {}, doPure<BuiltinDef>(x)}}, 0, "SDo " + xText + " [] (DoPure " + xText + ")"},
      {N{N::SDo{x,
                {{std::nullopt, doPure<BuiltinDef>(x)}, {std::optional<P>(P{P::PVar{"v"}}), doJoin(doJoin(doPure<BuiltinDef>(x)))}},
                doAp(doAp(doPure<BuiltinDef>(x), doPure<BuiltinDef>(x)), doPure<BuiltinDef>(x))}},
       0,
       "SDo " + xText + " [(Nothing,DoPure " + xText + "),(Just (PVar \"v\"),DoJoin (DoJoin (DoPure " + xText +
           ")))] (DoAp (DoAp (DoPure " + xText + ") (DoPure " + xText + ")) (DoPure " + xText + "))"},
      {N{N::SDict{true, {DA{DA::VarAssoc{"a", {}, x}}, DA{DA::ImportFrom{x, {}}}}}}, 0,
       "SDict True [VarAssoc \"a\" [] " + xText + ",ImportFrom " + xText + " []]"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderNode(c.node, c.prec), c.want);

  DA entry{DA::VarAssoc{"a", {"b", "c"}, x}};
  EXPECT_EQ(showDictAssocDict(syntaxTreeDict()).show(entry), "VarAssoc \"a\" [\"b\",\"c\"] " + xText);
  std::string at11;
  showsPrecDictAssoc(syntaxTreeDict(), at11, 11, entry);
  EXPECT_EQ(at11.front(), '(');
  EXPECT_EQ(showPatternDict(builtinDefinitionShowDict()).show(P{P::PVar{"q"}}), "PVar \"q\"");
  EXPECT_EQ(showDoNodeDict<BuiltinDef>(syntaxTreeDict()).show(doJoin(doPure<BuiltinDef>(x))),
            "DoJoin (DoPure " + xText + ")");
}

TEST(Rendering, FunctionLabel) {
  // fun x: x, and a named source.
  SyntaxTree body = mkAttach<BuiltinDef>(SourcePos{"s.zarn", 1, 8}, SourcePos{"s.zarn", 1, 9}, N{N::SVar{"x"}});
  SyntaxTree fun = mkFunNode<BuiltinDef>(SourcePos{"s.zarn", 1, 5}, SourcePos{"s.zarn", 1, 9},
                                                {P{P::PVar{"x"}}, body});
  EXPECT_EQ(render(fun),
            "Zarn {unZarn = Attach {attachVal = (\"s.zarn\" (line 1, column 5),\"s.zarn\" (line 1, column 9)), "
            "attachNode = SFun (PVar \"x\") (Zarn {unZarn = Attach {attachVal = (\"s.zarn\" (line 1, column "
            "8),\"s.zarn\" (line 1, column 9)), attachNode = SVar \"x\"}})}}");
  EXPECT_EQ(render(fun), render(fun));
}

TEST(Rendering, DeepTreesOnTheDefaultStack) {
  // A deep tree renders and is freed without exhausting the stack of a plain thread.
  std::string text;
  std::thread t([&] {
    SyntaxTree acc = var("f");
    for (int i = 0; i < 2000; ++i) acc = applicationChain<BuiltinDef>(acc, var("x"));
    text = render(acc);
  });
  // The join must come before text is read, as the other thread writes it.
  t.join();
  EXPECT_EQ(text.rfind("Zarn {unZarn = Attach", 0), 0u);
}

TEST(Rendering, TreesDeeperThanTheStackHoldsAreRefusedInsteadOfOverflowingIt) {
  // A chain of many operands builds a tree as deep as it is long; rendering recurses with it.
  testing::runWithSmallStack([] {
    SyntaxTree acc = var("f");
    for (int i = 0; i < 100000; ++i) acc = applicationChain<BuiltinDef>(acc, var("x"));
    // Building the chain and freeing it must work on this small stack too; only rendering is
    // refused, by an exception.
    EXPECT_THROW(render(acc), EvaluationTooDeep);
  });
}

TEST(Rendering, LongDoChainsAreFreedWithoutDeepRecursion) {
  testing::runWithSmallStack([] {
    D chain = doPure<BuiltinDef>(var("a"));
    for (int i = 0; i < 100000; ++i) chain = doAp(std::move(chain), doPure<BuiltinDef>(var("a")));
    // The first DoPure has height 2 and each of the 100000 applications adds one.
    EXPECT_EQ(chain.height, 100002);
    D joined = doJoin(std::move(chain));
    for (int i = 0; i < 100000; ++i) joined = doJoin(std::move(joined));
    // 100002 for the chain, one for the first join and 100000 for the loop. The whole tree is then
    // freed at the end of the lambda, still on the small stack.
    EXPECT_EQ(joined.height, 200003);
  });
}

// A list node holds its integer and text elements compactly and reads every element back as the
// tree it was made of, in order: the same text form and span. The elements it does not hold so
// (other nodes, texts past its bound, positions in another source) are those very trees.
TEST(ListElements, ReadBackAsTheTreesTheyWereMadeOf) {
  const std::string bound(ListLiterals::kMaxText, 'b');
  auto atomAt = [](Atom a, SourcePos from, SourcePos to) {
    return mkAttach<BuiltinDef>(std::move(from), std::move(to), N{N::SAtom{SyntaxAtom(std::move(a))}});
  };
  // The mix probes the edges of the compact form: extreme integers, an empty text, a text exactly
  // at the bound and one byte past it, spans that leave the source, and a span whose end lies
  // before its start. The text with a zero byte needs its explicit length of 15, or it would end
  // after "nul".
  std::vector<SyntaxTree> trees = {
      leaf(N{N::SAtom{intAtom(std::numeric_limits<std::int64_t>::min())}}, 1, 21),
      leaf(N{N::SAtom{intAtom(std::numeric_limits<std::int64_t>::max())}}, 22, 41),
      leaf(N{N::SAtom{textAtom(U"")}}, 42, 44),
      atomAt(Atom{Atom::S{std::string("nul\0and\nnewline", 15)}}, pos(2, 1), pos(3, 9)),
      atomAt(Atom{Atom::S{bound}}, pos(4, 1), pos(4, 4099)),
      atomAt(Atom{Atom::S{bound + "c"}}, pos(5, 1), pos(5, 4100)),
      var("v", 3, 4),
      atomAt(Atom{Atom::I{5}}, SourcePos{"other", 6, 1}, SourcePos{"other", 6, 2}),
      atomAt(Atom{Atom::S{"x"}}, pos(7, 1), SourcePos{"other", 7, 4}),
      atomAt(Atom{Atom::I{6}}, pos(8, std::numeric_limits<SourceCoord>::max()), pos(-1, -2)),
  };
  for (int i = 0; i < 10000; ++i)
    trees.push_back(i % 3 == 0 ? leaf(N{N::SAtom{intAtom(-i)}}, i, i + 1)
                    : i % 3 == 1 ? leaf(N{N::SAtom{textAtom(decodeUtf8(std::string("t\xC3\xA9") += std::to_string(i)))}}, i, i + 2)
                                 : var(std::string("w") += std::to_string(i), i, i + 3));
  std::vector<std::string> want;
  std::string all = "SList [";
  for (const SyntaxTree& t : trees) {
    want.push_back(render(t));
    // The current text is already in want, so a size above 1 means that this is not the first
    // element and needs a comma.
    all += (want.size() > 1 ? "," : "") + want.back();
  }
  all += "]";
  const N list{N::SList{trees}};
  const auto& elements = std::get<N::SList>(list.v).elements;
  ASSERT_EQ(elements.size(), trees.size());
  std::size_t i = 0;
  for (const SyntaxTree& e : elements) {
    EXPECT_EQ(render(e), want[i]) << i;
    EXPECT_EQ(e.unMu().attachVal, trees[i].unMu().attachVal) << i;
    // Reads the element again by index, since iteration and indexing must agree.
    EXPECT_EQ(render(elements[i]), want[i]) << i;
    ++i;
  }
  // The trees it holds as they are are shared, not copied.
  EXPECT_EQ(elements[6].cell(), trees[6].cell());
  // This element is an integer, but its span names another source, so it is kept as a tree.
  EXPECT_EQ(elements[7].cell(), trees[7].cell());
  EXPECT_EQ(renderNode(list), all);
  // A list is one level above its tallest element, and an empty list has height 1 like a leaf.
  EXPECT_EQ(syntaxHeight<BuiltinDef>(leaf(list)), 2);
  EXPECT_EQ(syntaxHeight<BuiltinDef>(leaf(N{N::SList{{leaf(list)}}})), 3);
  EXPECT_EQ(syntaxHeight<BuiltinDef>(leaf(N{N::SList{}})), 1);
  // Elements of other kinds before the first integer or text, and only such elements.
  for (const std::vector<SyntaxTree>& led : {std::vector<SyntaxTree>{var("a"), var("b"), trees[0], var("c"), trees[2]},
                                             std::vector<SyntaxTree>{var("a"), var("b")}}) {
    const N node{N::SList{led}};
    const auto& es = std::get<N::SList>(node.v).elements;
    ASSERT_EQ(es.size(), led.size());
    for (std::size_t j = 0; j < led.size(); ++j) EXPECT_EQ(render(es[j]), render(led[j])) << j;
    EXPECT_EQ(es[1].cell(), led[1].cell());
  }
}

TEST(Rendering, DeepTreesAreFreedWithoutDeepRecursion) {
  testing::runWithSmallStack([] {
    SyntaxTree acc = var("f");
    for (int i = 0; i < 100000; ++i) acc = applicationChain<BuiltinDef>(acc, var("x"));
    EXPECT_EQ(syntaxHeight<BuiltinDef>(acc), 100001);
  });
}

TEST(Rendering, DeepTreesOfEveryNodeKindAreFreedWithoutDeepRecursion) {
  // Each way a node holds a child tree, nested far deeper than the parser allows.
  const std::vector<std::pair<const char*, std::function<N(SyntaxTree)>>> kinds = {
      {"list element", [](SyntaxTree t) { return N{N::SList{{var("a"), std::move(t)}}}; }},
      {"function body", [](SyntaxTree t) { return N{N::SFun{P{P::PVar{"x"}}, std::move(t)}}; }},
      {"with scope", [](SyntaxTree t) { return N{N::With{std::move(t), var("b")}}; }},
      {"with body", [](SyntaxTree t) { return N{N::With{var("s"), std::move(t)}}; }},
      {"application function", [](SyntaxTree t) { return N{N::SAp{std::move(t), var("x")}}; }},
      {"application argument", [](SyntaxTree t) { return N{N::SAp{var("f"), std::move(t)}}; }},
      {"dictionary value",
       [](SyntaxTree t) { return N{N::SDict{false, {DA{DA::VarAssoc{"k", {}, std::move(t)}}}}}; }},
      {"import source", [](SyntaxTree t) { return N{N::SDict{true, {DA{DA::ImportFrom{std::move(t), {"n"}}}}}}; }},
      {"do implementation",
       [](SyntaxTree t) { return N{N::SDo{std::move(t), {}, doPure<BuiltinDef>(var("r"))}}; }},
  };
  for (const auto& [what, wrap] : kinds) {
    SCOPED_TRACE(what);
    // The init-capture gives the lambda a reference of its own to wrap, because a structured
    // binding cannot be captured directly before C++20.
    testing::runWithSmallStack([&wrap = wrap] {
      SyntaxTree acc = var("leaf");
      for (int i = 0; i < 100000; ++i) acc = leaf(wrap(std::move(acc)));
      // The leaf has height 1 and every round adds at least one level. The tree is freed when the
      // lambda ends, on the small stack, which is the real test.
      EXPECT_GT(syntaxHeight<BuiltinDef>(acc), 100000);
    });
  }
}


// Nodes built while a pool scope is open share chunks of memory. Under the sanitizers these
// catch a chunk freed while a node in it lives (use after free) or never freed (leak).
TEST(NodePool, NodesOutliveTheScopeAndTheThreadThatBuiltThem) {
  std::vector<SyntaxTree> kept;
  SyntaxTree deep = var("f");
  std::thread builder([&] {
    const NodePoolScope outer;
    for (int i = 0; i < 20000; ++i) {
      SyntaxTree t = var(std::string("v").append(std::to_string(i)));
      // Six of seven nodes are freed at once while the seventh lives on, so chunks hold a mix of
      // dead and living nodes.
      if (i % 7 == 0) kept.push_back(std::move(t));
    }
    {
      const NodePoolScope inner;
      for (int i = 0; i < 3 * kMaxNestingDepth; ++i) deep = applicationChain<BuiltinDef>(deep, var("x"));
    }
    // Still pooled after the inner scope ended.
    kept.push_back(applicationChain<BuiltinDef>(var("g"), var("y")));
  });
  builder.join();
  // The loop keeps i = 0, 7, ..., 19999, which is 20000 / 7 + 1 = 2858 nodes; the application
  // added after the inner scope makes 2859.
  ASSERT_EQ(kept.size(), 20000u / 7 + 2);
  EXPECT_EQ(std::get<N::SVar>(nodeOf(kept[1]).v).name, "v7");
  EXPECT_EQ(render(kept.back()), render(applicationChain<BuiltinDef>(var("g"), var("y"))));
  EXPECT_EQ(syntaxHeight<BuiltinDef>(deep), 3 * kMaxNestingDepth + 1);
  // The assignment drops the old tree inside the small stack, so a recursive destructor would
  // overflow here.
  testing::runWithSmallStack([&deep] { deep = var("done"); });
  kept.clear();
}

TEST(NodePool, NodesOfOneChunkFreedOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::vector<SyntaxTree>> shares(kThreads);
  {
    const NodePoolScope pool;
    // Interleaved, so that every chunk holds nodes of every share.
    for (int i = 0; i < 40000; ++i) shares[i % kThreads].push_back(var(std::to_string(i)));
  }
  // No two nodes overlap: each still holds its own name.
  for (int i = 0; i < 40000; ++i)
    ASSERT_EQ(std::get<N::SVar>(nodeOf(shares[i % kThreads][i / kThreads]).v).name, std::to_string(i));
  std::vector<std::thread> freers;
  // Each thread clears a vector of its own, so the only things the threads share are the chunks
  // behind the nodes.
  for (auto& share : shares) freers.emplace_back([&share] { share.clear(); });
  for (auto& t : freers) t.join();
}

// Cells of every kind, carved back to back across several chunks: each lies at the alignment
// its type needs and keeps its own parts, whatever the sizes of the cells before it.
TEST(NodePool, CellsOfMixedKindsCarvedBackToBackKeepTheirParts) {
  std::vector<SyntaxTree> made;
  std::vector<std::string> want;
  {
    const NodePoolScope pool;
    for (int i = 0; i < 6000; ++i) {
      // The run of "x" grows from 0 to 39 characters and starts over, so that the names differ in
      // length from cell to cell.
      const std::string name = std::string("v").append(static_cast<std::size_t>(i % 40), 'x').append(std::to_string(i));
      switch (i % 4) {
        case 0: made.push_back(var(name)); break;
        case 1: made.push_back(leaf(N{N::SAtom{SyntaxAtom(intAtom(std::numeric_limits<std::int64_t>::min() + i))}})); break;
        case 2: made.push_back(leaf(N{N::SAtom{SyntaxAtom(textAtom(decodeUtf8(name)))}})); break;
        // Applies a new variable to the node made just before, the text atom of case 2, which both
        // then share. back() is valid because round 0 has already added a node.
        default: made.push_back(applicationChain<BuiltinDef>(var(name), made.back())); break;
      }
      // Rendered right after building; the second rendering below would differ if a later cell had
      // overwritten this one.
      want.push_back(render(made.back()));
    }
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto* cell = made[i].cell().get();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(cell) % alignof(syntax_detail::SpannedCell<BuiltinDef>), 0u) << i;
    ASSERT_EQ(render(made[i]), want[i]) << i;
  }
}

}  // namespace
}  // namespace zarn::script
