#include "src/Zarn/Script/TermEval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "src/Zarn/Script/BuiltinsArith.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/TermEvalField.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

Term eval(const T& tree, const Env& env = testEnv()) { return evalSyntax(tree, env); }
std::string evalText(const T& tree, const Env& env = testEnv()) { return display(eval(tree, env)); }
Env withScopes(std::vector<Scope::Map> innerFirst) {
  Env env = testEnv();
  for (auto it = innerFirst.rbegin(); it != innerFirst.rend(); ++it) env = withScopeEnv(*it, env);
  return env;
}
std::string labelOf(const Term& t) {
  const auto* th = t.unMu().attachNode.getIf<TermNode::TThunk>();
  return th ? th->thunk.label.str() : "<not deferred>";
}
Term fieldOf(const Term& dict, const std::string& name) {
  return forceTerm(dict).unMu().attachNode.getIf<TermNode::Dict>()->entries.at(name);
}

// ---- nodes ----

TEST(Eval, ListsEvaluateTheirElementsWithoutForcingThem) {
  session([] {
    Term empty = eval(list({}, Sp{1, 3}));
    EXPECT_EQ(traceText(empty.unMu().attachVal), "list 1-3");
    EXPECT_EQ(display(empty), "[]");
    Term xs = eval(list({var("x", Sp{2, 3}), var("y", Sp{4, 5})}, Sp{1, 6}), withScopes({{{"y", intV(1)}}}));
    const auto& elems = xs.unMu().attachNode.getIf<TermNode::List>()->elems;
    ASSERT_EQ(elems.size(), 2u);
    TermError e = errorOf(elems[0]);
    EXPECT_EQ(shapeText(e), "UndefinedVariable \"x\" [\"y\"]");
    EXPECT_EQ(traceText(e.trace), "variable 2-3");
    EXPECT_EQ(display(elems[1]), "1");
  });
}

TEST(Eval, VariablesComeFromTheInnermostScopeThatHoldsThem) {
  session([] {
    Env env = withScopes({{{"a", intV(1, anns({{"atom", Sp{20, 21}}}))}, {"b", intV(2)}}, {{"a", intV(3)}, {"c", intV(4)}}});
    Term a = eval(var("a", Sp{5, 6}), env);
    EXPECT_EQ(display(a), "1");
    EXPECT_EQ(traceText(a.unMu().attachVal), "variable 5-6; atom 20-21");
    EXPECT_EQ(evalText(var("c"), env), "4");
    TermError q = errorOf(eval(var("q", Sp{7, 8}), env));
    EXPECT_EQ(shapeText(q), "UndefinedVariable \"q\" [\"a\",\"b\",\"a\",\"c\"]");
    EXPECT_EQ(q.depth, 0);
    EXPECT_EQ(traceText(q.trace), "variable 7-8");
  });
}

TEST(Eval, AVariableOfADeferredValueIsThatSameValue) {
  session([] {
    auto runs = std::make_shared<int>(0);
    Env env = withScopes({{{"x", countedV(runs, intV(5))}}});
    Term x = eval(list({var("x"), var("x"), var("x")}), env);
    EXPECT_EQ(display(x), "[5 5 5]");
    EXPECT_EQ(*runs, 1);
  });
}

// A reference reads its binding only when it is read itself: a binding still to be computed,
// and a pending scope in front of a binding that is there, are left alone until then.
TEST(Eval, AReferenceComputesNothingBeforeItIsRead) {
  session([] {
    int computed = 0;
    Term later = lazyTerm([&computed] {
      ++computed;
      return TermLayer{anns({{"atom", Sp{20, 21}}}), TermNode::Atom{Atom{Atom::I{6}}}};
    });
    Term x = eval(var("x", Sp{5, 6}), withScopes({{{"x", later}}}));
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(display(x), "6");
    EXPECT_EQ(traceText(x.unMu().attachVal), "variable 5-6; atom 20-21");
    EXPECT_EQ(computed, 1);

    int made = 0;
    Env shadowed = pushScope(withScopes({{{"y", intV(1)}}}), Scope::pending([&made] {
                               ++made;
                               return Scope::Map{{"y", intV(2)}};
                             }));
    Term y = eval(var("y"), shadowed);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(display(y), "2");  // the inner, pending scope holds the binding
    EXPECT_EQ(made, 1);
  });
}

// A reference to a value that is there already shares its node, with "variable" in front of
// the value's annotations, however the value was bound.
TEST(Eval, AReferenceToAComputedValueSharesItsNode) {
  session([] {
    Term five = intV(5, anns({{"atom", Sp{20, 21}}}));
    Term broken = errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{"no"}}}, anns({{"atom", Sp{30, 31}}}));
    struct Case {
      std::string name;
      Env env;
    };
    for (const Term& bound : {five, broken}) {
      std::vector<Case> cases = {
          {"a scope", withScopes({{{"x", bound}}})},
          {"a binding under a scope", withScopeEnv({{"other", intV(0)}}, pushBinding(testEnv(), "x", bound))},
          {"a shared map", pushScope(testEnv(), Scope::shared(std::make_shared<const Scope::Map>(Scope::Map{{"x", bound}})))},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Term x = eval(var("x", Sp{5, 6}), c.env);
        EXPECT_EQ(&x.unMu().attachNode.variant(), &bound.unMu().attachNode.variant());
        EXPECT_EQ(traceText(x.unMu().attachVal), "variable 5-6; " + traceText(bound.unMu().attachVal));
      }
    }
    // Called with a computed value, a function's plain parameter is such a binding.
    Term r = forceTerm(applyTerm(eval(fun(pvar("v"), var("v", Sp{9, 10}), Sp{1, 10})), five));
    EXPECT_EQ(&r.unMu().attachNode.variant(), &five.unMu().attachNode.variant());
    EXPECT_EQ(traceText(r.unMu().attachVal), "function body 1-10; variable 9-10; atom 20-21");
  });
}

// A value of a recursive literal, already read and then bound in a plain scope, is still let
// go of when the session ends, through every reference made to it.
TEST(Sessions, ReferencesToARecursiveValueBoundElsewhereAreFreedWhenTheSessionEnds) {
  std::vector<std::weak_ptr<const Term::Cell>> cells;
  session([&] {
    // rec { x = [x]; }
    Term d = eval(recDict({binding("x", list({var("x")}))}));
    Term v = forceTerm(fieldOf(d, "x"));
    Term elem = v.unMu().attachNode.getIf<TermNode::List>()->elems.at(0);
    forceTerm(elem);
    Env plain = withScopes({{{"e", elem}, {"v", v}}});
    for (const char* name : {"e", "v"}) {
      Term r = eval(var(name), plain);
      EXPECT_EQ(forceTerm(r).unMu().attachNode.getIf<TermNode::List>()->elems.size(), 1u);
      cells.push_back(r.cell());
    }
    cells.push_back(elem.cell());
    cells.push_back(d.cell());
  });
  for (const auto& c : cells) EXPECT_TRUE(c.expired());
}

TEST(Eval, WithPutsTheDictionaryInFrontOfTheScopes) {
  session([] {
    Term w = eval(with(dict({binding("a", num(1, Sp{11, 12}))}, Sp{6, 14}), var("a", Sp{16, 17}), Sp{1, 17}));
    EXPECT_TRUE(w.unMu().attachVal.empty());
    EXPECT_EQ(labelOf(w), "<thunk with>");
    Term forced = forceTerm(w);
    EXPECT_EQ(display(forced), "1");
    EXPECT_EQ(traceText(forced.unMu().attachVal), "variable 16-17; atom 11-12");
    // The inner scope shadows the outer one.
    EXPECT_EQ(evalText(with(dict({binding("a", num(2))}), var("a")), withScopes({{{"a", intV(1)}}})), "2");
  });
}

