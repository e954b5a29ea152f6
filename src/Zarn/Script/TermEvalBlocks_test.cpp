#include "src/Zarn/Script/TermEval.hpp"

#include <map>

#include <gtest/gtest.h>

#include "src/Data/VORL/VORLTesting.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/TermEvalField.hpp"

// Evaluation of do-blocks through the implementation in scope, and of deep recursion.
namespace zarn::script {
namespace {

using namespace testing;

// An implementation of blocks whose functions pass values on as they are.
const std::string kIdentityBlocks = "{ __map = fun f: fun c: f c; __lift = fun f: fun x: f x; __join = fun c: c; }";

Term eval(const T& tree, const Env& env = testEnv()) { return evalSyntax(tree, env); }
std::string evalText(const T& tree, const Env& env = testEnv()) { return display(eval(tree, env)); }

// ---- do-blocks ----

// An implementation whose three functions are tag constructors, so a block's value shows how it
// was combined.
T taggedImpl(Sp s = {}) {
  return dict({binding("__map", builtin(tagBuiltin("Map"))), binding("__lift", builtin(tagBuiltin("Lift"))),
               binding("__join", builtin(tagBuiltin("Join")))},
              s);
}
DN joinDo(DN n) { return doJoin(std::move(n)); }
DN apDo(DN f, DN x) { return doAp(std::move(f), std::move(x)); }

TEST(DoBlocks, HowExpressionsCombine) {
  session([] {
    T f = builtin(tagBuiltin("F"));
    struct Case {
      std::string name;
      DN final;
      std::string want;
    } cases[] = {
        {"pure", pureDo(num(1)), "1"},
        {"join", joinDo(pureDo(num(1))), "(<Join> 1)"},
        {"join twice", joinDo(joinDo(pureDo(num(1)))), "(<Join> (<Join> 1))"},
        {"pure function, impure argument", apDo(pureDo(f), joinDo(pureDo(num(1)))), "(<Join> (<Map> (<F> ) 1))"},
        {"impure function, pure argument", apDo(joinDo(pureDo(f)), pureDo(num(1))), "(<Join> (<Map> Function flip ap (<F> )))"},
        {"both impure", apDo(joinDo(pureDo(f)), joinDo(pureDo(num(1)))), "(<Join> (<Lift> (<F> ) 1))"},
        {"plain application", apDo(pureDo(f), pureDo(num(1))), "(<F> 1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(evalText(sdo(taggedImpl(), {}, c.final)), c.want) << c.name;
    Term plain = forceTerm(eval(sdo(taggedImpl(), {}, apDo(pureDo(f), pureDo(num(1))))));
    EXPECT_EQ(traceText(plain.unMu().attachVal).substr(0, 19), "do expression 1-2; ");
  });
}

TEST(DoBlocks, StatementsBindThroughMapAndJoin) {
  session([] {
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> run{{std::nullopt, pureDo(num(1))}};
    EXPECT_EQ(evalText(sdo(taggedImpl(), run, pureDo(num(2)))), "(<Join> (<Map> Function continuation 1))");
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> impureRun{{std::nullopt, joinDo(pureDo(num(1)))}};
    EXPECT_EQ(evalText(sdo(taggedImpl(), impureRun, pureDo(num(2)))), "(<Join> (<Map> Function continuation (<Join> 1)))");

    // The continuation binds the statement's pattern; a mismatch is its error value.
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> calc{{pdict({field("a")}), pureDo(num(1))}};
    Term block = eval(sdo(taggedImpl(), calc, pureDo(var("a")), Sp{1, 40}));
    auto outer = std::get<1>(matchPattern(someTaggedPattern(anyTerm()), block)());
    auto mapped = std::get<1>(matchPattern(someTaggedPattern(anyTerm()), outer.second.at(0))());
    Term k = mapped.second.at(0);
    Term wrong = applyTerm(k, intV(5));
    EXPECT_EQ(traceText(wrong.unMu().attachVal), "function body 1-40");
    EXPECT_EQ(shapeText(errorOf(wrong)).substr(0, 12), "InvalidShape");
    Term right = applyTerm(k, eval(dict({binding("a", num(8))})));
    EXPECT_EQ(display(right), "8");
    EXPECT_EQ(traceText(right.unMu().attachVal).substr(0, 19), "function body 1-40;");
  });
}

// A statement's dictionary pattern binds what it finds in the statement's value, its defaults
// evaluated in the statement's environment (which holds the earlier statements' bindings, but
// not the pattern's own), as one scope; a value it does not match is the continuation's error.
TEST(DoBlocks, AStatementsDictionaryPatternBindsWhatTheValueHolds) {
  const std::string& m = kIdentityBlocks;
  expectScriptDisplays({
      {"in " + m + " do calc {a, b ? 2} := { a = 1; }; [a b]", "[1 2]", ""},
      {"in " + m + " do calc x := 5; calc {a, b ? x} := { a = 1; }; [a b x]", "[1 5 5]", ""},
      {"in " + m + " do calc x := 5; calc {a, x ? x} := { a = 1; }; [a x]", "[1 5]", ""},
      {"in " + m + " do calc {a, b ? 2} := { a = 1; b = 3; c = 4; }; [a b]", "[1 3]", ""},
      {"in " + m + " do calc {a = {y}, b ? 2} := { a = { y = 9; }; }; [y b]", "[9 2]", ""},
      {"in " + m + " do calc {b, a} := { a = 1; b = 2; }; calc {d ? b, c ? a} := {}; [a b c d]", "[1 2 1 2]", ""},
      {"in " + m + " do calc {} := 5; 1", "1", ""},
      {"in " + m + " do calc {a, b} := { a = 1; }; [a b]", "error NotAField \"b\" []",
       "do expression 1-117; do binding 1-117; function body 70-78; variable 77-78; function body 21-31; "
       "evaluation of an application 28-31; function body 1-117; variable 30-31; dict 100-110"},
      {"in " + m + " do calc {a, b ? q} := { a = 1; }; !add a b", "error UndefinedVariable \"q\" []",
       "do expression 1-124; do binding 1-124; function body 70-78; variable 77-78; function body 21-31; "
       "evaluation of an application 28-31; function body 1-124; monadic application 1-124; variable 123-124; "
       "variable 98-99"},
      {"in " + m + " do calc {a, b ? 2} := { a = 1; }; zz", "error UndefinedVariable \"zz\" [\"a\",\"b\"]",
       "do expression 1-118; do binding 1-118; function body 70-78; variable 77-78; function body 21-31; "
       "evaluation of an application 28-31; function body 1-118; variable 116-118"},
  });
}

// Each field of the implementation is there for the node that needs it, however deep that node
// nests under nodes that need other fields or none; one the block lacks fails as the field
// getter does, and a block that needs none reads none.
TEST(DoBlocks, AFieldIsThereWhereverTheNodeThatNeedsItNests) {
  session([] {
    const std::string tags = "{ __map = <Map>; __lift = <Lift>; __join = <Join>; }";
    expectScriptDisplays({
        {"in " + tags + " do <F> (%<G> %1)", "(<Join> (<Map> (<F> ) (<Lift> (<G> ) 1)))"},
        {"in " + tags + " do %(%<G> %1)", "(<Join> (<Join> (<Lift> (<G> ) 1)))"},
        {"in " + tags + " do calc x := <F> (%<A> %2); x",
         "(<Join> (<Map> Function continuation (<Join> (<Map> (<F> ) (<Lift> (<A> ) 2)))))"},
        {"in " + tags + " do run (%<G> 1) (%2); 3",
         "(<Join> (<Map> Function continuation (<Join> (<Lift> (<Map> Function flip ap (<G> )) 2))))"},
        {"in " + tags + " do <F> (<G> (%<H> %1))", "(<Join> (<Map> (<F> ) (<Map> (<G> ) (<Lift> (<H> ) 1))))"},
        {"in " + tags + " do %%%(<H> %1)", "(<Join> (<Join> (<Join> (<Join> (<Map> (<H> ) 1)))))"},
        {"in { __lift = <Lift>; } do <F> 1 2", "(<F> 1 2)"},
        {"in { __map = <Map>; __join = <Join>; } do <F> %1", "(<Join> (<Map> (<F> ) 1))"},
        {"in { __map = <Map>; } do %<F> %1", "error CustomError \"Cannot get field '__join'\""},
        {"in { __lift = <Lift>; __join = fun c: c; } do <F> %1", "error CustomError \"Cannot get field '__map'\""},
    });
  });
}

// A continuation yields the rest of its block with "function body" in front of the rest's own
// annotations, whatever the rest is (the next statement's bind step, a final application, a
// final plain expression, a final "%"), and the same whether the block is evaluated at its
// node's own span or at another; a statement without a pattern binds nothing.
TEST(DoBlocks, AContinuationYieldsTheRestAsAFunctionBody) {
  session([] {
    T f = builtin(tagBuiltin("F"));
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> calcA{{pvar("a"), pureDo(num(1))}};
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> calcThenRun{{pvar("a"), pureDo(num(1))},
                                                                 {std::nullopt, pureDo(num(2))}};
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> runOnly{{std::nullopt, pureDo(num(1))}};
    struct Case {
      std::string name;
      std::vector<DoStatement<BuiltinDef, SyntaxTree>> statements;
      DN final;
      std::string label;  // of the continuation's result
      std::string trace;  // its annotations
      std::string want;   // its display
    } cases[] = {
        {"a plain final expression", calcA, pureDo(var("a")), "<not deferred>", "function body 1-40; variable 1-2", "8"},
        {"a final application", calcA, apDo(pureDo(f), pureDo(var("a"))), "monadic application",
         "function body 1-40; monadic application 1-40", "(<F> 8)"},
        {"a final application of a \"%\"", calcA, apDo(pureDo(f), joinDo(pureDo(var("a")))), "<not deferred>",
         "function body 1-40", "(<Join> (<Map> (<F> ) 8))"},
        {"a final \"%\"", calcA, joinDo(pureDo(var("a"))), "<not deferred>", "function body 1-40", "(<Join> 8)"},
        {"a next statement", calcThenRun, apDo(pureDo(f), pureDo(var("a"))), "do binding",
         "function body 1-40; do binding 1-40", "(<Join> (<Map> Function continuation 2))"},
        {"no pattern", runOnly, apDo(pureDo(f), pureDo(num(3))), "monadic application",
         "function body 1-40; monadic application 1-40", "(<F> 3)"},
    };
    auto labelOf = [](const Term& t) {
      const auto* th = t.unMu().attachNode.getIf<TermNode::TThunk>();
      return th ? th->thunk.label.str() : std::string("<not deferred>");
    };
    for (const Case& c : cases) {
      T tree = sdo(taggedImpl(), c.statements, c.final, Sp{1, 40});
      const Syntax& node = tree.unMu().attachNode;
      for (bool own : {true, false}) {
        SCOPED_TRACE(c.name + (own ? " at its own span" : " elsewhere"));
        Term block = own ? eval(tree) : evalNode(at(1), at(40), node, testEnv());
        auto outer = std::get<1>(matchPattern(someTaggedPattern(anyTerm()), block)());
        auto mapped = std::get<1>(matchPattern(someTaggedPattern(anyTerm()), outer.second.at(0))());
        Term rest = applyTerm(mapped.second.at(0), intV(8));
        EXPECT_EQ(labelOf(rest), c.label);
        EXPECT_EQ(traceText(rest.unMu().attachVal).substr(0, c.trace.size()), c.trace);
        EXPECT_EQ(display(rest), c.want);
      }
    }
  });
}

// The mapped function of a block value (<Join> (<Map> k v)).
Term mappedFunctionOf(const Term& value) {
  auto outer = std::get<1>(matchPattern(someTaggedPattern(anyTerm()), value)());
  auto mapped = std::get<1>(matchPattern(someTaggedPattern(anyTerm()), outer.second.at(0))());
  return mapped.second.at(0);
}

// A later statement's continuation keeps its block, its statement and the environment of the
// statements before for as long as anything holds it: called again and again once everything
// else of the block is gone, and through a copy of its node alone once its own term is gone.
TEST(DoBlocks, ALaterStatementsContinuationKeepsWhatItNeedsWhileHeld) {
  session([] {
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> two{{pvar("a"), pureDo(num(1))}, {pvar("b"), pureDo(num(2))}};
    T tree = sdo(taggedImpl(), two, pureDo(list({var("a"), var("b")})), Sp{1, 40});
    // The second statement's continuation, with `a` bound to `first`; nothing else is kept.
    auto secondContinuation = [&](const Term& first) {
      Term rest = applyTerm(mappedFunctionOf(eval(tree)), first);
      return mappedFunctionOf(rest);
    };
    Term k = secondContinuation(intV(7));
    for (int b : {8, 9}) EXPECT_EQ(display(applyTerm(k, intV(b))), "[7 " + std::to_string(b) + "]");
    Term other = secondContinuation(intV(3));
    EXPECT_EQ(display(applyTerm(other, intV(4))), "[3 4]");
    TermNode node = k.unMu().attachNode;
    k = intV(0);
    other = intV(0);
    Term again = plainTerm(node);
    EXPECT_EQ(display(applyTerm(again, intV(10))), "[7 10]");
    EXPECT_EQ(traceText(applyTerm(again, intV(10)).unMu().attachVal).substr(0, 19), "function body 1-40;");
  });
}

// A continuation's value keeps what it needs whichever of its parts goes last: the term, a copy
// of its node, or a copy of the term, for the first statement's continuation and a later one
// alike, each called again after the others are gone and the block's value with them.
TEST(DoBlocks, AContinuationKeepsWhatItNeedsWhicheverPartGoesLast) {
  session([] {
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> two{{pvar("a"), pureDo(num(1))}, {pvar("b"), pureDo(num(2))}};
    T tree = sdo(taggedImpl(), two, pureDo(list({var("a"), var("b")})), Sp{1, 40});
    enum class Kept { Term, Node, TermCopy };
    struct Case {
      std::string name;
      bool later;  // the second statement's continuation, else the first's
      Kept kept;
    } cases[] = {
        {"the first's term", false, Kept::Term},         {"the first's node", false, Kept::Node},
        {"a copy of the first's term", false, Kept::TermCopy}, {"a later one's term", true, Kept::Term},
        {"a later one's node", true, Kept::Node},         {"a copy of a later one's term", true, Kept::TermCopy},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The continuation, with nothing else of its block held; the first's is applied to 7 to
      // give the later one.
      auto continuationAlone = [&] {
        Term k = mappedFunctionOf(eval(tree));
        if (c.later) k = mappedFunctionOf(applyTerm(k, intV(7)));
        switch (c.kept) {
          case Kept::Term: return k;
          case Kept::Node: {
            TermNode node = k.unMu().attachNode;
            k = intV(0);
            return plainTerm(node);
          }
          case Kept::TermCopy: {
            Term copy = k;
            k = intV(0);
            return copy;
          }
        }
        return k;
      };
      Term k = continuationAlone();
      for (int x : {8, 9}) {
        Term rest = applyTerm(k, intV(x));
        EXPECT_EQ(traceText(rest.unMu().attachVal).substr(0, 19), "function body 1-40;");
        const std::string shown = std::to_string(x);
        if (c.later) {
          EXPECT_EQ(display(rest), "[7 " + shown + "]");
        } else {
          // The rest is the second statement's bind step: its continuation binds `b`.
          EXPECT_EQ(display(rest), "(<Join> (<Map> Function continuation 2))");
          EXPECT_EQ(display(applyTerm(mappedFunctionOf(rest), intV(3))), "[" + shown + " 3]");
        }
      }
    }
  });
}

TEST(DoBlocks, AScriptDefinedImplementationRunsTheStatementsInOrder) {
  session([] {
    // map = fun f: fun c: f c; lift = fun f: fun x: f x; join = fun c: c: plain evaluation.
    T identity = dict({binding("__map", fun(pvar("f"), fun(pvar("c"), ap(var("f"), var("c"))))),
                       binding("__lift", fun(pvar("f"), fun(pvar("x"), ap(var("f"), var("x"))))),
                       binding("__join", fun(pvar("c"), var("c")))});
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> sts{
        {pvar("x"), pureDo(num(1))}, {pvar("x"), pureDo(num(2))}, {pdict({field("a")}), pureDo(dict({binding("a", var("x"))}))}};
    EXPECT_EQ(evalText(sdo(identity, sts, pureDo(list({var("x"), var("a")})))), "[2 2]");
    // A default of a statement's pattern sees the earlier statements' bindings.
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> withDefault{{pvar("x"), pureDo(num(3))},
                                                                 {pdict({fieldOr("d", var("x"))}), pureDo(dict({}))}};
    EXPECT_EQ(evalText(sdo(identity, withDefault, pureDo(var("d")))), "3");
  });
}

TEST(DoBlocks, TheImplementationIsEvaluatedOnlyWhenAFieldIsNeededAndOnce) {
  session([] {
    // No statements and no "%": the (undefined) implementation goes unnoticed.
    EXPECT_EQ(evalText(sdo(var("nowhere"), {}, pureDo(num(1)))), "1");
    auto calls = std::make_shared<int>(0);
    T impl = ap(builtin(countingId(calls)), taggedImpl());
    std::vector<DoStatement<BuiltinDef, SyntaxTree>> sts{{std::nullopt, pureDo(num(1))}, {std::nullopt, pureDo(num(2))}};
    Term block = eval(sdo(impl, sts, joinDo(pureDo(num(3)))));
    EXPECT_EQ(*calls, 0);
    display(block);
    EXPECT_EQ(*calls, 1);
    // A missing field is the field getter's error value, which flows on as a value.
    TermError e = errorOf(eval(sdo(dict({}), {}, joinDo(pureDo(num(1))), Sp{1, 9})));
    EXPECT_EQ(shapeText(e), "CustomError \"Cannot get field '__join'\"");
  });
}

// An application without "%" in a do expression gives what the same application gives outside
// one, whatever its function part is (a builtin of two arguments with integers or other
// operands, integers there already or not, a variable bound to a function, an application that
// yields something that is not one); a failure has each application of the block that it passed
// in its trace.
TEST(DoBlocks, AnApplicationOfPurePartsGivesWhatItGivesOutsideABlock) {
  const std::string& m = kIdentityBlocks;
  const std::string tags = "{ __map = <Map>; __lift = <Lift>; __join = <Join>; }";
  expectScriptDisplays({
      {"in " + m + " do !add 1 2", "3", ""},
      {"in " + m + " do !add (!add 1 2) (!sub 9 4)", "8", ""},
      {"in " + m + " do !add 9223372036854775807 1", "-9223372036854775808", ""},
      {"in " + m + " do calc a := !add 1 2; !add a (!add a 1)", "7", ""},
      {"in " + m + " do (!add 1) 2", "3", ""},
      {"in " + m + " do <T> 1 2", "(<T> 1 2)", ""},
      {"with { f = fun x: fun y: !add x y; }; in " + m + " do f 1 2", "3", ""},
      {"in " + m + " do !add \"x\" 1", "error InvalidAtomShape (Some IntPattern)",
       "do expression 1-95; monadic application 1-95; atom 90-93"},
      {"in " + m + " do !add 1 q", "error UndefinedVariable \"q\" []",
       "do expression 1-93; monadic application 1-93; variable 92-93"},
      {"in " + m + " do !div 1 0", "error CustomError \"Zero-valued dividend\"",
       "do expression 1-93; monadic application 1-93; atom 92-93"},
      {"in " + m + " do 3 4 5", "error InvalidShape (Some FunPattern)",
       "do expression 1-90; monadic application 1-90; monadic application 1-90; atom 85-86"},
      {"with { f = fun x: fun y: !add x y; }; in " + m + " do f \"a\" 2", "error InvalidAtomShape (Some IntPattern)",
       "do expression 39-130; monadic application 39-130; function body 19-34; evaluation of an application 26-34; "
       "variable 31-32; atom 125-128"},
      {"with { f = fun x: 3; }; in " + m + " do f 1 2", "error InvalidShape (Some FunPattern)",
       "do expression 25-114; monadic application 25-114; monadic application 25-114; function body 12-20; atom 19-20"},
      {"def k = 5; in " + m + " do calc a := !sub k 1; calc b := !mul a 2; !add a b", "12", ""},
      {"def k = 5; in " + m + " do (!sub k 1) 3", "error InvalidShape (Some FunPattern)",
       "do expression 12-108; monadic application 12-108; monadic application 12-108"},
      {"def k = 5; in " + m + " do calc a := !div k 0; a", "error CustomError \"Zero-valued dividend\"",
       "do expression 12-117; do binding 12-117; function body 81-89; variable 88-89; function body 32-42; "
       "evaluation of an application 39-42; function body 12-117; variable 116-117; variable 41-42; "
       "monadic application 12-117; atom 113-114"},
      {"def k = 9223372036854775807; in " + m + " do <T> (!add k 1)", "(<T> -9223372036854775808)", ""},
      {"in " + tags + " do <F> %1 2", "(<Join> (<Map> Function flip ap (<Map> (<F> ) 1)))", ""},
      {"in " + tags + " do <F> 1 %2", "(<Join> (<Map> (<F> 1) 2))", ""},
      // A variable bound to a function whose body is an application: the body's value, with the
      // body's annotations, whatever the body applies (a builtin, another such function, a
      // lookup in a literal, a tag) and wherever the application stands (a statement, the end).
      {"def f = fun x: !add x 1; in " + m + " do calc a := f 1; calc b := f a; !add a b", "5", ""},
      {"def f = fun x: { a = x; b = !div 1 0; }.a; in " + m + " do calc a := f 3; !add a 1", "4", ""},
      {"def f = fun x: <T> x 2; in " + m + " do calc a := f 1; a", "(<T> 1 2)", ""},
      {"def f = fun x: !div 1 x; in " + m + " do calc a := f 0; a", "error CustomError \"Zero-valued dividend\"",
       "do expression 26-126; do binding 26-126; function body 95-103; variable 102-103; function body 46-56; "
       "evaluation of an application 53-56; function body 26-126; variable 125-126; variable 55-56; "
       "monadic application 26-126; function body 9-24; evaluation of an application 16-24; variable 23-24; "
       "atom 122-123"},
      {"def f = fun x: !div 1 x; in " + m + " do f 0", "error CustomError \"Zero-valued dividend\"",
       "do expression 26-113; monadic application 26-113; function body 9-24; evaluation of an application 16-24; "
       "variable 23-24; atom 112-113"},
      {"def g = fun y: !div 1 y; def f = fun x: !add (g x) 1; in " + m + " do calc a := f 0; !add a 1",
       "error CustomError \"Zero-valued dividend\"",
       "do expression 55-162; do binding 55-162; function body 124-132; variable 131-132; function body 75-85; "
       "evaluation of an application 82-85; function body 55-162; monadic application 55-162; variable 159-160; "
       "variable 84-85; monadic application 55-162; function body 34-53; evaluation of an application 41-53; "
       "evaluation of an application 46-51; function body 9-24; evaluation of an application 16-24; variable 23-24; "
       "variable 49-50; atom 151-152"},
      {"def f = fun x: { a = !div 1 x; }.a; in " + m + " do calc a := f 0; a",
       "error CustomError \"Zero-valued dividend\"",
       "do expression 37-137; do binding 37-137; function body 106-114; variable 113-114; function body 57-67; "
       "evaluation of an application 64-67; function body 37-137; variable 136-137; variable 66-67; "
       "monadic application 37-137; function body 9-35; evaluation of an application 16-35; "
       "evaluation of an application 22-30; variable 29-30; atom 133-134"},
      {"def f = fun x: !add x; in " + m + " do calc a := f 1 \"s\"; a", "error InvalidAtomShape (Some IntPattern)",
       "do expression 24-128; do binding 24-128; function body 93-101; variable 100-101; function body 44-54; "
       "evaluation of an application 51-54; function body 24-128; variable 127-128; variable 53-54; "
       "monadic application 24-128; atom 122-125"},
  });
}

// A join whose body is an application gives a bind step its body's value, with the body's
// annotations, whatever the body applies (a builtin that prints, one that forces the joined
// value, a lookup, another function, a failing one), and every effect in its order.
TEST(DoBlocks, AJoinWhoseBodyIsAnApplicationGivesItsBodysValue) {
  struct Case {
    std::string join;        // the implementation's join
    std::string statements;  // the block after "in m do "
    std::string want;        // the display text
    std::string out = {};    // what the evaluation prints
    std::string trace = {};  // for an error, its trace
  };
  const std::vector<Case> cases{
      {"fun c: !trace \"join\" c", "calc a := !trace \"a\" 1; calc b := !trace \"b\" (!add a 1); !add a b", "3",
       "join\njoin\na\nb\n"},
      {"fun c: !trace \"j1\" (!trace \"j2\" c)", "run !trace \"r\" 1; calc b := 2; %(!trace \"f\" b)", "2",
       "j1\nj2\nj1\nj2\nj1\nj2\nf\n"},
      {"fun c: !add 0 c", "calc a := 1; calc b := !add a 1; !add a b", "3"},
      {"fun c: { v = c; }.v", "calc a := 1; calc b := 2; !add a b", "3"},
      {"fun c: (fun y: y) c", "calc a := 1; a", "1"},
      {"fun c: !add 0 c", "calc a := 1; calc b := \"x\"; !add a b", "error InvalidAtomShape (Some IntPattern)", "",
       "do expression 1-45; do binding 1-45; function body 47-62; evaluation of an application 54-62; variable 61-62; "
       "function body 26-36; evaluation of an application 33-36; function body 1-45; do binding 1-45; "
       "function body 47-62; evaluation of an application 54-62; variable 61-62; function body 26-36; "
       "evaluation of an application 33-36; function body 1-45; monadic application 1-45; variable 44-45; "
       "variable 35-36; atom 32-35"},
      {"fun c: !div 1 0", "calc a := 1; a", "error CustomError \"Zero-valued dividend\"", "",
       "do expression 1-23; do binding 1-23; function body 47-62; evaluation of an application 54-62; atom 61-62"},
      {"fun c: { v = c; }.v", "calc a := 1; calc b := !div 1 0; b", "error CustomError \"Zero-valued dividend\"", "",
       "do expression 1-43; do binding 1-43; function body 47-66; evaluation of an application 54-66; variable 60-61; "
       "function body 26-36; evaluation of an application 33-36; function body 1-43; do binding 1-43; "
       "function body 47-66; evaluation of an application 54-66; variable 60-61; function body 26-36; "
       "evaluation of an application 33-36; function body 1-43; variable 42-43; variable 35-36; "
       "monadic application 1-43; atom 39-40"},
  };
  session([&] {
    for (const Case& c : cases) {
      const std::string script =
          "def m = { __map = fun f: fun c: f c; __join = " + c.join + "; };\nin m do " + c.statements;
      SCOPED_TRACE(script);
      Term v = evalScript(script);
      std::string shown;
      const std::string out = vorl::testing::stdoutOf([&] { shown = display(v); });
      EXPECT_EQ(shown, c.want);
      EXPECT_EQ(out, c.out);
      if (!c.trace.empty()) {
        EXPECT_EQ(traceText(errorOf(v).trace), c.trace);
      }
    }
  });
}

// One do node run with implementations whose fields sit at other places in their dictionaries
// (other functions before them, fewer fields) takes each implementation's own fields, in whatever
// order the implementations come.
TEST(DoBlocks, EachImplementationGivesItsOwnFieldsAtTheSameBlock) {
  const std::map<char, std::string> implementations{
      {'p', "{ __map = fun f: fun c: f c; __join = fun c: c; }"},
      {'q', "{ __a = fun x: 0; __b = fun x: 0; __join = fun c: !add 100 c; __map = fun f: fun c: f c; __z = fun x: 0; }"},
      {'t', "{ __join = fun c: !trace \"join\" c; __map = fun f: fun c: !trace \"map\" (f c); }"},
  };
  struct Case {
    std::string order;  // the implementations, in the order their blocks run
    std::string want;
    std::string out = {};
  };
  const std::vector<Case> cases{
      {"pqp", "[3 203 3]"},
      {"qpq", "[203 3 203]"},
      {"qtp", "[203 3 3]", "join\nmap\njoin\nmap\n"},
      {"ppqq", "[3 3 203 203]"},
  };
  // Each block gets its implementation written in place (a dictionary of its own every time) or
  // by name (the same dictionary at every block that names it).
  session([&] {
    for (const Case& c : cases)
      for (bool named : {false, true}) {
        std::string script;
        if (named)
          for (const auto& [which, text] : implementations) script += "def i" + std::string(1, which) + " = " + text + ";\n";
        script += "def b = fun m: in m do calc a := 1; calc c := 2; !add a c;\n[";
        for (char which : c.order) {
          script += " (b ";
          if (named)
            script.append("i").push_back(which);
          else
            script += implementations.at(which);
          script += ")";
        }
        script += " ]";
        SCOPED_TRACE(script);
        std::string shown;
        const std::string out = vorl::testing::stdoutOf([&] { shown = display(evalScript(script)); });
        EXPECT_EQ(shown, c.want);
        EXPECT_EQ(out, c.out);
      }
  });
}

// A statement whose expression applies an integer builtin to integers there already gives its
// own operands' result at every evaluation of its node, whatever the evaluations before gave
// (the same value, others of the same low bits, large and negative ones), with the same trace.
TEST(DoBlocks, ASumOfIntegersThereIsItsOwnAtEveryEvaluationOfItsNode) {
  struct Case {
    std::string statements;  // the block after "in m do ", with `x` bound
    std::vector<std::string> arguments;
    std::string want;        // the display of the list of the blocks' values, in that order
    std::string trace = {};  // for an error, the trace of each from the block on
  };
  const std::vector<Case> cases{
      {"calc y := !add x 1; calc z := !mul y 2; [y z (!sub z y)]",
       {"1", "17", "1", "(!sub 0 300)", "5000", "1023", "15"},
       "[[2 4 2] [18 36 18] [2 4 2] [-299 -598 -299] [5001 10002 5001] [1024 2048 1024] [16 32 16]]"},
      {"calc y := !sub x 1; !add y 1", {"0", "16", "0", "1024", "(!sub 0 256)"}, "[0 16 0 1024 -256]"},
      {"calc y := !add x 1; y 0", {"1", "17", "1", "5000"}, "",
       "function body 9-47; do expression 16-47; do binding 16-47; function body 75-83; variable 82-83; "
       "function body 26-36; evaluation of an application 33-36; function body 16-47; monadic application 16-47; "
       "variable 44-45; variable 35-36; monadic application 16-47"},
  };
  const std::string m = "def m = { __map = fun f: fun c: f c; __lift = fun f: fun x: f x; __join = fun c: c; };\n";
  session([&] {
    for (const Case& c : cases) {
      std::string script = m + "def b = fun x: in m do " + c.statements + ";\n";
      if (c.trace.empty()) {
        script += "[";
        for (const std::string& a : c.arguments) script += " (b " + a + ")";
        script += " ]";
        SCOPED_TRACE(script);
        EXPECT_EQ(display(evalScript(script)), c.want);
        continue;
      }
      // Appended rather than joined: g++ 12 at -O3 takes a literal joined to a string for an overflow.
      auto name = [](std::size_t i) {
        std::string n = "e";
        n += std::to_string(i);
        return n;
      };
      script += "{";
      for (std::size_t i = 0; i < c.arguments.size(); ++i) {
        script += " ";
        script += name(i);
        script += " = b " + c.arguments[i] + ";";
      }
      script += " }";
      Term all = evalScript(script);
      for (std::size_t i = 0; i < c.arguments.size(); ++i) {
        SCOPED_TRACE(script + " (" + name(i) + ")");
        Term v = fieldBuiltin(name(i), all);
        EXPECT_EQ(display(v).rfind("error InvalidShape", 0), 0u);
        // Past the application of `b`, which differs: the trace of the block's own evaluation.
        const std::string trace = traceText(errorOf(v).trace);
        EXPECT_EQ(trace.substr(trace.find("; ") + 2), c.trace);
      }
    }
  });
}

// ---- depth ----

// A builtin that needs its argument's value: one more than the integer it is given.
BuiltinDef incBuiltin() {
  return constBuiltin("builtin:inc", funV("<!inc>", [](const Term& x) {
    MatchResult<std::int64_t> n = matchPattern(atomPattern<AtomPattern::IntPattern>(), x)();
    return n.index() == 0 ? errorTerm(std::get<0>(n)) : intV(std::get<1>(n) + 1);
  }));
}

// A map of two arguments written as one literal inside another (`fun f: fun c: ...`) is called
// on a statement's continuation and value at once once it has been computed: each block must
// give what it gives with the same map made as a value (read as a field of a literal, written at
// the same place), its result and every effect in their order alike, and an error the trace that
// the two calls one after the other give (the made map's trace differs only in the inner
// literal's span, which the parentheses around the one written in place widen).
TEST(DoBlocks, AMapOfTwoArgumentsGivesWhatItsTwoCallsGive) {
  struct Case {
    std::string inner;       // the map's inner function, of `c`, with `f` in scope
    std::string statements;  // the block after "in m do "
    std::string trace = {};  // for an error, its trace
  };
  const std::vector<Case> cases{
      {"f c", "calc a := 1; calc b := 2; !add a b"},
      {"!trace \"map2\" (f c)", "calc a := !trace \"s1\" 1; calc b := !trace \"s2\" 2; calc c := 3; !add a (!add b c)"},
      {"f c", "calc a := 1; calc b := !div 1 0; !add a b",
       "do expression 1-50; do binding 1-50; function body 88-110; evaluation of an application 95-110; variable 109-110; function body 26-49; evaluation of an application 40-43; function body 1-50; do binding 1-50; function body 88-110; evaluation of an application 95-110; variable 109-110; function body 26-49; evaluation of an application 40-43; function body 1-50; monadic application 1-50; variable 49-50; variable 42-43; monadic application 1-50; atom 39-40"},
      {"f c", "calc a := 1; calc b := !throw \"stop\"; calc c := 3; c"},
      {"f c c", "calc a := 1; calc b := 2; !add a b",
       "do expression 1-43; do binding 1-43; function body 90-112; evaluation of an application 97-112; variable 111-112; function body 26-51; evaluation of an application 40-45; evaluation of an application 40-43; function body 1-43; do binding 1-43; function body 90-112; evaluation of an application 97-112; variable 111-112; function body 26-51; evaluation of an application 40-45; evaluation of an application 40-43; function body 1-43; monadic application 1-43"},
      {"f (!add c 1)", "calc a := 1; calc b := %(!add a 2); !add a b"},
      {"f c", "calc {a, b ? 2} := { a = 1; }; calc c := !trace \"c\" 3; !add a (!add b c)"},
      {"!throw \"map\"", "calc a := 1; calc b := 2; !add a b",
       "do expression 1-43; do binding 1-43; function body 97-119; evaluation of an application 104-119; variable 118-119; function body 26-58; evaluation of an application 40-52"},
  };
  session([&] {
    for (const Case& c : cases) {
      const std::string rest = "; __lift = fun f: fun x: f x; __join = fun c: !trace \"join\" c; };\nin m do " + c.statements;
      const std::string literal = "fun c: " + c.inner;
      std::string direct = "def m = { __map = fun f: (      ";
      direct += literal;
      direct += "     )";
      direct += rest;
      std::string made = "def m = { __map = fun f: ({ v = ";
      made += literal;
      made += "; }.v)";
      made += rest;
      Term ours = evalScript(direct), theirs = evalScript(made);
      std::string shown, want;
      const std::string out = vorl::testing::stdoutOf([&] { shown = display(ours); });
      const std::string wantOut = vorl::testing::stdoutOf([&] { want = display(theirs); });
      EXPECT_EQ(shown, want) << direct;
      EXPECT_EQ(out, wantOut) << direct;
      EXPECT_EQ(want.rfind("error ", 0) == 0, !c.trace.empty()) << direct;
      if (!c.trace.empty()) {
        EXPECT_EQ(traceText(errorOf(ours).trace), c.trace) << direct;
      }
    }
  });
}

// A block whose implementation is a variable bound to a dictionary gives what the block gives,
// whatever the fields are (functions, a field that is no function, one missing, fields of a
// recursive literal, fields still to compute), at its first evaluation, which computes the
// dictionary and the fields it uses, and at a later one of the same node, which finds them
// computed: the same value or error trace, and the same effects in the same order.
TEST(DoBlocks, ABlockGivesTheSameOnceItsImplementationIsComputed) {
  struct Case {
    std::string implementation;
    std::string statements;  // the block after "in m do ", with `x` bound
    std::string want;        // the display text
    std::string out = {};    // what the first evaluation prints
    std::string trace = {};  // for an error, its trace from the block on
    bool outOnce = false;    // the print belongs to the first evaluation alone
  };
  const std::string id = "__lift = fun f: fun x: f x; __join = fun c: c;";
  const std::vector<Case> cases{
      {"{ __map = fun f: fun c: f c; " + id + " }", "calc a := x; calc b := 2; !add a b", "3"},
      {"{ __map = fun f: fun c: !trace \"map\" (f c); __lift = fun f: fun x: f x; __join = fun c: !trace \"join\" c; }",
       "calc a := !trace \"a\" x; calc b := %(!add a 1); !add a b", "3", "join\nmap\njoin\nmap\na\njoin\n"},
      {"{ __map = fun f: !trace \"map\" (fun c: f c); " + id + " }", "calc a := x; calc b := a; b", "1", "map\nmap\n"},
      {"{ __map = !trace \"field\" (fun f: fun c: f c); " + id + " }", "calc a := x; a", "1", "field\n", "", true},
      {"{ __map = fun f: fun c: f c; __lift = fun f: fun x: f x; __join = 3; }", "calc a := x; a",
       "error InvalidShape (Some FunPattern)", "",
       "function body 9-38; do expression 16-38; do binding 16-38; join implementation 16-38; atom 75-76"},
      {"{ __map = fun f: fun c: f c; }", "calc a := x; a", "error CustomError \"Cannot get field '__join'\"", "",
       "function body 9-38; do expression 16-38; do binding 16-38; join implementation 16-38; "
       "monad implementation 19-20; variable 19-20; dict 9-39"},
      {"{ __map = fun f: fun c: f c; __join = fun c: c; }", "!add %x %x", "error CustomError \"Cannot get field '__lift'\"",
       "",
       "function body 9-34; do expression 16-34; function body 47-55; variable 54-55; monadic application 16-34; "
       "lift implementation 16-34; monad implementation 19-20; variable 19-20; dict 9-58"},
      {"rec { __map = fun f: fun c: __join (f c); " + id + " }", "calc a := x; !add a x", "2"},
      {"{ __map = fun f: fun c: f c; " + id + " }", "calc {a, b ? x} := { a = x; }; !add a b", "2"},
      {"{ __map = fun f: fun c: f c; " + id + " }", "calc a := !div 1 (!sub x x); a",
       "error CustomError \"Zero-valued dividend\"", "",
       "function body 9-54; do expression 16-54; do binding 16-54; function body 75-83; variable 82-83; "
       "function body 26-36; evaluation of an application 33-36; function body 16-54; variable 53-54; "
       "variable 35-36; monadic application 16-54; monadic application 16-54"},
  };
  session([&] {
    for (const Case& c : cases) {
      const std::string script = "def m = " + c.implementation + ";\ndef b = fun x: in m do " + c.statements +
                                 ";\n{ first = b 1; second = b 1; }";
      Term both = evalScript(script);
      for (const char* which : {"first", "second"}) {
        SCOPED_TRACE(script + " (" + which + ")");
        Term v = fieldBuiltin(which, both);
        std::string shown;
        const std::string out = vorl::testing::stdoutOf([&] { shown = display(v); });
        EXPECT_EQ(shown, c.want);
        EXPECT_EQ(out, which == std::string("first") || !c.outOnce ? c.out : "");
        if (!c.trace.empty()) {
          // Past the application of `b`, which differs: the trace of the block's own evaluation.
          const std::string trace = traceText(errorOf(v).trace);
          EXPECT_EQ(trace.substr(trace.find("; ") + 2), c.trace);
        }
      }
    }
  });
}

TEST(Deep, ScriptRecursionEndsInTheGuardsFailure) {
  // with rec { f = fun x: !inc (f x); }; f 1
  T script = with(recDict({binding("f", fun(pvar("x"), ap(builtin(incBuiltin()), ap(var("f"), var("x")))))}), ap(var("f"), num(1)));
  EXPECT_THROW(runWithSmallStack([&] { display(eval(script)); }), EvaluationTooDeep);
  // A value that contains itself ends the same way when it is walked.
  T cyclic = with(recDict({binding("x", list({var("x")}))}), var("x"));
  EXPECT_THROW(runWithSmallStack([&] { display(eval(cyclic)); }), EvaluationTooDeep);
}

TEST(Deep, LongRecursionWithinTheStackSucceeds) {
  // with rec { f = fun n: !inc n; }; f (f (... (f 0)))
  T call = num(0);
  for (int i = 0; i < 100; ++i) call = ap(var("f"), call);
  T script = with(recDict({binding("f", fun(pvar("n"), ap(builtin(incBuiltin()), var("n"))))}), call);
  EXPECT_EQ(runWithSmallStack([&] { return display(eval(script)); }), "100");
}

}  // namespace
}  // namespace zarn::script
