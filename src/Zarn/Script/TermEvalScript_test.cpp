// Small scripts, parsed by the script parser and evaluated, with their display text or their
// error's shape and trace.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/Zarn/Script/BuiltinsArith.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermEvalField.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {
namespace {

using namespace testing;

// One more than the integer it is given (it needs its argument's value).
BuiltinDef incBuiltin() {
  return constBuiltin("builtin:inc", funV("<!inc>", [](const Term& x) {
    MatchResult<std::int64_t> n = matchPattern(atomPattern<AtomPattern::IntPattern>(), x)();
    return n.index() == 0 ? errorTerm(std::get<0>(n)) : intV(std::get<1>(n) + 1);
  }));
}

// The value of `def`, deferred: a shared value of this is not there before it is first read.
Term later(const BuiltinDef& def) {
  return lazyTerm([value = def.value] { return value(testEnv()).unMu(); });
}

struct Fixture {
  std::shared_ptr<int> counted = std::make_shared<int>(0);
  grammar::BuiltinsRef builtins = [this] {
    ParseBuiltins<BuiltinDef> b;
    b.pbPackage = [](const MetaSystemName&) { return constBuiltin("builtin:package", intV(0)); };
    b.pbSubPath = constBuiltin("builtin:subPath", intV(0));
    b.pbDotPath = constBuiltin("builtin:dotPath", intV(0));
    b.pbEnv = constBuiltin("builtin:env", intV(0));
    b.pbField = fieldBuiltinDef;
    b.pbTag = tagBuiltin;
    b.pbLookup = lookupBuiltin();
    b.pbBuiltins = {{"count", countingId(counted)},
                    {"inc", incBuiltin()},
                    {"add", addBuiltinDef()},
                    {"addLater", sharedValueBuiltin("addLater", [] { return later(addBuiltinDef()); })},
                    {"incShared", sharedValueBuiltin("incShared", [] { return incBuiltin().value(testEnv()); })},
                    {"seven", sharedValueBuiltin("seven", [] { return intV(7); })},
                    {"sevenLater", sharedValueBuiltin("sevenLater", [] { return later(constBuiltin("", intV(7))); })}};
    return std::make_shared<const ParseBuiltins<BuiltinDef>>(std::move(b));
  }();

  Term eval(const std::string& text) const {
    auto tree = grammar::parseScript(grammar::scriptParser(builtins), "t", decodeUtf8(text));
    if (!tree.ok()) {
      ADD_FAILURE() << text << ": " << showParseError(tree.error);
      return intV(0);
    }
    return evalSyntax(*tree.value, testEnv());
  }