// Inside `with`, a reference reads the dictionary's field, or passes the dictionary for an outer
// scope: a value there already shares its node, one still deferred is read when it is forced,
// and a name bound nowhere lists every scope's names, the dictionary's among them.
TEST(Eval, ReferencesInsideWithReadTheFieldOrPassTheDictionary) {
  session([] {
    Term five = intV(5, anns({{"atom", Sp{20, 21}}}));
    Env outer = withScopes({{{"x", five}, {"y", intV(1)}}});
    T scope = dict({binding("y", num(2, Sp{31, 32})), binding("z", ap(builtin(countingId(std::make_shared<int>(0))), num(3)))});
    // A field there already: the dictionary's own, shadowing the outer binding.
    Term y = forceTerm(eval(with(scope, var("y", Sp{40, 41})), outer));
    EXPECT_EQ(display(y), "2");
    EXPECT_EQ(traceText(y.unMu().attachVal), "variable 40-41; atom 31-32");
    // A name the dictionary does not hold comes from the outer scope, its node shared.
    Term x = forceTerm(eval(with(scope, var("x", Sp{40, 41})), outer));
    EXPECT_EQ(&x.unMu().attachNode.variant(), &five.unMu().attachNode.variant());
    EXPECT_EQ(traceText(x.unMu().attachVal), "variable 40-41; atom 20-21");
    // A field still deferred, and a `with` inside another.
    EXPECT_EQ(evalText(with(scope, var("z")), outer), "3");
    EXPECT_EQ(evalText(with(dict({binding("w", num(4))}), with(scope, list({var("w"), var("x"), var("y")}))), outer),
              "[4 5 2]");
    TermError e = errorOf(eval(with(scope, var("nowhere")), outer));
    EXPECT_EQ(shapeText(e), R"(UndefinedVariable "nowhere" ["y","z","x","y"])");
  });
}

TEST(Eval, WithOverAnythingButADictionaryIsAnInvalidEnvironment) {
  session([] {
    struct Case {
      T scope;
      std::string trace;
    } cases[] = {
        {num(5, Sp{6, 7}), "evaluation of 'with' 1-10; evaluation of 'with' 1-10; atom 6-7"},
        {var("nowhere", Sp{6, 13}), "evaluation of 'with' 1-10; evaluation of 'with' 1-10; variable 6-13"},
    };
    for (const Case& c : cases) {
      TermError e = errorOf(eval(with(c.scope, var("a"), Sp{1, 10})));
      EXPECT_EQ(shapeText(e), "InvalidEnvironment");
      EXPECT_EQ(e.depth, 0);
      EXPECT_EQ(traceText(e.trace), c.trace);
    }
  });
}

TEST(Eval, AnApplicationIsOneDeferredValueComputedOnce) {
  session([] {
    auto calls = std::make_shared<int>(0);
    T app = ap(builtin(countingId(calls)), num(7, Sp{8, 9}), Sp{1, 9});
    Term x = eval(with(dict({binding("x", app)}), list({var("x"), var("x"), var("x")})));
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(display(x), "[7 7 7]");
    EXPECT_EQ(*calls, 1);
    Term v = eval(app);
    EXPECT_EQ(labelOf(v), "<thunk ap>");
    EXPECT_EQ(traceText(v.unMu().attachVal), "evaluation of an application 1-9");
    Term forced = forceTerm(v);
    forceTerm(v);
    EXPECT_EQ(*calls, 2);
    EXPECT_EQ(traceText(forced.unMu().attachVal), "evaluation of an application 1-9; atom 8-9");
  });
}

// A call of a function of two arguments given both binds each parameter in a scope of its own,
// the second innermost: the names a failure lists come in that order, the second shadows the
// first, and the literal's own scope comes after both.
TEST(Eval, AFunctionOfTwoArgumentsBindsTwoScopes) {
  expectScriptDisplays({
      {"(fun a: fun b: q) 1 2", "error UndefinedVariable \"q\" [\"b\",\"a\"]"},
      {"(fun a: fun a: q) 1 2", "error UndefinedVariable \"q\" [\"a\",\"a\"]"},
      {"(fun a: fun a: a) 1 2", "2"},
      {"(fun x: (fun a: fun b: q) 1 2) 0", "error UndefinedVariable \"q\" [\"b\",\"a\",\"x\"]"},
      {"(fun b: (fun a: fun c: [a b c]) 1 2) 0", "[1 0 2]"},
      {"with { p = fun a: fun b: !add a q; }; !add (p 1 2) 1", "error UndefinedVariable \"q\" [\"b\",\"a\"]"},
      {"with { p = fun first: fun second: [second first]; }; p 1 2", "[2 1]"},
  });
}

// Many function literals, more than the evaluator keeps a record of each (so that some share
// one and others have none): every literal's calls, the first and the later ones, as a function
// of two arguments, as a handler and as a value, compute with its own body.
TEST(Eval, ManyFunctionLiteralsEachCallTheirOwnBody) {
  constexpr int kLiterals = 600;
  std::string bindings;
  std::string calls;
  std::string want;
  for (int i = 0; i < kLiterals; ++i) {
    const std::string n = std::to_string(i);
    bindings += "f" + n + " = fun a: fun b: !add (!sub a b) " + n + "; ";
    bindings += "h" + n + " = fun t: !case t { S = fun p: !add p " + n + "; }; ";
    const std::string expr = "(f" + n + " 7 2) (f" + n + " 9 2) (h" + n + " (<S> 1)) (h" + n + " (<S> 2)) ";
    calls += expr;
    want += std::to_string(5 + i) + " " + std::to_string(7 + i) + " " + std::to_string(1 + i) + " " +
            std::to_string(2 + i) + " ";
  }
  want.pop_back();
  expectScriptDisplays({{"with { " + bindings + "}; [" + calls + "]", "[" + want + "]"}});
}

