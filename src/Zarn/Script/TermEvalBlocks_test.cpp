#include "src/Zarn/Script/TermEval.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

// Evaluation of do-blocks through the implementation in scope, and of deep recursion.
namespace zarn::script {
namespace {

using namespace testing;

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

// ---- depth ----

// A builtin that needs its argument's value: one more than the integer it is given.
BuiltinDef incBuiltin() {
  return constBuiltin("builtin:inc", funV("<!inc>", [](const Term& x) {
    MatchResult<std::int64_t> n = matchPattern(atomPattern<AtomPattern::IntPattern>(), x)();
    return n.index() == 0 ? errorTerm(std::get<0>(n)) : intV(std::get<1>(n) + 1);
  }));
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