  // Each script of the table evaluated with these builtins (in the running session), shown as
  // its display text, and its error's trace compared where the case gives one.
  void expectDisplays(const std::vector<ScriptCase>& cases) const {
    for (const ScriptCase& c : cases) {
      const Term v = eval(c.script);
      EXPECT_EQ(display(v), c.want) << c.script;
      if (!c.trace.empty()) {
        EXPECT_EQ(traceText(errorOf(v).trace), c.trace) << c.script;
      }
    }
  }
};

struct Case {
  std::string script;
  std::string want;  // the display text, or "error " and the shown shape
};

void expectAll(const std::vector<Case>& cases) {
  session([&] {
    Fixture f;
    for (const Case& c : cases) EXPECT_EQ(display(f.eval(c.script)), c.want) << c.script;
  });
}

TEST(Scripts, ScopesAndShadowing) {
  expectAll({
      {"with { a = 1; b = 2; }; with { a = 3; }; [a b]", "[3 2]"},
      {"def x = 1; def y = x; [x y]", "[1 1]"},
      {"{ x = 1; y = x; }.y", "error UndefinedVariable \"x\" []"},
      {"rec { x = 1; y = x; }.y", "1"},
      {"rec { x = 1; inner = { z = x; }; }.inner.z", "1"},
      {"with { a = 1; }; (fun a: a) 2", "2"},
      {"with { a = 1; }; (fun b: a) 2", "1"},
      {"with 5; a", "error InvalidEnvironment"},
      {"q", "error UndefinedVariable \"q\" []"},
  });
}

TEST(Scripts, ADeferredValueIsComputedOnceHoweverOftenItIsUsed) {
  session([] {
    Fixture f;
    EXPECT_EQ(display(f.eval("with { x = !count 5; }; [x x x]")), "[5 5 5]");
    EXPECT_EQ(*f.counted, 1);
    EXPECT_EQ(display(f.eval("[(!count 1) (!count 1)]")), "[1 1]");
    EXPECT_EQ(*f.counted, 3);
  });
}

TEST(Scripts, DictionaryPrecedenceDottedMergesAndImports) {
  expectAll({
      {"{ }", "{}"},
      {"{ x = 1; x = 2; }", "{x = 1;}"},
      {"{ a.b = 1; a.c = 2; }", "{a = {b = 1; c = 2;};}"},
      {"{ a.b = 1; a.b = 2; }", "{a = {b = 1;};}"},
      {"{ a.y = 2; a = { x = 1; }; }", "{a = {x = 1; y = 2;};}"},
      {"{ a = { x = 1; }; a.y = 2; }", "{a = {x = 1;};}"},
      {"{ a.b.c = 1; }.a.b.c", "1"},
      {"{ from { p = 1; q = 2; } import p q; }", "{p = 1; q = 2;}"},
      {"{ p = 0; from { p = 1; } import p; }", "{p = 0;}"},
      {"{ from { p = 1; } import p; p = 0; }", "{p = 1;}"},
      {"{ a.b = 1; from { a = { z = 2; }; } import a; }", "{a = {b = 1; z = 2;};}"},
      {"{ from 5 import p; }.p", "error CustomError \"Cannot get field 'p'\""},
  });
}

TEST(Scripts, FunctionPatterns) {
  expectAll({
      {"(fun x: [x x]) 1", "[1 1]"},
      {"(fun x: 1) nowhere", "1"},
      {"(fun {}: 1) 5", "1"},
      {"(fun {a, b ? 2}: [a b]) { a = 1; }", "[1 2]"},
      {"(fun {a, b ? 2}: [a b]) { a = 1; b = 3; c = 4; }", "[1 3]"},
      {"(fun {a}: a) {}", "error NotAField \"a\" []"},
      {"(fun {a, b}: a) { a = 1; }", "error NotAField \"b\" []"},
      {"(fun {a}: a) 5",
       "error InvalidShape (Some (StructPattern ((WholePattern (MapPattern <fun> AnyTerm)) :+ (a,(MapPattern <fun> AnyTerm)))))"},
      {"(fun {a = {b}}: b) { a = { c = 1; }; }", "error NotAField \"b\" [\"c\"]"},
      {"(fun {a = x, b = x}: x) { a = 1; b = 2; }", "2"},
      {"with { d = 7; }; (fun {a ? d}: a) { d = 2; }", "7"},
      {"{ f x y = [y x]; }.f 1 2", "[2 1]"},
      {"(fun x y: y) 1 2", "2"},
  });
}

TEST(Scripts, DoBlocksThroughAScriptDefinedImplementation) {
  const std::string identity = "{ __map = fun f: fun c: f c; __lift = fun f: fun x: f x; __join = fun c: c; }";
  const std::string tags = "{ __map = <Map>; __lift = <Lift>; __join = <Join>; }";
  expectAll({
      {"in " + identity + " do calc x := 1; calc y := [x x]; y", "[1 1]"},
      {"in " + identity + " do calc x := 1; calc x := 2; x", "2"},
      {"in " + identity + " do calc {a} := { a = 3; }; run 0; a", "3"},
      {"in nowhere do 1", "1"},
      {"in " + tags + " do %1", "(<Join> 1)"},
      {"in " + tags + " do <F> %1", "(<Join> (<Map> (<F> ) 1))"},
      {"in " + tags + " do %<F> %1", "(<Join> (<Lift> (<F> ) 1))"},
      {"in " + tags + " do run 1; 2", "(<Join> (<Map> Function continuation 1))"},
      {"in {} do %1", "error CustomError \"Cannot get field '__join'\""},
  });
}

TEST(Scripts, AtomKindsFieldsAndApplication) {
  expectAll({
      {"\"text\"", "text"},
      {"{ a = 1; }[\"a\"]", "1"},
      {"{ a = 1; }[1]", "error InvalidAtomShape (Some StringPattern)"},
      {"{ a = 1; }.b", "error CustomError \"Cannot get field 'b'\""},
      {"<P> 1 2", "(<P> 1 2)"},
      {"3 4", "error InvalidShape (Some FunPattern)"},
      {"!inc \"x\"", "error InvalidAtomShape (Some IntPattern)"},
      {"!inc (!inc 1)", "3"},
      {"1 | !inc", "2"},
  });
}

// One function value matches its dictionary pattern afresh on every call: fields present or
// absent, extra fields, names bound in an order other than written, a call that lacks a field
// after calls that had it.
TEST(Scripts, OneFunctionMatchesItsDictionaryPatternOnEveryCall) {
  expectAll({
      {"with { f = fun {z, y ? 2, x ? 3}: [z y x]; }; [(f { z = 1; }) (f { z = 4; x = 5; }) (f { y = 6; z = 7; w = 8; })]",
       "[[1 2 3] [4 2 5] [7 6 3]]"},
      {"with { f = fun {z, y ? 2}: !inc z; }; f { z = f { z = f { z = 1; }; }; }", "4"},
      {"with { f = fun {z}: z; }; f { z = f { y = 1; }; }", "error NotAField \"z\" [\"y\"]"},
      {"with { z = 0; y = 1; }; with { f = fun {b ? y, a ? z}: [a b z y]; }; [(f {}) (f { a = 5; })]",
       "[[0 1 0 1] [5 1 0 1]]"},
  });
}

// A function whose parameter is a dictionary pattern, called on a dictionary literal, binds what
// it would bind from the literal's value: the first binding of each field, the merged value of
// dotted bindings, what a recursive literal's own scope gives, a default (in the function's
// environment) for an absent field; values failing where they are used and an absent field
// failing with the literal in the trace.
TEST(Scripts, APatternCalledOnALiteralBindsWhatTheLiteralsValueHolds) {
  expectScriptDisplays({
      {"def f = fun {a, b ? 2}: [a b]; f { a = 1; a = 3; }", "[1 2]", ""},
      {"def f = fun {a, b ? 2}: [a b]; f { a = 1; b = 5; a = 3; b = 6; }", "[1 5]", ""},
      {"def f = fun {a, b ? 2}: [a b]; f { a.x = 1; }", "[{x = 1;} 2]", ""},
      {"def f = fun {a, b ? 2}: [a b]; f rec { a = 1; b = a; }", "[1 1]", ""},
      {"def f = fun {b, a}: [a b]; f { a = 1; b = 2; c = q; }", "[1 2]", ""},
      {"def k = 5; def f = fun {a, b ? k}: [a b]; with { k = 9; }; f { a = k; }", "[9 5]", ""},
      {"def f = fun {a = {x}, b ? 2}: [x b]; f { a = { x = 1; }; }", "[1 2]", ""},
      {"def f = fun {a, b ? 2}: [a b]; f { a = 1; c1 = 1; c2 = 1; c3 = 1; c4 = 1; c5 = 1; c6 = 1; c7 = 1; c8 = 1; "
       "c9 = 1; d1 = 1; d2 = 1; d3 = 1; d4 = 1; d5 = 1; d6 = 1; d7 = 1; }",
       "[1 2]", ""},
      // One function called on many literals, each more than once.
      {"def f = fun {a, b ? 10}: [a b]; def g = fun x: [(f { a = x; }) (f { b = x; a = 1; }) "
       "(f { c = 0; a = x; b = 2; }) (f { a = 3; a = 4; }) (f { b = 5; a = x; }) (f { a = x; b = x; })]; [(g 7) (g 8)]",
       "[[[7 10] [1 7] [7 2] [3 10] [7 5] [7 7]] [[8 10] [1 8] [8 2] [3 10] [8 5] [8 8]]]", ""},
      {"def f = fun {a, b ? 10}: !add a b; def g = fun x: [(f { a = x; }) (f { b = x; a = 1; }) "
       "(f { c = 0; a = x; b = 2; }) (f { a = 3; a = 4; }) (f { b = 5; a = x; }) (f { a = x; b = x; })]; [(g 7) (g 8)]",
       "[[17 8 9 13 12 14] [18 9 10 13 13 16]]", ""},
      {"def f = fun {a, b ? 2}: [a b]; f { b = 1; }", "error NotAField \"a\" [\"b\"]",
       "evaluation of an application 32-44; function body 9-30; dict 34-44"},
      {"def f = fun {a, b ? 2}: !add a b; f { a = \"x\"; }", "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 35-49; function body 9-33; evaluation of an application 25-33; variable 30-31; "
       "atom 43-46"},
      {"def f = fun {a, b ? q}: !add a b; f { a = 1; }", "error UndefinedVariable \"q\" []",
       "evaluation of an application 35-47; function body 9-33; evaluation of an application 25-33; variable 32-33; "
       "variable 21-22"},
      {"def f = fun {a, b ? 2}: zz; f { a = 1; }", "error UndefinedVariable \"zz\" [\"a\",\"b\"]",
       "evaluation of an application 29-41; function body 9-27; variable 25-27"},
  });
}

// A call of such a function on a literal where its value is needed at once (an operand of a sum,
// a lookup's key, a formatted text, a function applied further, a dictionary read) gives what
// the call's deferred value gives when it is forced there: the value, or the error with its trace.
// So does one whose body sums integers, whether its operands are integers there already (the
// sum's annotations show where it is applied) or not, whatever each name of the pattern stands
// for (a binding of the literal, an application there, a default that reads the function's
// scope, which does not hold the pattern's names), and whether the sum fails or not.
TEST(Scripts, APatternCalledOnALiteralWhereItsValueIsNeededAtOnce) {
  const std::string f = "def f = fun {a, b ? 2}: ";
  expectScriptDisplays({
      {f + "!add a b; !add 1 (f { a = 3; })", "6", ""},
      {f + "!add a b; !add 1 (f { a = \"x\"; })", "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 35-58; evaluation of an application 42-58; function body 9-33; "
       "evaluation of an application 25-33; variable 30-31; atom 51-54"},
      {f + "b; !add 1 (f { a = 1; b = q; })", "error UndefinedVariable \"q\" [\"f\"]",
       "evaluation of an application 28-56; evaluation of an application 35-56; function body 9-26; variable 25-26; "
       "variable 51-52"},
      {f + "a; !add (f { a = 2; }) (f { a = !div 1 0; })", "error CustomError \"Zero-valued dividend\"",
       "evaluation of an application 28-69; evaluation of an application 48-69; function body 9-26; variable 25-26; "
       "evaluation of an application 57-65; atom 64-65"},
      {f + "a; { t = 1; }[f { a = \"t\"; }]", "1", ""},
      {f + "a; \"{{x}}\" | !format { x = f { a = \"t\"; }; }", "t", ""},
      {f + "fun x: !add x a; f { a = 1; } 5", "6", ""},
      {f + "!add a b; (f { a = 1; }) 5", "error InvalidShape (Some FunPattern)",
       "evaluation of an application 35-51; evaluation of an application 35-49; function body 9-33; "
       "evaluation of an application 25-33"},
      {f + "!add a b; !add 0 ((f { a = 1; }) 5)", "error InvalidShape (Some FunPattern)",
       "evaluation of an application 35-60; evaluation of an application 42-60; evaluation of an application 43-57; "
       "function body 9-33; evaluation of an application 25-33"},
      {f + "!add a b; !add (f { a = 1; }) (f { a = 3; b = 4; })", "10", ""},
      {f + "!add a b; !add 0 (f { a = 9223372036854775807; b = 1; })", "-9223372036854775808", ""},
      {"def k = 3; " + f + "!add a b; !add 0 (f { a = !add k 1; })", "6", ""},
      {"def k = 3; " + f + "!add a b; !add 0 (f { a = !div k 0; })", "error CustomError \"Zero-valued dividend\"",
       "evaluation of an application 46-74; evaluation of an application 53-74; function body 20-44; "
       "evaluation of an application 36-44; variable 41-42; evaluation of an application 62-70; atom 69-70"},
      {"def k = 3; def f = fun {a, k ? 2}: !add a k; !add 0 (f { a = 1; })", "3", ""},
      {"def k = 3; def f = fun {a, k ? k}: !add a k; !add 0 (f { a = 1; })", "4", ""},
      {"def k = 3; def f = fun {a, b ? k}: !add a b; with { k = 10; }; !add 0 (f { a = 1; })", "4", ""},
      {f + "!add a b; with { a = 7; }; !add 0 (f { a = a; })", "9", ""},
      {"def f = fun {a, b ? a}: !add a b; !add 0 (f { a = 1; })", "error UndefinedVariable \"a\" []",
       "evaluation of an application 35-56; evaluation of an application 42-56; function body 9-33; "
       "evaluation of an application 25-33; variable 32-33; variable 21-22"},
      {"with rec { x = 1; g = fun {a, b ? x}: !add a b; y = !add 0 (g { a = x; }); }; y", "2", ""},
      {"def k = 4; " + f + "!add (!add a b) (!add a k); [(f { a = 1; }) (f { a = 3; b = k; })]", "[8 14]", ""},
      {f + "!div a b; f { a = 1; b = 0; }", "error CustomError \"Zero-valued dividend\"",
       "evaluation of an application 35-54; function body 9-33; evaluation of an application 25-33; variable 32-33; "
       "atom 50-51"},
      {f + "!add a b; f { a = !add 1 1; }", "4", ""},
      {f + "!add a b; f { a = 9223372036854775807; b = 1; }", "-9223372036854775808", ""},
      {f + "!add a q; f { a = 1; }", "error UndefinedVariable \"q\" [\"a\",\"b\"]",
       "evaluation of an application 35-47; function body 9-33; evaluation of an application 25-33; variable 32-33"},
      {f + "!add a b; with { a = 7; }; f { a = a; }", "9", ""},
      {f + "{ r = a; }; (f { a = 1; }).s", "error CustomError \"Cannot get field 's'\"",
       "evaluation of an application 37-53; evaluation of an application 37-51; function body 9-35; dict 25-35"},
  });
}

// A function whose parameter is a dictionary pattern and whose body computes an integer out of
// its names, integer literals and the function's own scope gives, on every call, what its body
// gives read in full: whatever the operands' order (which a difference or a quotient shows),
// whichever of the names stands for a binding of the literal, a default, or an outer name of the
// same, however deep or wide the body is, when called on a literal or on any other dictionary, in
// function values that differ only in their scope, and with the body's error and its trace where
// one of its steps fails.
TEST(Scripts, APatternsIntegerBodyGivesWhatItsNodesGiveOnEveryCall) {
  const std::string wide =
      "!add (!sub (!sub (!sub (!sub (!sub a b) (!sub b a)) (!sub (!sub a 1) (!sub 2 b))) (!sub (!sub (!sub b 3) "
      "(!sub a b)) (!sub (!sub 4 a) (!sub b 5)))) (!sub (!sub (!sub (!sub a b) (!sub b 6)) (!sub (!sub a 7) "
      "(!sub 2 b))) (!sub (!sub (!sub b 3) (!sub 9 b)) (!sub (!sub 4 a) (!sub b 5))))) 0";
  const std::string deep = "!sub (!add (!sub (!add (!sub (!add (!sub (!add (!sub (!add a b) 1) 2) 3) 4) 5) 6) 7) 8) b";
  const std::string calls = "[(!add 0 (f { a = 10; })) (!add 0 (f { a = 1; b = 7; }))]";
  expectScriptDisplays({
      {"def f = fun {a, b ? 10, c ? 3}: !sub (!div a c) (!sub b a); "
       "[(!add 0 (f { a = 9; })) (!add 0 (f { c = 2; a = 8; b = 1; })) (f { a = 7; })]",
       "[2 11 -1]", ""},
      {"def f = fun {b, a ? 5}: !sub (!mul a 2) b; with { a = 100; b = 200; }; "
       "[(!add 0 (f { b = 1; })) (!add 0 (f { b = a; a = b; }))]",
       "[9 300]", ""},
      {"def f = fun {a, b ? 2}: !sub a (!mul b 3); def d = { a = 4; }; [(!add 0 (f d)) (!add 0 (f { a = 4; })) (f d)]",
       "[-2 -2 -2]", ""},
      {"def g = fun k: fun {a, b ? k}: !sub a b; "
       "[(!add 0 ((g 1) { a = 5; })) (!add 0 ((g 2) { a = 5; })) (!add 0 ((g 3) { a = 5; b = 0; }))]",
       "[4 3 5]", ""},
      {"def k = 4; def f = fun {a, b ? !add k 1}: !sub (!sub a b) k; [(!add 0 (f { a = 1; })) (!add 0 (f { a = 1; b = k; }))]",
       "[-8 -7]", ""},
      {"def f = fun {a, b ? 2}: " + wide + "; " + calls, "[-1 -19]", ""},
      {"def f = fun {a, b ? 2}: " + deep + "; " + calls, "[14 5]", ""},
      {"def f = fun {a, b ? 2}: !add 1 (!div a b); !add 0 (f { a = 7; })", "4", ""},
      {"def f = fun {a, b ? 2}: !add 1 (!div a b); !add 0 (f { a = 1; b = 0; })", "error CustomError \"Zero-valued dividend\"",
       "evaluation of an application 44-72; evaluation of an application 51-72; function body 9-42; "
       "evaluation of an application 25-42; evaluation of an application 32-42; variable 40-41; atom 67-68"},
      {"def f = fun {a, b ? 2}: !add a (!div b 0); !add 0 (f { a = 1; b = 1; })", "error CustomError \"Zero-valued dividend\"",
       "evaluation of an application 44-72; evaluation of an application 51-72; function body 9-42; "
       "evaluation of an application 25-42; evaluation of an application 32-42; atom 40-41"},
      {"def f = fun {a, b ? 2}: !add a (!add 1 \"x\"); !add 0 (f { a = 1; })", "error InvalidAtomShape (Some IntPattern)",
       "evaluation of an application 46-67; evaluation of an application 53-67; function body 9-44; "
       "evaluation of an application 25-44; evaluation of an application 32-44; atom 40-43"},
  });
}

// A function whose parameter is a dictionary pattern, called again and again on dictionaries
// that are no literals, binds each name to the field of the dictionary of that call, wherever the
// dictionaries before held their fields: among more or fewer other keys, next to keys of the same
// length and first letter, or not at all (a default, or the pattern's error).
TEST(Scripts, APatternFindsItsFieldsInDictionariesOfAnyKeys) {
  expectScriptDisplays({
      {"def f = fun {a, b ? 2, c}: [a b c]; def big = { s0 = 0; s1 = 0; s2 = 0; s3 = 0; s4 = 0; s5 = 0; s6 = 0; "
       "s7 = 0; s8 = 0; s9 = 0; c = 3; a = 1; }; def other = { a = 4; b = 5; c = 6; }; "
       "def shifted = { aa = 0; a = 7; c = 9; z = 1; }; [(f big) (f other) (f shifted) (f big) (f shifted)]",
       "[[1 2 3] [4 5 6] [7 2 9] [1 2 3] [7 2 9]]", ""},
      {"def g = fun {ab, ac ? 0}: [ab ac]; def x1 = { ab = 1; ac = 2; }; def x3 = { aa = 0; ab = 9; ad = 8; }; "
       "def x4 = { aa = 0; ab = 7; ac = 6; }; [(g x1) (g x3) (g x4) (g x1)]",
       "[[1 2] [9 0] [7 6] [1 2]]", ""},
      {"def f = fun {a, b ? 2, c}: !add a c; def other = { a = 4; b = 5; c = 6; }; def lacking = { a = 1; b = 1; }; "
       "!add (f other) (f lacking)",
       "error NotAField \"c\" []", ""},
  });
}

// A lookup in a dictionary literal gives the entry that the literal's value holds: the first
// plain binding of the key, what dotted bindings merge, what a recursive literal's own scope
// gives; an entry that fails fails where it is read, and a key the literal lacks is the lookup's
// error.
TEST(Scripts, ALookupInALiteralGivesTheEntryTheLiteralHolds) {
  expectAll({
      {"{ x = 1; y = 2; x = 3; }[\"x\"]", "1"},
      {"{ x = 1; y = q; }[\"x\"]", "1"},
      {"{ x = 1; y = q; }[\"y\"]", "error UndefinedVariable \"q\" []"},
      {"{ x = 1; y = 2; }[\"z\"]", "error CustomError \"Cannot get field 'z'\""},
      {"{ x = 1; y = 2; }[3]", "error InvalidAtomShape (Some StringPattern)"},
      {"{ a.b = 1; a.c = 2; d = 3; }[\"a\"]", "{b = 1; c = 2;}"},
      {"{ a = { b = 1; }; a.c = 2; }[\"a\"]", "{b = 1;}"},
      {"rec { x = 1; y = x; }[\"y\"]", "1"},
      {"{ x = 1; y = x; }[\"y\"]", "error UndefinedVariable \"x\" []"},
      {"with { k = \"b\"; }; { a = 1; b = !inc 1; }[k]", "2"},
      {"(fun k: { a = 1; b = 2; }[k]) \"b\"", "2"},
      {"{ a = 1; b = 2; }[{ k = \"a\"; }.k]", "1"},
      {"{ a = 1; b = 2; }[{ k = \"c\"; }.k]", "error CustomError \"Cannot get field 'c'\""},
  });
}

// An integer literal's term has the node its value shares with arithmetic results, at the ends
// of the shared range and beyond them; its value, its trace and a later evaluation's kept term
// are what they were.
TEST(Scripts, IntegerLiteralsAtTheEndsOfTheSharedRange) {
  expectAll({
      {"0", "0"},
      {"1023", "1023"},
      {"1024", "1024"},
      {"9223372036854775807", "9223372036854775807"},
      {"[1023 (!inc 1022) 1024 (!inc 1023) 0]", "[1023 1023 1024 1024 0]"},
      {"with { f = fun x: [x 1023 1024]; }; [(f 1) (f 2) (f 3)]", "[[1 1023 1024] [2 1023 1024] [3 1023 1024]]"},
  });
  session([] {
    Fixture f;
    EXPECT_EQ(traceText(errorOf(f.eval("with 1023; a")).trace),
              "evaluation of 'with' 1-13; evaluation of 'with' 1-13; atom 6-10");
    EXPECT_EQ(traceText(errorOf(f.eval("with 1024; a")).trace),
              "evaluation of 'with' 1-13; evaluation of 'with' 1-13; atom 6-10");
  });
}

TEST(Scripts, ErrorsCarryTheirTraceAndDepth) {
  session([] {
    Fixture f;
    TermError w = errorOf(f.eval("with 5; a"));
    EXPECT_EQ(traceText(w.trace), "evaluation of 'with' 1-10; evaluation of 'with' 1-10; atom 6-7");
    TermError v = errorOf(f.eval("(fun x: x) q"));
    EXPECT_EQ(traceText(v.trace), "evaluation of an application 1-13; function body 1-11; variable 9-10; variable 12-13");
    // The dictionary alternative of the field getter reaches deeper than the others.
    EXPECT_EQ(errorOf(f.eval("{ a = 1; }.b")).depth, 1);
    EXPECT_EQ(errorOf(f.eval("(5).b")).depth, 0);
    TermError call = errorOf(f.eval("(fun {a}: a) {}"));
    EXPECT_EQ(call.depth, 1);
    EXPECT_EQ(traceText(call.trace), "evaluation of an application 1-16; function body 1-13; dict 14-16");
  });
}

// A field read off an application's value (a step of a dotted chain, the field of a call's
// result) fails with that application in the trace, as the read of the application's deferred
// value does; a field read off an error value keeps the error's own depth and trace.
TEST(Scripts, FieldsOfApplicationsFailWithTheApplicationsInTheTrace) {
  session([] {
    Fixture f;
    struct TraceCase {
      std::string script;
      std::int64_t depth;
      std::string trace;
    };
    const std::vector<TraceCase> cases = {
        {"{ a = { b = 1; }; }.a.c", 1, "evaluation of an application 1-24; evaluation of an application 1-22; dict 7-17"},
        {"((fun x: x) { a = 1; }).b", 1,
         "evaluation of an application 1-26; evaluation of an application 1-24; function body 2-12; variable 10-11; dict 13-23"},
        {"with { u = { a = { b = 3; }; }; }; u.a.x.c", 1,
         "evaluation of an application 36-43; evaluation of an application 36-41; evaluation of an application 36-39; dict 18-28"},
        {"with { u = { a = 5; }; }; u.a.b", 0, "evaluation of an application 27-32; evaluation of an application 27-30; atom 18-19"},
        {"(fun x: x.y.z) { y = 2; }", 0,
         "evaluation of an application 1-26; function body 1-15; evaluation of an application 9-14; evaluation of an application 9-12; atom 22-23"},
    };
    for (const TraceCase& c : cases) {
      TermError e = errorOf(f.eval(c.script));
      EXPECT_EQ(e.depth, c.depth) << c.script;
      EXPECT_EQ(traceText(e.trace), c.trace) << c.script;
    }
    EXPECT_EQ(display(f.eval("with { u = { a = { b = { c = 3; }; }; }; }; u.a.b.c")), "3");
    EXPECT_EQ(display(f.eval("((fun x: x) { a = { b = 4; }; }).a.b")), "4");
  });
}

// The elements of a list literal of every kind, at any length and over many lines, are the
// values their evaluation gives, each at its own place: an integer or a text an atom at its
// span, a variable read through its span, a failing element failing at its own span.
TEST(Scripts, ListLiteralElementsKeepTheirValuesAndPlaces) {
  session([] {
    Fixture f;
    struct Want {
      std::string shown;  // the display text, or "error " and the shown shape
      std::string place;  // the label and span of the first annotation or trace entry
    };
    std::string script = "with { y = 7; }; [";
    std::int64_t line = 1, column = static_cast<std::int64_t>(script.size()) + 1;
    std::vector<Want> want;
    const std::string longText(5000, 'x');
    auto place = [](const std::string& label, std::int64_t l, std::int64_t c0, std::int64_t c1) {
      return label + " " + std::to_string(l) + ":" + std::to_string(c0) + "-" + std::to_string(l) + ":" + std::to_string(c1);
    };
    for (int i = 0; i < 30000; ++i) {
      if (i % 97 == 0) {
        script += "\n  ";
        ++line;
        column = 3;
      }
      std::string text, shown, label = "atom";
      switch (i % 7) {
        case 0: text = std::to_string(i), shown = text; break;
        case 1: text = "\"s" + std::to_string(i) + "\"", shown = "s" + std::to_string(i); break;
        case 2: text = "y", shown = "7", label = "variable"; break;
        case 3: text = "\"" + longText + "\"", shown = longText; break;
        case 4: text = "(!inc \"a\")", shown = "error InvalidAtomShape (Some IntPattern)"; break;
        case 5: text = "9223372036854775807", shown = text; break;
        default: text = "\"q\\\"" + std::to_string(i) + "\"", shown = "q\"" + std::to_string(i); break;
      }
      if (i % 7 == 4)  // the failure is found at the text given to !inc
        want.push_back({shown, place(label, line, column + 6, column + 9)});
      else
        want.push_back({shown, place(label, line, column, column + static_cast<std::int64_t>(text.size()))});
      script += text + " ";
      column += static_cast<std::int64_t>(text.size()) + 1;
    }
    script += "]";
    Term list = forceTerm(f.eval(script));
    const auto* node = list.unMu().attachNode.getIf<TermNode::List>();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->elems.size(), want.size());
    auto placeOf = [](const AnnotationLabel& label, const SourcePos& a, const SourcePos& b) {
      return std::string(label.str()) + " " + std::to_string(a.sourceLine) + ":" + std::to_string(a.sourceColumn) + "-" +
             std::to_string(b.sourceLine) + ":" + std::to_string(b.sourceColumn);
    };
    std::size_t i = 0;
    for (const Term& elem : node->elems) {
      Term forced = forceTerm(elem);
      if (const auto* e = forced.unMu().attachNode.getIf<TermNode::Error>()) {
        EXPECT_EQ("error " + shapeText(e->error), want[i].shown) << i;
        ASSERT_FALSE(e->error.trace.empty()) << i;
        const TraceEntry& first = e->error.trace.head();
        EXPECT_EQ(placeOf(first.label, first.start, first.end), want[i].place) << i;
        EXPECT_EQ(first.start.sourceName, "t") << i;
      } else {
        EXPECT_EQ(display(forced), want[i].shown) << i;
        const Annotation& first = forced.unMu().attachVal.head();
        EXPECT_EQ(placeOf(first.label, first.span.first, first.span.second), want[i].place) << i;
        EXPECT_EQ(first.span.second.sourceName, "t") << i;
      }
      ++i;
    }
    // Read by index, the same elements.
    EXPECT_EQ(display(node->elems.at(29999)), want[29999].shown);
    EXPECT_THROW(node->elems.at(30000), std::out_of_range);
    EXPECT_EQ(display(f.eval("[1 \"a\" [2 \"b\"] [] 3]")), "[1 a [2 b] [] 3]");
    EXPECT_EQ(display(f.eval("with { y = 7; }; [y [] y 1 y \"a\"]")), "[7 [] 7 1 7 a]");
    EXPECT_EQ(display(f.eval("with { y = 7; }; [y y]")), "[7 7]");
  });
}