// The deferred value of a call of a function of two arguments (`fun a: fun b: body`) computes, once
// forced, what the body's own deferred value would: the body with both parameters bound (the
// second shadowing the first), calls of such functions in it in turn, a tag's application, a
// lookup; the value computed once however often it is read, an argument forced only where the
// body forces it, and a failure traced through the call, the body and what it calls.
TEST(Eval, ADeferredCallOfAFunctionOfTwoArgumentsGivesWhatItsBodyWould) {
  const std::string q = "with { q = fun a: fun b: !sub a b; }; with { p = fun a: fun b: q b a; }; ";
  const std::string plus =
      "with rec { plus = fun a: fun b: !case a { Z = b; S = fun p: <S> (plus p b); }; "
      "count = fun a: !case a { Z = 0; S = fun p: !add 1 (count p); }; }; ";
  expectScriptDisplays({
      {"with { p = fun a: fun b: !sub a b; }; with { t = p 5 2; }; !add t 1", "4"},
      {"with { p = fun a: fun a: !sub a 1; }; with { t = p 5 2; }; !add t 0", "1"},
      {"with { b = 100; }; with { p = fun a: fun b: !add a b; }; with { t = p 1 2; }; !add t 0", "3"},
      {"with { p = fun a: fun b: <S> (!sub a b); }; with { t = p 5 2; }; !case t { S = fun x: x; }", "3"},
      {"with { p = fun a: fun b: <S> (!sub a b); }; with { t = p 5 2; }; t", "(<S> 3)"},
      {"with { p = fun a: fun b: { v = !add a b; }.v; }; with { t = p 1 2; }; !add t 0", "3"},
      {q + "with { t = p 5 2; }; !add t 1", "-2"},
      {q + "with { r = fun a: fun b: p b a; }; with { t = r 5 2; }; !add t 1", "4"},
      {plus + "count (plus (<S> (<S> <Z>)) (<S> <Z>))", "3"},
      {"with { p = fun a: fun b: !add a b; }; with { t = p 1 2; }; [(!add t t) t]", "[6 3]"},
      {"with { p = fun a: fun b: !add a b; }; with { g = p 1; }; with { t = g 2; }; !add t 0", "3"},
      {"with { p = fun a: fun b: !add a 1; }; with { t = p 1 (!throw \"unused\"); }; !add t 0", "2"},
      {"with { p = fun a: fun b: [a b]; }; with { t = p 1 2; }; t", "[1 2]"},
      // Failures.
      {"with { p = fun a: fun b: !add a (!throw \"boom\"); }; with { t = p 1 2; }; !add t 1",
       "error CustomError \"boom\"",
       "evaluation of an application 74-82; variable 79-80; evaluation of an application 64-69; "
       "function body 19-48; evaluation of an application 26-48; evaluation of an application 33-48"},
      {"with { p = fun a: fun b: !add a b; }; with { t = p 1 (!throw \"arg\"); }; !add t 1",
       "error CustomError \"arg\"",
       "evaluation of an application 73-81; variable 78-79; evaluation of an application 50-68; "
       "function body 19-34; evaluation of an application 26-34; variable 33-34; evaluation of an application 54-68"},
      {"with { p = fun a: fun b: !add a b; }; with { t = p 1 \"x\"; }; !add t t",
       "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 62-70; variable 67-68; evaluation of an application 50-57; "
       "function body 19-34; evaluation of an application 26-34; variable 33-34; atom 54-57"},
      {"with { p = fun a: fun b: <S> (!throw b); }; with { t = p 1 \"tag\"; }; !case t { S = fun x: !add x 1; }",
       "error CustomError \"tag\"",
       "evaluation of an application 70-102; function body 84-99; evaluation of an application 91-99; "
       "variable 96-97; evaluation of an application 30-40"},
      {"with { p = fun a: fun b: { v = !add a b; }.v; }; with { t = p 1 \"x\"; }; !add t 0",
       "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 73-81; variable 78-79; evaluation of an application 61-68; "
       "function body 19-45; evaluation of an application 26-45; evaluation of an application 32-40; "
       "variable 39-40; atom 65-68"},
      {q + "with { t = p 5 \"x\"; }; !add t 1", "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 97-105; variable 102-103; evaluation of an application 85-92; "
       "function body 57-69; evaluation of an application 64-69; function body 19-34; "
       "evaluation of an application 26-34; evaluation of an application 26-32; variable 31-32; "
       "variable 66-67; atom 89-92"},
      {q + "with { r = fun a: fun b: p b a; }; with { t = r 5 \"x\"; }; !add t 1",
       "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 132-140; variable 137-138; evaluation of an application 120-127; "
       "function body 92-104; evaluation of an application 99-104; function body 57-69; "
       "evaluation of an application 64-69; function body 19-34; evaluation of an application 26-34; "
       "variable 33-34; variable 68-69; variable 101-102; atom 124-127"},
      {plus + "count (plus (<S> <Z>) (!throw \"end\"))", "error CustomError \"end\"",
       "evaluation of an application 147-184; function body 88-142; evaluation of an application 95-142; "
       "function body 116-139; evaluation of an application 123-139; evaluation of an application 130-139; "
       "function body 88-142; evaluation of an application 95-142; variable 101-102; variable 137-138; "
       "evaluation of an application 65-75; function body 26-78; evaluation of an application 33-78; "
       "variable 47-48; variable 73-74; evaluation of an application 169-183"},
  });
}

// A function of two arguments called through a variable computes its own body whatever binds
// the variable (a dictionary under `with`, a recursive literal, a parameter, a deferred value)
// and however soon nothing else holds the function; a case handler's body and a function body
// that applies a builtin to a dictionary literal give their values, and each literal's failure is
// traced through its own body, however often and from however many places it is called.
TEST(Eval, ACallThroughAVariableComputesItsOwnLiteralsBody) {
  const std::string plus = "with rec { plus = fun a: fun b: !case a { Z = b; S = fun p: <S> (plus p b); }; }; ";
  expectScriptDisplays({
      {"with { f = fun a: fun b: [a b]; }; [(f 1 2) (f 3 4)]", "[[1 2] [3 4]]"},
      {"with rec { f = fun a: fun b: [b a]; }; f 1 2", "[2 1]"},
      {"(fun f: [(f 1 2) (f 3 4)]) (fun a: fun b: !sub a b)", "[-1 -1]"},
      {"with { f = (fun g: g) (fun a: fun b: !add a b); }; f 1 2", "3"},
      {"with { mk = fun k: fun a: fun b: [k a b]; }; [((fun f: f 1 2) (mk 0)) ((fun f: f 3 4) (mk 5))]",
       "[[0 1 2] [5 3 4]]"},
      {"with rec { f = fun a: fun b: !case a { Z = b; S = fun p: f p [b]; }; }; f (<S> (<S> <Z>)) 0", "[[0]]"},
      {plus + "plus (<S> (<S> <Z>)) <Z>", "(<S> (<S> (<Z> )))"},
      {"with { f = fun a: fun b: (fun d: d.x) { x = !add a b; }; }; [(f 1 2) (f 3 4)]", "[3 7]"},
      {"with { f = fun a: !case a { Z = 0; S = fun p: p; }; }; [(f <Z>) (f (<S> 4)) (f <Z>)]", "[0 4 0]"},
      {"with { t = (fun a: fun b: !sub a b) 5 2; u = (fun a: fun b: [b a]) 1 2; }; [(!add t 1) u]", "[4 [2 1]]"},
      {"with { t = (fun a: fun b: <P> (!add a b) (!sub a b)) 5 2; }; !case t { P = fun x: fun y: [x y]; }", "[7 3]"},
      {"with rec { g = fun a: fun b: !sub a b; h = fun x: g x 1; }; !add (!add (h 5) (h 7)) (!add (h 9) (h 2))", "19"},
      // Failures, each through the literal that failed.
      {"with { f = fun a: fun b: !add a b; g = fun a: fun b: !add b r; }; !add (f 1 2) (!add (f 3 4) (g 5 6))",
       "error UndefinedVariable \"r\" [\"b\",\"a\"]",
       "evaluation of an application 67-102; evaluation of an application 80-102; evaluation of an application 94-101; "
       "function body 47-62; evaluation of an application 54-62; variable 61-62"},
      {"with { f = fun a: fun b: !add a q; g = fun a: fun b: !add b a; }; !add (g 1 2) (!add (g 3 4) (f 5 6))",
       "error UndefinedVariable \"q\" [\"b\",\"a\"]",
       "evaluation of an application 67-102; evaluation of an application 80-102; evaluation of an application 94-101; "
       "function body 19-34; evaluation of an application 26-34; variable 33-34"},
      {"with { h = fun t: !case t { S = fun p: !add p 1; T = fun p: !add r p; }; }; !add (h (<S> 1)) (h (<T> 2))",
       "error UndefinedVariable \"r\" [\"p\",\"t\"]",
       "evaluation of an application 77-105; evaluation of an application 94-105; function body 12-72; "
       "evaluation of an application 19-72; function body 54-69; evaluation of an application 61-69; variable 66-67"},
      {"with { h = fun t: !case t { S = fun p: !add p q; T = fun p: !add 1 p; }; }; !add (h (<T> 1)) (h (<S> 2))",
       "error UndefinedVariable \"q\" [\"p\",\"t\"]",
       "evaluation of an application 77-105; evaluation of an application 94-105; function body 12-72; "
       "evaluation of an application 19-72; function body 33-48; evaluation of an application 40-48; variable 47-48"},
      {"with rec { g = fun a: fun b: !sub a b; h = fun x: g x q; }; !add (h 5) 0",
       "error UndefinedVariable \"q\" [\"x\",\"g\",\"h\"]",
       "evaluation of an application 61-73; evaluation of an application 66-71; function body 44-56; "
       "evaluation of an application 51-56; function body 23-38; evaluation of an application 30-38; variable 37-38; "
       "variable 55-56"},
      {"with { t = (fun a: fun b: !sub a b) 5 \"x\"; }; !add t 1", "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 47-55; variable 52-53; evaluation of an application 12-42; function body 20-35; "
       "evaluation of an application 27-35; variable 34-35; atom 39-42"},
      {"with { t = (fun a: <S> (!add a q)) 1; }; !case t { S = fun x: !add x 0; }", "error UndefinedVariable \"q\" [\"a\"]",
       "evaluation of an application 42-74; function body 56-71; evaluation of an application 63-71; variable 68-69; "
       "evaluation of an application 24-34; variable 32-33"},
      {"with { t = (fun a: fun b: <P> (!add a b) (!sub a b)) 5 \"y\"; }; !case t { P = fun x: fun y: !add y x; }",
       "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 64-103; function body 85-100; evaluation of an application 92-100; variable 97-98; "
       "evaluation of an application 42-52; variable 50-51; atom 56-59"},
      {"with { f = 5; }; f 1 2", "error InvalidShape (Some FunPattern)",
       "evaluation of an application 18-23; evaluation of an application 18-21; variable 18-19; atom 12-13"},
      {"with { f = fun a: fun b: !add a b; }; with { g = f; }; !add (g 1 2) (g 3 \"x\")",
       "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 56-78; evaluation of an application 69-78; function body 19-34; "
       "evaluation of an application 26-34; variable 33-34; atom 74-77"},
  });
}

// A with-expression and each deeper level of a dotted binding are deferred values computed once,
// however often they are forced; a long chain of them, each level yielding or holding the next,
// is forced in a loop and freed from its head without a level of the C++ stack per link.
TEST(Eval, WithValuesAndDottedLevelsAreComputedOnceAndFreedFlat) {
  session([] {
    auto calls = std::make_shared<int>(0);
    T app = ap(builtin(countingId(calls)), num(7));
    Term w = eval(with(dict({binding("x", num(1))}), app));
    EXPECT_EQ(labelOf(w), "<thunk with>");
    EXPECT_EQ(display(w), "7");
    EXPECT_EQ(display(w), "7");
    EXPECT_EQ(*calls, 1);
    Term d = eval(dict({bindPath("a", {"b", "c"}, app)}));
    Term b = fieldOf(fieldOf(d, "a"), "b");
    EXPECT_EQ(labelOf(b), "<!telescope val>");
    EXPECT_EQ(display(b), "{c = 7;}");
    EXPECT_EQ(display(b), "{c = 7;}");
    EXPECT_EQ(display(fieldOf(d, "a")), "{b = {c = 7;};}");
    EXPECT_EQ(*calls, 2);
  });
  session([] {
    constexpr int kWiths = 100000;
    T body = num(3);
    for (int i = 0; i < kWiths; ++i) body = with(dict({}), body);
    Term w = eval(body);
    body = num(0);
    EXPECT_EQ(display(w), "3");
    runWithSmallStack([&] { w = intV(1); });
    EXPECT_EQ(display(w), "1");
  });
  session([] {
    constexpr int kLevels = 3000;
    std::vector<std::string> path;
    for (int i = 0; i < kLevels; ++i) {
      // Appended rather than joined: g++ 12 at -O3 takes a literal joined to a string for an overflow.
      std::string name = "p";
      name += std::to_string(i);
      path.push_back(std::move(name));
    }
    Term d = eval(dict({bindPath("a", path, num(5))}));
    Term level = fieldOf(d, "a");
    for (const std::string& name : path) level = fieldOf(level, name);
    EXPECT_EQ(display(level), "5");
    level = intV(0);
    runWithSmallStack([&] { d = intV(1); });
    EXPECT_EQ(display(d), "1");
  });
}

// A literal's value is shared by the evaluations after its first, but only at its own span: the
// same node evaluated at another span, or a copy of it, is annotated with that span. A literal
// evaluated once keeps nothing. Threads evaluating a literal at once all see its value.
TEST(Eval, ALiteralIsMadeOnceAndKeepsItsOwnSpan) {
  session([] {
    for (const T& literal : {num(7, Sp{8, 9}), str("seven", Sp{8, 9})}) {
      const Syntax& node = literal.unMu().attachNode;
      const std::string shown = display(eval(literal));
      Term first = eval(literal);
      Term again = eval(literal);
      EXPECT_EQ(first.cell(), again.cell()) << shown;
      EXPECT_EQ(traceText(again.unMu().attachVal), "atom 8-9");
      // Another span, before and after: never the kept value.
      Term elsewhere = evalNode(at(20), at(23), node, testEnv());
      EXPECT_NE(elsewhere.cell(), first.cell());
      EXPECT_EQ(traceText(elsewhere.unMu().attachVal), "atom 20-23");
      EXPECT_EQ(display(elsewhere), shown);
      Syntax copy = node;
      Term copied = evalNode(at(8), at(9), copy, testEnv());
      EXPECT_EQ(traceText(copied.unMu().attachVal), "atom 8-9");
      EXPECT_EQ(display(copied), shown);
      EXPECT_EQ(eval(literal).cell(), first.cell());
    }
    // The value of a literal evaluated once is not kept.
    std::weak_ptr<const Term::Cell> once = eval(num(6, Sp{3, 4})).cell();
    EXPECT_TRUE(once.expired());
    T fresh = num(5, Sp{3, 4});
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (std::string& t : seen)
      threads.emplace_back([&fresh, &t] {
        Term v = eval(fresh);
        t = display(v) + " " + traceText(v.unMu().attachVal);
      });
    for (std::thread& t : threads) t.join();
    for (const std::string& t : seen) EXPECT_EQ(t, "5 atom 3-4");
  });
}

TEST(Eval, ABuiltinSeesTheEnvironmentWhereItIsUsed) {
  session([] {
    auto calls = std::make_shared<int>(0);
    BuiltinDef cwd{RawString("builtin:cwd"), [calls](const Env& env) {
                     ++*calls;
                     return textV(env.envCWD());
                   }};
    EXPECT_EQ(evalText(builtin(cwd), testEnv("/a")), "/a");
    EXPECT_EQ(evalText(builtin(cwd), testEnv("/b")), "/b");
    Term unread = eval(builtin(cwd));
    EXPECT_EQ(*calls, 2);
    (void)unread.unMu();
    (void)unread.unMu();
    EXPECT_EQ(*calls, 3);
  });
}

// ---- applying ----

TEST(Apply, EachKindOfValue) {
  session([] {
    auto argRuns = std::make_shared<int>(0);
    Term arg = countedV(argRuns, intV(1));
    Term p = taggedV("P", {}, anns({{"tag", Sp{1, 2}}}));
    Term p12 = applyTerm(applyTerm(p, intV(1)), intV(2));
    EXPECT_EQ(display(p12), "(<P> 1 2)");
    EXPECT_EQ(traceText(p12.unMu().attachVal), "tag 1-2");
    applyTerm(p, arg);
    EXPECT_EQ(*argRuns, 0);

    auto fnRuns = std::make_shared<int>(0);
    Term deferredFn = countedV(fnRuns, funV("f", [](const Term&) { return intV(9); }));
    EXPECT_EQ(display(applyTerm(deferredFn, arg)), "9");
    EXPECT_EQ(display(applyTerm(deferredFn, arg)), "9");
    EXPECT_EQ(*fnRuns, 1);
    EXPECT_EQ(*argRuns, 0);

    for (const Term& notFn : {intV(3, anns({{"atom", Sp{3, 4}}})), dictV({}, anns({{"atom", Sp{3, 4}}})),
                              mkTerm(anns({{"atom", Sp{3, 4}}}), TermNode::Action{{RawString("a"), [] { return intV(0); }}})}) {
      Term r = applyTerm(notFn, arg);
      EXPECT_EQ(traceText(r.unMu().attachVal), "atom 3-4");
      const auto* e = r.unMu().attachNode.getIf<TermNode::Error>();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->error.depth, 0);
      EXPECT_TRUE(e->error.trace.empty());
      EXPECT_EQ(shapeText(e->error), "InvalidShape (Some FunPattern)");
    }
    Term err = errorTerm(TermError{3, {}, ErrorShape{ErrorShape::CustomError{"e"}}});
    EXPECT_EQ(applyTerm(applyTerm(err, arg), arg).cell(), err.cell());
    EXPECT_EQ(*argRuns, 0);
  });
}