// A function whose body is a function literal, given both of its arguments at once, gives what
// its stages give one after the other: the inner body's value with both parameters bound (the
// inner one hiding the outer), the arguments unforced, a third argument applied to what the two
// give, and a failure traced through both applications and the inner body.
TEST(Scripts, AFunctionOfTwoArgumentsGivenBothAtOnce) {
  expectAll({
      {"(fun x: fun y: [x y]) 1 2", "[1 2]"},
      {"(fun x: fun x: x) 1 2", "2"},
      {"with { f = fun x: fun y: [y x]; }; f 1 2", "[2 1]"},
      {"with { f = fun x: fun y: x; }; f 1 q", "1"},
      {"with { f = fun x: fun y: y; }; f q 2", "2"},
      {"with { f = fun x: fun y: fun z: [x y z]; }; f 1 2 3", "[1 2 3]"},
      {"with { f = fun x: fun {a}: [x a]; }; f 1 { a = 2; }", "[1 2]"},
      {"with { f = fun x: fun y: !inc x; }; with { g = f 1; }; !inc (g 5)", "3"},
      {"with { f = fun x: fun y: { a = x; b = y; }; }; (f 1 2).b", "2"},
      {"with { f = fun x: fun y: !inc y; }; [(f 1 2) (f 3 4)]", "[3 5]"},
      {"with { f = fun x: fun {a}: a; }; f 1 {}", "error NotAField \"a\" []"},
  });
  session([] {
    Fixture f;
    struct TraceCase {
      std::string script;
      std::string trace;
    };
    const std::vector<TraceCase> cases = {
        {"(fun x: fun y: !inc y) 1 {}",
         "evaluation of an application 1-28; function body 9-22; evaluation of an application 16-22; variable 21-22; dict 26-28"},
        {"with { f = fun x: fun y: q; }; f 1 2", "evaluation of an application 32-37; function body 19-27; variable 26-27"},
        {"with { f = fun x: fun y: x; }; f q 2",
         "evaluation of an application 32-37; function body 19-27; variable 26-27; variable 34-35"},
    };
    for (const TraceCase& c : cases) EXPECT_EQ(traceText(errorOf(f.eval(c.script)).trace), c.trace) << c.script;
  });
}