// A function that computes at once gives the same result however it is applied, and what it
// keeps lives as long as any copy of the function.
// A function's forced calls that add two integers there already share the result of a small
// value among themselves, and each still reads as its own call would: a value whose slot holds
// another, a large value, another function and calls on other threads give their own right
// results.
TEST(Apply, ForcedSumsShareTheResultsOfSmallValuesOfOneFunction) {
  session([] {
    Term inc = evalScript("fun x: !add x 1");
    Term alsoInc = evalScript("(fun y: !add y 1)");
    const TermFun& f = forceTerm(inc).unMu().attachNode.getIf<TermNode::Function>()->fn.value;
    const TermFun& g = forceTerm(alsoInc).unMu().attachNode.getIf<TermNode::Function>()->fn.value;
    auto call = [](const TermFun& fn, std::int64_t v) { return callTermFunForced(fn, intV(v)); };
    const std::string trace = traceText(forceTerm(applyTerm(inc, intV(4))).unMu().attachVal);
    ASSERT_EQ(trace, "function body 1-16; evaluation of an application 8-16");

    Term five = call(f, 4), again = call(f, 4);
    EXPECT_EQ(five.cell(), again.cell());
    // 5, 21, 37 and -11 fall in one slot, which keeps the first.
    for (std::int64_t v : {20, 36, -12}) {
      Term r = call(f, v);
      EXPECT_NE(r.cell(), five.cell());
      EXPECT_EQ(display(r), std::to_string(v + 1));
      EXPECT_EQ(traceText(r.unMu().attachVal), trace);
    }
    EXPECT_EQ(call(f, 4).cell(), five.cell());
    Term large = call(f, 4999);
    EXPECT_EQ(display(large), "5000");
    EXPECT_NE(call(f, 4999).cell(), large.cell());
    EXPECT_EQ(display(call(f, 9223372036854775807)), "-9223372036854775808");

    Term other = call(g, 4);
    EXPECT_NE(other.cell(), five.cell());
    EXPECT_EQ(display(other), "5");
    EXPECT_EQ(traceText(other.unMu().attachVal), "function body 1-18; evaluation of an application 9-17");

    // A function that does not sum, and one whose operand is not there yet, called again and
    // again, give each call's own value.
    Term dec = evalScript("fun x: !sub x 1");
    const TermFun& h = forceTerm(dec).unMu().attachNode.getIf<TermNode::Function>()->fn.value;
    for (std::int64_t v : {5, 6, 5}) EXPECT_EQ(display(call(h, v)), std::to_string(v - 1));
    Term deferred = plainTerm(TermNode::TThunk{{RawString("d"), [] { return intV(9); }}});
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(display(callTermFunForced(f, deferred)), "10");
      EXPECT_EQ(display(call(f, i)), std::to_string(i + 1));
    }

    std::vector<std::string> seen[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = std::thread([&, t] {
        for (std::int64_t v = -40; v < 40; ++v) {
          Term r = call(f, v);
          seen[t].push_back(display(r) + " " + traceText(r.unMu().attachVal));
        }
      });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) {
      ASSERT_EQ(s.size(), 80u);
      for (std::int64_t v = -40; v < 40; ++v) EXPECT_EQ(s[v + 40], std::to_string(v + 1) + " " + trace);
    }
  });
}

TEST(Apply, ADirectFunctionEveryWayItIsApplied) {
  session([] {
    auto calls = std::make_shared<int>(0);
    TermFun fn;
    {
      auto kept = std::make_shared<const std::pair<std::shared_ptr<int>, std::int64_t>>(calls, 40);
      fn = DirectFun{[](const std::shared_ptr<const void>& s, const Term& x) {
                       const auto& k = *static_cast<const std::pair<std::shared_ptr<int>, std::int64_t>*>(s.get());
                       ++*k.first;
                       return listV({x, intV(k.second)});
                     },
                     kept};
    }
    TermFun copy = fn;
    Term f = plainTerm(TermNode::Function{{RawString("direct"), fn}});
    fn = nullptr;
    EXPECT_EQ(display(applyTerm(f, intV(1))), "[1 40]");
    EXPECT_EQ(display(applyTerm(countedV(std::make_shared<int>(0), f), intV(2))), "[2 40]");
    EXPECT_EQ(display(callTermFun(copy, intV(3))), "[3 40]");
    TermAction action = copy(intV(4));
    EXPECT_EQ(*calls, 3);  // making the action computes nothing
    EXPECT_EQ(display(action()), "[4 40]");
    // An argument is passed unforced.
    Term withUndefined = forceTerm(applyTerm(f, eval(var("nowhere"))));
    EXPECT_EQ(display(withUndefined.unMu().attachNode.getIf<TermNode::List>()->elems.at(1)), "40");
    EXPECT_EQ(*calls, 5);
  });
}

// A function of two arguments written with both gives what applying its stages one at a time
// gives, whichever way it is reached.
TEST(Apply, AFunctionOfTwoArgumentsGivesWhatItsStagesGive) {
  session([] {
    // pair a b = [a b]: the first stage keeps a; both arguments stay unforced.
    DirectFun second{[](const std::shared_ptr<const void>& kept, const Term& b) {
                       return listV({Term(std::static_pointer_cast<const Term::Cell>(kept)), b});
                     },
                     nullptr};
    static const DirectFun::Call secondCall = second.call;
    DirectFun first{[](const std::shared_ptr<const void>&, const Term& a) {
                      return plainTerm(TermNode::Function{{RawString("pair _"), TermFun(DirectFun{secondCall, a.cell()})}});
                    },
                    nullptr,
                    [](const std::shared_ptr<const void>&, const Term& a, const Term& b) { return listV({a, b}); }};
    Term pairFn = plainTerm(TermNode::Function{{RawString("pair"), TermFun(first)}});
    Env env = withScopes({{{"pair", pairFn}, {"one", intV(1)}}});
    BuiltinDef pairBuiltin = constBuiltin("builtin:pair", pairFn);
    for (const T& t : {ap(builtin(pairBuiltin), var("one"), num(2)), ap(var("pair"), var("one"), num(2)),
                       ap(ap(ap(builtin(constBuiltin("builtin:id", funV("<!id>", [](const Term& x) { return x; }))),
                                builtin(pairBuiltin)),
                             var("one")),
                          num(2)),
                       with(dict({binding("p", ap(var("pair"), var("one")))}), ap(var("p"), num(2)))})
      EXPECT_EQ(evalText(t, env), "[1 2]");
    // The arguments are passed unforced.
    Term r = forceTerm(eval(ap(builtin(pairBuiltin), var("nowhere"), var("nowhere2")), env));
    EXPECT_EQ(r.unMu().attachNode.getIf<TermNode::List>()->elems.size(), 2u);
  });
}

// An application whose function is an application: the inner one's value is applied as forcing
// its deferred value would give it, whatever that value is.
// An application of a builtin reads the value of its own record, however many records have come
// and gone before it: each record here lives for one evaluation, and gives a value of its own.
TEST(Apply, EachRecordOfABuiltinGivesItsOwnValue) {
  session([] {
    for (std::int64_t i = 0; i < 64; ++i) {
      const BuiltinDef record = sharedValueBuiltin("pick", [i] {
        return funV("<pick>", [i](const Term&) {
          return funV("<pick _>", [i](const Term& y) { return intV(i * 100 + std::stoll(display(y))); });
        });
      });
      EXPECT_EQ(evalText(ap(builtin(record), num(1), num(2))), std::to_string(i * 100 + 2));
      EXPECT_EQ(evalText(ap(ap(builtin(record), num(1)), num(3))), std::to_string(i * 100 + 3));
    }
  });
}

TEST(Apply, AnApplicationOfAnApplication) {
  session([] {
    Term tagged = taggedV("P", {}, anns({{"tag", Sp{20, 21}}}));
    Term err = errorTerm(TermError{3, {}, ErrorShape{ErrorShape::CustomError{"e"}}}, anns({{"err", Sp{22, 23}}}));
    Term five = funV("g", [](const Term&) { return intV(5); });
    Term plainDeferred = mkTerm(anns({{"plain", Sp{24, 25}}}), TermNode::TThunk{{RawString("p"), [five] { return five; }}});
    struct Case {
      const char* name;
      Term inner;        // what the inner application yields
      std::string want;  // the outer application's display
      std::string trace;  // its annotations once forced
    } cases[] = {
        {"a function", five, "5", "evaluation of an application 1-9"},
        {"a deferred function", countedV(std::make_shared<int>(0), five), "5", "evaluation of an application 1-9"},
        {"a deferred value that is not memoised", plainDeferred, "5", "evaluation of an application 1-9"},
        {"a tagged value (the argument goes in unforced)", tagged, "Tagged \"P\" [Zarn {unZarn = Attach {attachVal = [(\"variable\"",
         "evaluation of an application 1-9; evaluation of an application 1-5; tag 20-21"},
        {"an error value", err, "error CustomError",
         "evaluation of an application 1-9; evaluation of an application 1-5; err 22-23"},
        {"an integer", intV(4, anns({{"atom", Sp{26, 27}}})), "error InvalidShape",
         "evaluation of an application 1-9; evaluation of an application 1-5; atom 26-27"},
    };
    for (const Case& c : cases) {
      Term inner = c.inner;
      BuiltinDef k = constBuiltin("builtin:k", funV("<!k>", [inner](const Term&) { return inner; }));
      // The outer argument names no variable: it is never forced.
      T outer = ap(ap(builtin(k), num(1), Sp{1, 5}), var("nowhere"), Sp{1, 9});
      Term forced = forceTerm(eval(outer));
      std::string got = display(forced);
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
      EXPECT_EQ(traceText(forced.unMu().attachVal), c.trace) << c.name;
    }
  });
}

// The result of a call carries "function body" in front of its body's annotations, whatever the
// body, and calls made at once from several threads see the same annotations.
TEST(Functions, AResultCarriesTheBodyAnnotation) {
  session([] {
    BuiltinDef id = constBuiltin("builtin:id", funV("<!id>", [](const Term& x) { return x; }));
    struct Case {
      const char* name;
      T body;
      std::string unforced;
      std::string forced;
    } cases[] = {
        {"an application", ap(builtin(id), var("x", Sp{9, 10}), Sp{5, 10}),
         "function body 1-10; evaluation of an application 5-10",
         "function body 1-10; evaluation of an application 5-10; variable 9-10; arg 30-31"},
        {"a variable", var("x", Sp{9, 10}), "function body 1-10; variable 9-10; arg 30-31",
         "function body 1-10; variable 9-10; arg 30-31"},
        {"a list", list({var("x")}, Sp{5, 10}), "function body 1-10; list 5-10", "function body 1-10; list 5-10"},
    };
    for (const Case& c : cases) {
      Term f = eval(fun(pvar("x"), c.body, Sp{1, 10}));
      Term arg = intV(3, anns({{"arg", Sp{30, 31}}}));
      Term r = applyTerm(f, arg);
      EXPECT_EQ(traceText(r.unMu().attachVal), c.unforced) << c.name;
      EXPECT_EQ(traceText(forceTerm(r).unMu().attachVal), c.forced) << c.name;
      // A fresh function value, called first from several threads at once.
      Term g = eval(fun(pvar("x"), c.body, Sp{1, 10}));
      std::vector<std::string> traces(4);
      std::vector<std::thread> threads;
      for (std::string& t : traces)
        threads.emplace_back([&g, &arg, &t] { t = traceText(forceTerm(applyTerm(g, arg)).unMu().attachVal); });
      for (std::thread& t : threads) t.join();
      for (const std::string& t : traces) EXPECT_EQ(t, c.forced) << c.name;
    }
  });
}

// ---- dictionary literals ----

TEST(DictLiterals, WhichEntryWins) {
  session([] {
    Env outer = withScopes({{{"d", dictV({{"p", intV(10)}, {"a", dictV({{"z", intV(11)}})}})}, {"c", dictV({})}, {"x", dictV({})}}});
    struct Case {
      std::string name;
      T literal;
      std::string want;
    } cases[] = {
        {"empty", dict({}), "{}"},
        {"first plain binding", dict({binding("x", num(1)), binding("x", num(2))}), "{x = 1;}"},
        {"first of each name, out of key order",
         dict({binding("b", num(1)), binding("c", num(2)), binding("a", num(3)), binding("b", num(4)), binding("a", num(5))}),
         "{a = 3; b = 1; c = 2;}"},
        {"names in byte order: a prefix first, capitals before small letters, other scripts last",
         dict({binding("\u00e9", num(1)), binding("ab", num(2)), binding("B", num(3)), binding("a", num(4)), binding("z", num(5)),
               binding("\u00e9", num(6)), binding("longname_b", num(7)), binding("longname_a", num(8)),
               binding("longname_b", num(9)), binding("longname", num(10))}),
         "{B = 3; a = 4; ab = 2; longname = 10; longname_a = 8; longname_b = 7; z = 5; \u00e9 = 1;}"},
        {"dotted merge", dict({bindPath("a", {"b"}, num(1)), bindPath("a", {"c"}, num(2))}), "{a = {b = 1; c = 2;};}"},
        {"dotted first wins", dict({bindPath("a", {"b"}, num(1)), bindPath("a", {"b"}, num(2))}), "{a = {b = 1;};}"},
        {"dotted extends a later plain", dict({bindPath("a", {"y"}, num(2)), binding("a", dict({binding("x", num(1))}))}),
         "{a = {x = 1; y = 2;};}"},
        {"plain first discards", dict({binding("a", dict({binding("x", num(1))})), bindPath("a", {"y"}, num(2))}), "{a = {x = 1;};}"},
        {"deep path", dict({bindPath("a", {"b", "c"}, num(1))}), "{a = {b = {c = 1;};};}"},
        {"plain before import", dict({binding("p", num(1)), importFrom(var("d"), {"p"})}), "{p = 1;}"},
        {"import before plain", dict({importFrom(var("d"), {"p"}), binding("p", num(1))}), "{p = 10;}"},
        {"dotted extends the import", dict({bindPath("a", {"b"}, num(1)), importFrom(var("d"), {"a"})}),
         "{a = {b = 1; z = 11;};}"},
        {"import before dotted", dict({importFrom(var("d"), {"a"}), bindPath("a", {"b"}, num(1))}), "{a = {z = 11;};}"},
        {"outer scopes only", dict({binding("x", num(1)), binding("y", var("x"))}), "{x = 1; y = {};}"},
        {"recursive", recDict({binding("x", num(1)), binding("y", var("x"))}), "{x = 1; y = 1;}"},
        {"nested sees the recursive scope", recDict({binding("x", num(1)), binding("inner", dict({binding("z", var("x"))}))}),
         "{inner = {z = 1;}; x = 1;}"},
        {"outer c", dict({bindPath("a", {"b"}, num(1)), binding("a", var("c"))}), "{a = {b = 1;};}"},
        {"outer x", dict({bindPath("a", {"b"}, num(1)), binding("a", var("x"))}), "{a = {b = 1;};}"},
    };
    for (const Case& c : cases) EXPECT_EQ(evalText(c.literal, outer), c.want) << c.name;
  });
}

// Enough bindings that the sort is not a plain insertion sort, with every name repeated out of
// order, some names sharing their first eight bytes: the first binding of each name still wins.
TEST(DictLiterals, ManyRepeatedNamesKeepTheirFirstBinding) {
  session([] {
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) names.push_back(std::string("n").append(std::to_string(i)));
    for (int i = 0; i < 12; ++i) names.push_back("sharedprefix_" + std::to_string(i));
    for (bool recursive : {false, true}) {
      std::vector<DA> bindings;
      std::map<std::string, int> first;
      for (int i = 0; i < 400; ++i) {
        const std::string& name = names[static_cast<std::size_t>(i * 7 + i / 24) % names.size()];
        bindings.push_back(binding(name, num(i)));
        first.emplace(name, i);
      }
      std::string want = "{";
      for (const auto& [name, value] : first) {
        if (want.size() > 1) want += ' ';
        want += name + " = " + std::to_string(value) + ";";
      }
      want += "}";
      EXPECT_EQ(evalText(recursive ? recDict(bindings) : dict(bindings)), want) << recursive;
    }
  });
}