// A builtin applied to two arguments gives what its value applied to one and then the other
// gives, whatever that value is and whether or not it is there before it is read: a function of
// two integers, a function of one argument, a value that is no function (which fails, reading
// neither argument).
TEST(Scripts, ABuiltinAppliedToTwoArgumentsEveryKindOfValue) {
  session([] {
    Fixture f;
    const std::vector<ScriptCase> cases = {
        {"!add 1 2", "3"},
        {"!add 1 (!add 2 3)", "6"},
        {"!add (!inc 1) 2", "4"},
        {"!addLater 1 2", "3"},
        {"!addLater (!addLater 1 2) 3", "6"},
        {"!add 1 \"x\"", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-11; atom 8-11"},
        {"!addLater q 2", "error UndefinedVariable \"q\" []", "evaluation of an application 1-14; variable 11-12"},
        {"!incShared 1 2", "error InvalidShape (Some FunPattern)", "evaluation of an application 1-15; evaluation of an application 1-13"},
        {"!seven 1 2", "error InvalidShape (Some FunPattern)", "evaluation of an application 1-11; evaluation of an application 1-9"},
        {"!seven q r", "error InvalidShape (Some FunPattern)", "evaluation of an application 1-11; evaluation of an application 1-9"},
        {"!sevenLater q 2", "error InvalidShape (Some FunPattern)", "evaluation of an application 1-16; evaluation of an application 1-14"},
    };
    f.expectDisplays(cases);
  });
}

// An operand of a sum that is itself a builtin applied to two arguments, however deep, gives
// what that application gives, whatever the builtin's value is (a function of two integers there
// before it is read or not, a function of one argument, no function) and whether a binding of
// the script is named like the builtin; an operand that is no integer fails with the
// applications it is in in the trace, the sum's first.
TEST(Scripts, ABuiltinsApplicationAsAnIntegerOperand) {
  session([] {
    Fixture f;
    const std::vector<ScriptCase> cases = {
        {"!add 1 (!add (!add 2 3) 4)", "10"},
        {"!add (!addLater 1 2) (!add 3 (!addLater 4 5))", "15"},
        {"with { k = 4; }; !add 1 (!addLater k (!add k 1))", "10"},
        {"with { add = fun x: fun y: 0; addLater = 0; }; !add (!add 1 add) (!addLater 2 3)",
         "error InvalidShape (Some (AtomPattern IntPattern))",
         "evaluation of an application 48-81; evaluation of an application 53-65; variable 61-64; function 14-29"},
        {"with { add = fun x: fun y: 0; addLater = 1; }; !add (!add 1 addLater) (!addLater 2 3)", "7"},
        {"!add 1 (!add 2 \"x\")", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-20; evaluation of an application 8-20; atom 16-19"},
        {"!add 1 (!addLater \"x\" 2)", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-25; evaluation of an application 8-25; atom 19-22"},
        {"!add 1 (!incShared 2 3)", "error InvalidShape (Some FunPattern)",
         "evaluation of an application 1-24; evaluation of an application 8-24; evaluation of an application 9-21"},
        {"!add 1 (!seven 2 3)", "error InvalidShape (Some FunPattern)",
         "evaluation of an application 1-20; evaluation of an application 8-20; evaluation of an application 9-17"},
        {"!add 1 (!sevenLater 2 3)", "error InvalidShape (Some FunPattern)",
         "evaluation of an application 1-25; evaluation of an application 8-25; evaluation of an application 9-22"},
        {"!add 1 (!add q 2)", "error UndefinedVariable \"q\" []",
         "evaluation of an application 1-18; evaluation of an application 8-18; variable 14-15"},
        {"!add (!add 1 2) (!add 3 (!add 4 5))", "15"},
        {"!add (!inc 1) (!incShared 2)", "5"},
        {"(fun n: !add 1 (!add n n)) 3", "7"},
        {"def f = fun n: !add 1 (!add n (!add n 2)); [(f 1) (f 5)]", "[5 13]"},
        {"with { k = \"s\"; }; !add 1 (!add k 1)", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 20-37; evaluation of an application 27-37; variable 33-34; atom 12-15"},
        {"(fun n: !add 1 (!add n q)) 3", "error UndefinedVariable \"q\" [\"n\"]",
         "evaluation of an application 1-29; function body 1-27; evaluation of an application 9-26; "
         "evaluation of an application 16-26; variable 24-25"},
        {"!add ((fun x: !add x 1) 3) (!add ((fun x: x) 4) 1)", "9"},
        {"!add 1 ((fun x: x) \"x\")", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-24; evaluation of an application 8-24; function body 9-19; variable 17-18; atom 20-23"},
        {"with { k = 4; }; !add (!add k 1) (!add 2 k)", "11"},
        {"!add 1 (!add \"x\" 2)", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-20; evaluation of an application 8-20; atom 14-17"},
        {"!add 1 (!add (!add 2 \"x\") 4)", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-29; evaluation of an application 8-29; "
         "evaluation of an application 14-26; atom 22-25"},
        {"!add 1 (!add 2 [])", "error InvalidShape (Some (AtomPattern IntPattern))",
         "evaluation of an application 1-19; evaluation of an application 8-19; list 16-18"},
    };
    f.expectDisplays(cases);
  });
}

// A chain of field reads gives each step's field of the value the step before gives, however
// long the chain and whatever its base: a variable of any scope, a value still deferred, an
// application (computed once), an unbound name; a step that finds no field fails with the
// steps up to it in the trace, and the steps after it pass the failure on.
TEST(Scripts, AChainOfFieldReadsReadsEachStepOfTheValueBefore) {
  std::string deep = "7", path = "u";
  for (int i = 0; i < 40; ++i) {
    deep = "{ n" + std::to_string(i % 3) + " = " + deep + "; s = 0; }";
    path += ".n" + std::to_string((39 - i) % 3);
  }
  expectAll({
      {"with { u = " + deep + "; }; " + path, "7"},
      {"with { u = " + deep + "; }; " + path + ".q", "error CustomError \"Cannot get field 'q'\""},
      {"with { u = " + deep + "; }; " + path.substr(0, 40) + ".q" + path.substr(40), "error CustomError \"Cannot get field 'n0'\""},
      {"rec { u = { a = { b = 5; }; }; v = u.a.b; }.v", "5"},
      {"rec { u = { a = 1; }; v = u.a.b; }.v", "error CustomError \"Cannot get field 'b'\""},
      {"with { u = (fun x: x) { a = { b = 6; }; }; }; u.a.b", "6"},
      {"with { u = { a = (fun x: x) { b = { c = 8; }; }; }; }; u.a.b.c", "8"},
      {"((fun x: x) { a = { b = 4; }; }).a.b", "4"},
      {"q.a.b", "error CustomError \"Cannot get field 'b'\""},
      {"with { u = { a = <T> 1; }; }; u.a.b", "error CustomError \"Cannot get field 'b'\""},
  });
  session([] {
    Fixture f;
    EXPECT_EQ(display(f.eval("(!count { a = { b = { c = 2; }; }; }).a.b.c")), "2");
    EXPECT_EQ(*f.counted, 1);
    struct TraceCase {
      std::string script;
      std::string trace;
    };
    const std::vector<TraceCase> cases = {
        {"with { u = { a = { b = 3; }; }; }; u.a.x.c.d",
         "evaluation of an application 36-45; evaluation of an application 36-43; evaluation of an application 36-41; "
         "evaluation of an application 36-39; dict 18-28"},
        {"rec { u = { a = 1; }; v = u.a.b; }.v",
         "evaluation of an application 1-37; evaluation of an application 27-32; evaluation of an application 27-30; atom 17-18"},
        {"q.a.b", "evaluation of an application 1-6; evaluation of an application 1-4; variable 1-2"},
    };
    for (const TraceCase& c : cases) EXPECT_EQ(traceText(errorOf(f.eval(c.script)).trace), c.trace) << c.script;
  });
}

// A reference keeps where it found its binding the last time; read again in scopes of other
// shapes (another dictionary under `with`, another recursive literal, a parameter in front), it
// still finds the innermost binding of its name, or fails with the names of every scope.
TEST(Scripts, AReferenceReadAgainInOtherScopesFindsTheirBinding) {
  auto xName = [](int i) {
    std::string name(1, 'x');
    name += std::to_string(i);
    return name;
  };
  std::string chain = "def base = 5;\ndef* x0 = base;\n";
  for (int i = 1; i < 1000; ++i) chain.append("and ").append(xName(i)).append(" = !inc ").append(xName(i - 1)).append(";\n");
  // The names in scope there: the recursive scope's in key order, then the outer definition's.
  std::vector<std::string> names{"base"};
  for (int i = 0; i < 1000; ++i) names.push_back(xName(i));
  std::sort(names.begin() + 1, names.end());
  std::rotate(names.begin(), names.begin() + 1, names.end());
  std::string listed;
  for (const std::string& n : names) listed.append(listed.empty() ? "" : ",").append(1, '"').append(n).append(1, '"');
  std::string nine = "rec { a0 = v; a1 = a0; a2 = a1; a3 = a2; a4 = a3; a5 = a4; a6 = a5; a7 = a6; a8 = a7; a9 = a8; }";
  expectAll({
      {"def f = fun d: with d; x; [(f { x = 1; }) (f { a = 0; x = 2; }) (f { x = 3; z = 4; }) (f { a = 0; b = 0; c = 0; x = 5; })]",
       "[1 2 3 5]"},
      {"def f = fun d: with d; x; [(f { a = 0; x = 2; }) (f { x = 3; })]", "[2 3]"},
      {"def f = fun d: with d; x; with (f { a = 0; x = { y = 1; }; }); f { a = 0; b = 0; }",
       "error UndefinedVariable \"x\" [\"a\",\"b\",\"d\"]"},
      {"def x = 7; def f = fun d: with d; rec { y = x; }.y; [(f { a = 0; x = 2; }) (f { x = 3; }) (f { a = 0; b = 1; }) (f {})]",
       "[2 3 7 7]"},
      {"def g = fun v: " + nine + ".a9; [(g 1) (g 2) (g 3)]", "[1 2 3]"},
      {"rec { a0 = 0; a1 = !inc a0; a2 = !inc a1; a3 = !inc a2; a4 = !inc a3; a5 = !inc a4; a6 = !inc a5; a7 = !inc a6; "
       "a8 = !inc a7; a9 = !inc a8; f = fun a3: [a3 a9 a0]; r = [(f 100) (f a9) a3]; }.r",
       "[[100 9 0] [9 9 0] 3]"},
      {"def* a0 = 0; and a1 = a0; and a2 = a1; and a3 = a2; and a4 = a3; and a5 = a4; and a6 = a5; and a7 = a6; "
       "and a8 = a7; and a9 = q; a9",
       "error UndefinedVariable \"q\" [\"a0\",\"a1\",\"a2\",\"a3\",\"a4\",\"a5\",\"a6\",\"a7\",\"a8\",\"a9\"]"},
      {"rec { a = 0; x = 1; f = fun v: rec { b = x; c = v; }.b; r = [(f 5) (f 6)]; }.r", "[1 1]"},
      {"rec { x = 1; f = fun v: rec { a = x; x = v; }.a; r = [(f 2) (f 3) x]; }.r", "[2 3 1]"},
      {"def* a = 0; and x = 1; and f = fun v: rec { b = x; c = v; x0 = b; }.x0; [(f 5) (f 6) x]", "[1 1 1]"},
      {chain + "x999", "1004"},
      {chain + "[x0 x500 x998 base]", "[5 505 1003 5]"},
      {chain + "(fun x500: [x500 x501]) 0", "[0 506]"},
      {chain + "x1000", "error UndefinedVariable \"x1000\" [" + listed + "]"},
  });
}

TEST(Scripts, CyclesEndPromptly) {
  session([] {
    Fixture f;
    EXPECT_THROW(f.eval("rec { a.b = 1; a = c; c = {}; }"), CyclicEvaluation);
    EXPECT_THROW(display(f.eval("rec { f = with f; 1; }.f")), CyclicEvaluation);
    EXPECT_THROW(display(f.eval("with rec { x = x; }; x")), CyclicEvaluation);
    EXPECT_EQ(display(f.eval("with { c = {}; }; { a.b = 1; a = c; }")), "{a = {b = 1;};}");
  });
}

TEST(Scripts, DeepRecursionEndsInTheGuardsFailure) {
  auto builtins = Fixture().builtins;
  auto tree = grammar::parseScript(grammar::scriptParser(builtins), "t", decodeUtf8("with rec { f = fun x: !inc (f x); }; f 1"));
  ASSERT_TRUE(tree.ok());
  EXPECT_THROW(runWithSmallStack([&] { display(evalSyntax(*tree.value, testEnv())); }), EvaluationTooDeep);
}

}  // namespace
}  // namespace zarn::script