TEST(DictLiterals, AnnotationsAndLabels) {
  session([] {
    Term d = eval(dict({bindPath("a", {"b"}, num(1, Sp{8, 9})), importFrom(dict({binding("p", num(2))}), {"p"})}, Sp{1, 30}));
    EXPECT_EQ(traceText(d.unMu().attachVal), "dict 1-30");
    Term a = fieldOf(d, "a");
    EXPECT_TRUE(a.unMu().attachVal.empty());
    Term b = fieldOf(a, "b");
    EXPECT_EQ(labelOf(b), "<!telescope val>");
    EXPECT_TRUE(b.unMu().attachVal.empty());
    EXPECT_EQ(traceText(forceTerm(b).unMu().attachVal), "atom 8-9");
    Term p = fieldOf(d, "p");
    EXPECT_EQ(labelOf(p), "<field p>");
    EXPECT_EQ(traceText(p.unMu().attachVal), "imported field value 1-30");
    EXPECT_EQ(display(p), "2");
  });
}

TEST(DictLiterals, ImportsEvaluateTheirSourceOnceAndOnlyWhenAFieldIsForced) {
  session([] {
    auto calls = std::make_shared<int>(0);
    T source = ap(builtin(countingId(calls)), dict({binding("p", num(1)), binding("q", num(2))}));
    Term d = eval(dict({importFrom(source, {"p", "q"})}));
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(display(fieldOf(d, "p")), "1");
    EXPECT_EQ(display(fieldOf(d, "q")), "2");
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(evalText(dict({importFrom(source, {})})), "{}");
    EXPECT_EQ(*calls, 1);
    TermError e = errorOf(fieldOf(eval(dict({importFrom(num(3), {"p"})}, Sp{1, 9})), "p"));
    EXPECT_EQ(shapeText(e), "CustomError \"Cannot get field 'p'\"");
    EXPECT_EQ(traceText(e.trace), "imported field value 1-9; import dict 1-9; atom 1-2");
  });
}

TEST(DictLiterals, ADottedBindingOverANonDictionaryIsAnErrorInThatField) {
  session([] {
    Term d = eval(dict({bindPath("a", {"b"}, num(1)), binding("a", num(5, Sp{7, 8}))}));
    TermError e = errorOf(fieldOf(d, "a"));
    EXPECT_EQ(shapeText(e), "InvalidShape (Some (DictPattern AnyTerm))");
    EXPECT_EQ(traceText(e.trace), "atom 7-8");
    Term deep = eval(dict({bindPath("a", {"b", "c"}, num(2)), bindPath("a", {"b"}, num(1))}));
    Term ab = fieldOf(fieldOf(deep, "a"), "b");
    EXPECT_EQ(shapeText(errorOf(ab)), "InvalidShape (Some (DictPattern AnyTerm))");
  });
}

// Names found in a recursive literal's own scope: names that share their first eight bytes,
// names that are prefixes of others, a name with a NUL byte beside its prefix, and names the
// literal lacks, which the outer scope or the undefined-variable error answers.
TEST(DictLiterals, ARecursiveLiteralFindsEachOfItsOwnNames) {
  session([] {
    Env outer = withScopes({{{"outer", intV(99)}, {"abcdefgh0", intV(98)}}});
    const std::vector<std::string> names = {"a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghj", "abcdefgg",
                                            "b", "a" + std::string(1, '\0'), "zzzzzzzzzzzz", "sharedprefix_1",
                                            "sharedprefix_2", "sharedprefix_10"};
    std::vector<DA> bindings;
    for (std::size_t i = 0; i < names.size(); ++i) bindings.push_back(binding(names[i], num(static_cast<std::int64_t>(i))));
    for (std::size_t i = 0; i < names.size(); ++i) bindings.push_back(binding(std::string("r").append(std::to_string(i)), var(names[i])));
    bindings.push_back(binding("rOuter", var("outer")));
    bindings.push_back(binding("rPrefixOfOuter", var("abcdefgh0")));
    bindings.push_back(binding("rMissing", var("abcdefgha")));
    Term d = eval(recDict(bindings), outer);
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(display(fieldOf(d, std::string("r").append(std::to_string(i)))), std::to_string(i)) << i;
    EXPECT_EQ(display(fieldOf(d, "rOuter")), "99");
    EXPECT_EQ(display(fieldOf(d, "rPrefixOfOuter")), "98");
    EXPECT_EQ(shapeText(errorOf(fieldOf(d, "rMissing"))).rfind("UndefinedVariable \"abcdefgha\" [", 0), 0u);
  });
}

TEST(DictLiterals, ARecursiveLiteralThatNeedsItselfFailsAtOnce) {
  session([] {
    Env outer = withScopes({{{"x", dictV({})}}});
    EXPECT_THROW(eval(recDict({bindPath("a", {"b"}, num(1)), binding("a", var("c")), binding("c", dict({}))})), CyclicEvaluation);
    EXPECT_THROW(eval(recDict({bindPath("a", {"b"}, num(1)), binding("a", var("x"))}), outer), CyclicEvaluation);
    // A field whose value is a "with" over itself.
    Term d = eval(recDict({binding("f", with(var("f"), num(1)))}));
    EXPECT_THROW(forceTerm(fieldOf(d, "f")), CyclicEvaluation);
  });
}

// ---- functions ----

struct Call {
  std::string name;
  P param;
  T body;
  T argument;
  std::string want;  // display text, or "error " and the shape
  std::int64_t depth = 0;
};

TEST(Functions, ParameterPatterns) {
  session([] {
    Env env = withScopes({{{"b", intV(7)}}});
    Call calls[] = {
        {"name ignores an undefined argument", pvar("x"), num(1), var("nowhere"), "1"},
        {"name binds unforced", pvar("x"), list({var("x")}), num(4), "[4]"},
        {"empty pattern takes anything", pdict({}), num(1), num(5), "1"},
        {"not a dictionary", pdict({field("a")}), var("a"), num(5), "error InvalidShape", 0},
        {"missing field", pdict({field("a")}), var("a"), dict({binding("b", num(1))}), "error NotAField \"a\" [\"b\"]", 1},
        {"first missing", pdict({field("a"), field("b")}), var("a"), dict({}), "error NotAField \"a\" []", 1},
        {"second missing", pdict({field("a"), field("b")}), var("a"), dict({binding("a", num(1))}), "error NotAField \"b\" []", 2},
        {"extra fields ignored", pdict({field("a")}), var("a"), dict({binding("a", num(1)), binding("c", num(2))}), "1"},
        {"later entry wins", pdict({fieldAs("a", pvar("x")), fieldAs("b", pvar("x"))}), var("x"),
         dict({binding("a", num(1)), binding("b", num(2))}), "2"},
        {"default when absent", pdict({fieldOr("a", num(1))}), var("a"), dict({}), "1"},
        {"present beats default", pdict({fieldOr("a", num(1))}), var("a"), dict({binding("a", num(3))}), "3"},
        {"default in the literal's scope", pdict({fieldOr("a", var("b"))}), var("a"), dict({binding("b", num(2))}), "7"},
        {"nested pattern", pdict({fieldAs("a", pdict({field("b")}))}), var("b"), dict({binding("a", dict({binding("c", num(1))}))}),
         "error NotAField \"b\" [\"c\"]", 2},
        {"a field for two entries", pdict({field("a"), fieldOr("a", num(9))}), var("a"), dict({binding("a", num(1))}), "9"},
    };
    for (const Call& c : calls) {
      Term r = applyTerm(eval(fun(c.param, c.body, Sp{1, 20}), env), eval(c.argument, env));
      std::string got = display(r);
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
      if (c.want.rfind("error", 0) == 0) {
        TermError e = errorOf(r);
        EXPECT_EQ(e.depth, c.depth) << c.name;
        EXPECT_EQ(traceText(r.unMu().attachVal), "function body 1-20") << c.name;
      }
    }
  });
}

// The names a dictionary pattern binds form one scope in front of the function's: they hide the
// outer bindings of those names, and an undefined variable in the body lists them in ascending
// order before the outer names, however many the pattern has and in whatever order it names them.
TEST(Functions, APatternsBindingsListAsOneScope) {
  session([] {
    Env env = withScopes({{{"b", intV(7)}, {"q", intV(8)}}});
    std::vector<std::string> few = {"d", "b", "c", "a"};
    std::vector<std::string> many = {"j", "b", "i", "c", "h", "d", "g", "e", "f", "a"};
    for (const auto& names : {few, many}) {
      SCOPED_TRACE(names.size());
      std::vector<PE> entries;
      std::vector<DA> bindings;
      std::vector<T> body;
      std::string want = "[";
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Every other name is left to its default.
        entries.push_back(i % 2 == 0 ? field(names[i]) : fieldOr(names[i], num(100 + static_cast<std::int64_t>(i))));
        if (i % 2 == 0) bindings.push_back(binding(names[i], num(static_cast<std::int64_t>(i))));
        body.push_back(var(names[i]));
        if (i != 0) want += ' ';
        want += std::to_string(i % 2 == 0 ? i : 100 + i);
      }
      body.push_back(var("q"));
      want += " 8]";
      Term f = eval(fun(pdict(entries), list(body)), env);
      EXPECT_EQ(display(applyTerm(f, eval(dict(bindings), env))), want);
      std::vector<std::string> sorted = names;
      std::sort(sorted.begin(), sorted.end());
      std::string listed;
      for (const std::string& n : sorted) listed += "\"" + n + "\",";
      Term g = eval(fun(pdict(entries), var("nowhere")), env);
      EXPECT_EQ(shapeText(errorOf(applyTerm(g, eval(dict(bindings), env)))),
                "UndefinedVariable \"nowhere\" [" + listed + "\"b\",\"q\"]");
    }
  });
}

TEST(Functions, AnErrorArgumentAndAnUndefinedDefaultFailWhereTheyAreUsed) {
  session([] {
    Term bad = errorTerm(TermError{4, {}, ErrorShape{ErrorShape::CustomError{"bad"}}}, anns({{"arg", Sp{30, 31}}}));
    Term r = applyTerm(eval(fun(pdict({field("a")}), var("a"), Sp{1, 9})), bad);
    TermError e = errorOf(r);
    EXPECT_EQ(e.depth, 4);
    EXPECT_EQ(traceText(e.trace), "function body 1-9; arg 30-31");
    // A name parameter binds the error value; a body that ignores it succeeds.
    EXPECT_EQ(display(applyTerm(eval(fun(pvar("x"), num(1))), bad)), "1");
    // A default naming an undefined variable fails only when used.
    Term f = eval(fun(pdict({fieldOr("a", var("nowhere")), field("k")}), var("k")));
    EXPECT_EQ(display(applyTerm(f, eval(dict({binding("k", num(2))})))), "2");
  });
}

// Applications, function literals and do-blocks keep their one-label lists from the second
// evaluation on: every evaluation, however many and on whatever thread, is annotated at the span
// it is evaluated at, the node's own or another.
TEST(Eval, RepeatedEvaluationsOfANodeAreAnnotatedAtTheSpanOfEach) {
  session([] {
    const Env env = withScopes({{{"impl", dictV({})}}});
    struct Case {
      T tree;
      std::string own;
      std::string elsewhere;
    };
    const std::vector<Case> cases = {
        {ap(var("f"), num(1), Sp{1, 9}), "evaluation of an application 1-9", "evaluation of an application 20-23"},
        // computed at once and shared
        {ap(ap(builtin(addBuiltinDef()), num(1)), num(2), Sp{1, 9}), "evaluation of an application 1-9",
         "evaluation of an application 20-23"},
        {fun(pvar("x"), var("x"), Sp{1, 9}), "function 1-9", "function 20-23"},
        {sdo(var("impl", Sp{4, 8}), {}, doJoin(pureDo(num(1))), Sp{1, 9}), "do expression 1-9", "do expression 20-23"},
    };
    for (const Case& c : cases) {
      const Syntax& node = c.tree.unMu().attachNode;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(traceText(eval(c.tree, env).unMu().attachVal), c.own) << c.own << " " << i;
      EXPECT_EQ(traceText(evalNode(at(20), at(23), node, env).unMu().attachVal), c.elsewhere);
      EXPECT_EQ(traceText(eval(c.tree, env).unMu().attachVal), c.own);
      Syntax copy = node;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(traceText(evalNode(at(20), at(23), copy, env).unMu().attachVal), c.elsewhere);
      std::vector<std::string> seen(4);
      std::vector<std::thread> threads;
      for (std::string& t : seen)
        threads.emplace_back([&c, &env, &t] { t = traceText(eval(c.tree, env).unMu().attachVal); });
      for (std::thread& t : threads) t.join();
      for (const std::string& t : seen) EXPECT_EQ(t, c.own);
    }
    // The do-block's deferred values inside are annotated at its span on every evaluation too.
    T block = sdo(var("impl", Sp{4, 8}), {}, doJoin(pureDo(num(1))), Sp{1, 20});
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(traceText(errorOf(eval(block, env)).trace),
                "do expression 1-20; join implementation 1-20; monad implementation 4-8; variable 4-8");
  });
}

TEST(Functions, ValuesLabelsAndAnnotations) {
  session([] {
    T literal = fun(pvar("x"), var("x", Sp{7, 8}), Sp{1, 8});
    Term f = eval(literal);
    EXPECT_EQ(traceText(f.unMu().attachVal), "function 1-8");
    EXPECT_EQ(f.unMu().attachNode.getIf<TermNode::Function>()->fn.label.str(), showSyntaxTree(literal));
    Term r = applyTerm(f, intV(3, anns({{"atom", Sp{20, 21}}})));
    EXPECT_EQ(traceText(r.unMu().attachVal), "function body 1-8; variable 7-8; atom 20-21");
  });
}

TEST(Functions, EveryCallEvaluatesTheBodyAnewAndDefaultsOnlyForAbsentFields) {
  session([] {
    auto calls = std::make_shared<int>(0);
    T counted = ap(builtin(countingId(calls)), num(1));
    Term f = eval(fun(pvar("x"), counted));
    display(applyTerm(f, intV(0)));
    display(applyTerm(f, intV(0)));
    EXPECT_EQ(*calls, 2);
    Term g = eval(fun(pdict({fieldOr("a", counted)}), var("a")));
    display(applyTerm(g, eval(dict({binding("a", num(5))}))));
    EXPECT_EQ(*calls, 2);
    display(applyTerm(g, eval(dict({}))));
    EXPECT_EQ(*calls, 3);
  });
}

// ---- do-blocks (the rest are in TermEvalBlocks_test.cpp) ----

DN joinDo(DN n) { return doJoin(std::move(n)); }

TEST(DoBlocks, AnnotationsHoldTheBlockSpanButTheImplementationsOwn) {
  session([] {
    Term block = eval(sdo(var("impl", Sp{4, 8}), {}, joinDo(pureDo(num(1))), Sp{1, 20}), withScopes({{{"impl", dictV({})}}}));
    EXPECT_EQ(labelOf(block), "do expression");
    EXPECT_EQ(traceText(block.unMu().attachVal), "do expression 1-20");
    TermError e = errorOf(block);
    EXPECT_EQ(traceText(e.trace), "do expression 1-20; join implementation 1-20; monad implementation 4-8; variable 4-8");
  });
}

TEST(Sessions, ValuesThatContainThemselvesAreFreedWhenTheSessionEnds) {
  std::vector<std::weak_ptr<const Term::Cell>> cells;
  session([&] {
    // rec { x = [x]; id = fun v: v; y = id [y]; }
    Term d = eval(recDict({binding("x", list({var("x")})), binding("id", fun(pvar("v"), var("v"))),
                           binding("y", ap(var("id"), list({var("y")})))}));
    for (const char* name : {"x", "y"}) {
      Term v = forceTerm(fieldOf(d, name));
      Term elem = v.unMu().attachNode.getIf<TermNode::List>()->elems.at(0);
      EXPECT_EQ(forceTerm(elem).unMu().attachNode.getIf<TermNode::List>()->elems.size(), 1u);
      cells.push_back(elem.cell());
      cells.push_back(v.cell());
    }
    cells.push_back(d.cell());
  });
  for (const auto& c : cells) EXPECT_TRUE(c.expired());
}

}  // namespace
}  // namespace zarn::script
