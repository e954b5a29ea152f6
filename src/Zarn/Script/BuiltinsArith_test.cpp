// Integer arithmetic without undefined behaviour: wrapping sums, differences and products, and
// floored division and remainder, the smallest integer by -1 included.
#include "src/Zarn/Script/BuiltinsArith.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Op {
  std::int64_t a, b, want;
};

TEST(Arithmetic, SumsDifferencesAndProductsWrapAround) {
  for (const Op& c : std::vector<Op>{{1, 2, 3}, {kMax, 1, kMin}, {kMin, -1, kMax}, {-5, 5, 0}})
    EXPECT_EQ(wrappingAdd(c.a, c.b), c.want) << c.a << " + " << c.b;
  for (const Op& c : std::vector<Op>{{5, 7, -2}, {kMin, 1, kMax}, {kMax, -1, kMin}, {0, kMin, kMin}})
    EXPECT_EQ(wrappingSub(c.a, c.b), c.want) << c.a << " - " << c.b;
  for (const Op& c : std::vector<Op>{{6, 7, 42},
                                     {4611686018427387904, 2, kMin},
                                     {kMax, 2, -2},
                                     {kMin, -1, kMin},
                                     {kMin, kMin, 0},
                                     {-3, 4, -12}})
    EXPECT_EQ(wrappingMul(c.a, c.b), c.want) << c.a << " * " << c.b;
}

TEST(Arithmetic, DivisionRoundsTowardNegativeInfinity) {
  const std::vector<Op> quotients = {{7, 2, 3},  {-7, 2, -4},  {7, -2, -4},     {-7, -2, 3},  {0, 5, 0},
                                     {6, 3, 2},  {-6, 3, -2},  {kMin, -1, kMin}, {kMin, 1, kMin},
                                     {kMax, -1, -kMax}, {kMin, 2, kMin / 2}, {-1, kMax, -1}};
  for (const Op& c : quotients) EXPECT_EQ(floorDiv(c.a, c.b), c.want) << c.a << " div " << c.b;
  const std::vector<Op> remainders = {{7, 2, 1},   {-7, 2, 1},  {7, -2, -1},   {-7, -2, -1}, {kMin, -1, 0},
                                      {kMax, -1, 0}, {6, 3, 0}, {-1, kMax, kMax - 1}, {kMin, kMax, kMax - 1}};
  for (const Op& c : remainders) EXPECT_EQ(floorMod(c.a, c.b), c.want) << c.a << " mod " << c.b;
  // The remainder goes with the quotient: a = b * (a div b) + (a mod b), in wrapping arithmetic.
  for (std::int64_t a : std::vector<std::int64_t>{kMin, kMin + 1, -9, -1, 0, 1, 9, kMax})
    for (std::int64_t b : std::vector<std::int64_t>{kMin, -7, -1, 1, 3, kMax})
      EXPECT_EQ(wrappingAdd(wrappingMul(b, floorDiv(a, b)), floorMod(a, b)), a) << a << " " << b;
}

using namespace testing;

TEST(ArithmeticScripts, IntegersWrapAndDivisionFloors) {
  expectScriptDisplays({
      {"!sub 5 7", "-2"},
      {"!add 2 3", "5"},
      // A partial application keeps its first operand for every later call.
      {"def inc = !add 10;\n!map inc [1 2 3]", "[11 12 13]"},
      {"def plus = !add;\ndef p = plus 1;\n[(p 1) (p 2) (plus 3 4)]", "[2 3 7]"},
      {"def from10 = !sub 10;\n!map from10 [1 2 3]", "[9 8 7]"},
      {"def halve = fun x: !div x 2;\ndef over = !div 12;\n[(halve 9) (over 4) (over 5) (!mod 12 5)]", "[4 3 2 2]"},
      {"!add 9223372036854775807 1", "-9223372036854775808"},
      {"!mul 4611686018427387904 2", "-9223372036854775808"},
      {"!mul 9223372036854775807 2", "-2"},
      {"!sub (!sub 0 9223372036854775807) 2", "9223372036854775807"},
      {"!div 7 2", "3"},
      {"!div (!sub 0 7) 2", "-4"},
      {"!div 7 (!sub 0 2)", "-4"},
      {"!div (!sub 0 7) (!sub 0 2)", "3"},
      {"!div 0 5", "0"},
      {"!div (!sub (!sub 0 9223372036854775807) 1) (!sub 0 1)", "-9223372036854775808"},
      {"!mod 7 2", "1"},
      {"!mod (!sub 0 7) 2", "1"},
      {"!mod 7 (!sub 0 2)", "-1"},
      {"!mod (!sub 0 7) (!sub 0 2)", "-1"},
      {"!mod (!sub (!sub 0 9223372036854775807) 1) (!sub 0 1)", "0"},
      {"!mod 0 3", "0"},
  });
}

TEST(ArithmeticScripts, AZeroDivisorIsADeepErrorThatOutweighsAShallowMismatch) {
  expectScriptDisplays({
      {"!div 1 0", "error CustomError \"Zero-valued dividend\""},
      {"!mod 1 0", "error CustomError \"Zero-valued modulus\""},
      {"!div 1 \"x\"", "error InvalidAtomShape (Some IntPattern)"},
      {"!mod \"x\" 0", "error InvalidAtomShape (Some IntPattern)"},
      {"!add (!div 1 0) 1", "error CustomError \"Zero-valued dividend\""},
  });
  session([] {
    for (const char* script : {"!div 1 0", "!mod 5 0", "!add (!mod 1 0) 1", "!sub 1 (!div 1 0)"})
      EXPECT_EQ(errorOf(evalScript(script)).depth, 10) << script;
    EXPECT_EQ(errorOf(evalScript("!div 1 \"x\"")).depth, 0);
    // The divisor's own annotations lead the trace; the pattern's error has none of its own.
    EXPECT_EQ(traceText(errorOf(evalScript("!div 1 0")).trace),
              "evaluation of an application 1-9; atom 8-9");
  });
}

TEST(ArithmeticScripts, AddJoinsListsAndDictionariesAndUnderPrefersTheSecond) {
  expectScriptDisplays({
      {"!add [1] [2 3]", "[1 2 3]"},
      {"!add [] []", "[]"},
      {"!add {} {}", "{}"},
      {"!add { a = 1; b = 2; } { b = 3; c = 4; }", "{a = 1; b = 2; c = 4;}"},
      {"!under { a = 1; b = 2; } { b = 3; c = 4; }", "{a = 1; b = 3; c = 4;}"},
      {"!under {} { z = 1; }", "{z = 1;}"},
      // Either side can run out first; a name that is a prefix of another is its own key.
      {"!under { y = 1; z = 2; } { a = 3; y = 4; }", "{a = 3; y = 4; z = 2;}"},
      {"!under { ab = 1; a = 2; } { a = 3; abc = 4; }", "{a = 3; ab = 1; abc = 4;}"},
      // The dropped side is never forced.
      {"!add { a = 1; } { a = !throw \"dropped\"; }", "{a = 1;}"},
      {"!under { a = !throw \"dropped\"; } { a = 2; }", "{a = 2;}"},
      // Elements are passed on unforced: an error element stays an element.
      {"!map (fun x: 0) (!add [(!throw \"inside\")] [1])", "[0 0]"},
  });
}

// A dictionary literal of the keys k0 .. k<n-1>, each bound to its number but `k5` to `five`, as
// `def big = ...;`; the entries it has (k5's as 5); the display text of a dictionary's entries.
std::string bigDefinition(int n, const std::string& five = "5") {
  std::string text = "def big = {";
  for (int i = 0; i < n; ++i) {
    text += " k";
    text += std::to_string(i);
    text += " = ";
    text += i == 5 ? five : std::to_string(i);
    text += ";";
  }
  return text + " };\n";
}
std::map<std::string, std::string> bigEntries(int n) {
  std::map<std::string, std::string> m;
  for (int i = 0; i < n; ++i) m[std::string("k").append(std::to_string(i))] = std::to_string(i);
  return m;
}
std::string dictText(const std::map<std::string, std::string>& m) {
  std::string text = "{";
  for (const auto& [k, v] : m) text += k + " = " + v + "; ";
  if (!m.empty()) text.pop_back();
  return text + "}";
}

// A few entries joined to a large dictionary (which they are put over, sharing it) give what a
// union of the two gives: each key once, in order, the preferred side's entry for a key of both,
// read whole or a field at a time, and the dropped side not forced; so do unions of such a union
// again, those that add a new key at each step (their entries over the large one outgrow the
// share it is worth sharing for, and are merged into it again) among them.
TEST(ArithmeticScripts, FewEntriesJoinedToALargeDictionaryGiveTheUnion) {
  const std::string big = bigDefinition(40);
  auto with = [](std::map<std::string, std::string> m, const std::map<std::string, std::string>& over) {
    for (const auto& [k, v] : over) m[k] = v;
    return m;
  };
  const auto all = bigEntries(40);
  // n unions, the i-th adding the key n<i> and replacing k0, and what they give.
  auto chain = [&](int n) {
    std::string text = "big";
    for (int i = 1; i <= n; ++i) {
      const std::string number = std::to_string(i);
      std::string next = "(!under ";
      next += text;
      next += " { n";
      next += number;
      next += " = ";
      next += number;
      next += "; k0 = ";
      next += number;
      next += "; })";
      text = std::move(next);
    }
    return text;
  };
  auto grown = [&](int n) {
    std::map<std::string, std::string> m = all;
    for (int i = 1; i <= n; ++i) m[std::string("n").append(std::to_string(i))] = std::to_string(i);
    m["k0"] = std::to_string(n);
    return m;
  };
  expectScriptDisplays({
      {big + "!under big { k3 = 100; new = 1; a = 2; }", dictText(with(all, {{"k3", "100"}, {"new", "1"}, {"a", "2"}}))},
      {big + "!add { k39 = 7; } big", dictText(with(all, {{"k39", "7"}}))},
      {big + "!add big { k39 = 7; zz = 1; }", dictText(with(all, {{"zz", "1"}}))},
      {big + "!under (!under big { a = 1; k1 = 5; }) { a = 2; b = 3; }",
       dictText(with(all, {{"a", "2"}, {"b", "3"}, {"k1", "5"}}))},
      {big + "(!under (!under big { a = 1; k1 = 5; }) { a = 2; b = 3; }).k1", "5"},
      {big + "(!under (!under big { a = 1; k1 = 5; }) { a = 2; b = 3; }).a", "2"},
      {big + "(!under (!under big { a = 1; }) { b = 3; }).k17", "17"},
      {big + "(!under big { a = 1; }).nope", "error CustomError \"Cannot get field 'nope'\""},
      {big + "(!under big { a = 1; })[\"k2\"]", "2"},
      // The dropped side is not forced, below or over.
      {bigDefinition(40, "!throw \"dropped\"") + "!under big { k5 = 5; }", dictText(all)},
      {big + "!under (!under big { k5 = !throw \"dropped\"; }) { k5 = 5; }", dictText(all)},
      {big + chain(3), dictText(grown(3))},
      {big + chain(30), dictText(grown(30))},
      {big + "def g = " + chain(30) + ";\n[(g.n30) (g.n1) (g.k0) (g.k39) (g.k5)]", "[30 1 30 39 5]"},
  });
}

// add written with both arguments reads an operand bound to an integer that is there already in
// place; every other operand, and every other builtin, goes the general way, with the same results.
TEST(ArithmeticScripts, OperandsBoundAlreadyGiveWhatTheirReferencesWould) {
  expectScriptDisplays({
      {"def x = 5;\n!add x 1", "6"},
      {"def x = 5;\ndef y = 6;\n!add x y", "11"},
      {"def x = 9223372036854775807;\n!add x 1", "-9223372036854775808"},
      {"def x = 5;\n!sub x 1", "4"},
      {"def x = !add 2 3;\n!add x 1", "6"},
      {"def* x = 5;\n!add x 1", "6"},
      {"def x = \"t\";\n!add x 1", "error InvalidAtomShape (Some IntPattern)"},
      {"def x = 5;\n!add x \"t\"", "error InvalidAtomShape (Some IntPattern)"},
      {"def x = 5;\n!add x [1]", "error InvalidShape (Some (AtomPattern IntPattern))"},
      {"def x = [1];\n!add x [2]", "[1 2]"},
  });
}

// An operand bound to a value still to be computed (in a recursive group, a recursive literal
// or an outer scope) is computed before the sum, in the order add forces its operands: the
// first, then the second where the first is an integer. The value, the failure and its trace are
// those of the operand's reference, however the bindings chain.
TEST(ArithmeticScripts, OperandsStillToBeComputedGiveWhatTheirReferencesWould) {
  expectScriptDisplays({
      {"def* a = 1; and b = !add a 1; and c = !add b a; c", "3"},
      {"def* a = 1; and b = !add 2 a; b", "3"},
      {"def* a = !add 1 1; and b = !add 3 4; and c = !add a b; c", "9"},
      {"def* a = 1; and b = a; and c = !add 1 b; c", "2"},
      {"def* a = !sub 10 3; and b = !mul a 2; and c = !div b 3; and d = !mod c 4; [a b c d]", "[7 14 4 0]"},
      {"def x = 5; def* a = !add x 1; and b = !add a x; b", "11"},
      {"rec { a = !add b 1; b = 2; }.a", "3"},
      {"with rec { a = 1; b = !add a 1; }; !add b b", "4"},
      {"def* a = 9223372036854775807; and b = !add a 1; b", "-9223372036854775808"},
      {"def* a = [1]; and b = !add a [2]; b", "[1 2]"},
      {"def* a = { x = 1; }; and b = !add a { y = 2; }; b", "{x = 1; y = 2;}"},
      {"def* a = \"t\"; and b = !add a 1; b", "error InvalidAtomShape (Some IntPattern)"},
      {"def* a = 1; and b = !sub \"x\" a; b", "error InvalidAtomShape (Some IntPattern)"},
      {"def* a = <T>; and b = !add a 1; b", "error InvalidShape (Some (AtomPattern IntPattern))"},
      {"def* a = !throw \"no\"; and b = !add a 1; b", "error CustomError \"no\""},
      {"def* a = 1; and b = !add a (!throw \"no\"); b", "error CustomError \"no\""},
  });
  session([] {
    struct TraceCase {
      std::string script, trace;
    };
    const TraceCase cases[] = {
        {"def* a = \"t\"; and b = !add a 1; b",
         "variable 33-34; evaluation of an application 23-31; variable 28-29; atom 10-13"},
        {"def* a = 1; and b = !add a c; and c = \"t\"; b",
         "variable 44-45; evaluation of an application 21-29; variable 28-29; atom 39-42"},
    };
    for (const TraceCase& c : cases) EXPECT_EQ(traceText(errorOf(evalScript(c.script)).trace), c.trace) << c.script;
    // A value that needs itself fails as cyclic, whichever operand it is.
    for (const char* script : {"def* a = !add a 1; a", "def* a = !add 1 a; a", "def* a = !add b 1; and b = !add a 1; a"})
      EXPECT_THROW(display(evalScript(script)), CyclicEvaluation) << script;
  });
}

// An application of an integer builtin whose operands are integers there already (literals,
// bound values, such applications) is a deferred value like any other: unforced, it is labelled
// and traced as an application; forced, it gives the value and the trace that computing it gives.
// Integers that give no result (a zero divisor, a text) fail as forcing them fails, and operands
// of a recursive literal's own scope, which is not there while its entries are made, are read
// when the value is forced.
TEST(ArithmeticScripts, ApplicationsOfIntegersThereAlreadyAreDeferredValuesLikeAnyOther) {
  session([] {
    struct TraceCase {
      std::string script;  // a list, whose first element is looked at
      std::string unforced, want, trace;
    };
    const TraceCase cases[] = {
        {"[(!sub 5 1)]", "evaluation of an application 2-12", "4", "evaluation of an application 2-12"},
        {"def x = 5;\n[(!sub x 1)]", "evaluation of an application 2-12", "4", "evaluation of an application 2-12"},
        {"def x = 5;\ndef y = !add x 2;\n[(!mul y (!add x 1))]", "evaluation of an application 2-21", "42",
         "evaluation of an application 2-21"},
        {"def f = fun n: [(!add n 1)];\nf 4", "evaluation of an application 17-27", "5",
         "evaluation of an application 17-27"},
        {"def x = 9223372036854775807;\n[(!add x 1)]", "evaluation of an application 2-12", "-9223372036854775808",
         "evaluation of an application 2-12"},
        {"def x = 0;\n[(!div 1 x)]", "evaluation of an application 2-12", "error CustomError \"Zero-valued dividend\"",
         "evaluation of an application 2-12; variable 10-11; atom 9-10"},
        {"def x = \"t\";\n[(!add x 1)]", "evaluation of an application 2-12", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 2-12; variable 8-9; atom 9-12"},
        {"rec { a = 1; l = [(!add a 1)]; }.l", "evaluation of an application 19-29", "2",
         "evaluation of an application 19-29"},
    };
    for (const TraceCase& c : cases) {
      const Term list = forceTerm(evalScript(c.script));
      const auto* elems = list.unMu().attachNode.getIf<TermNode::List>();
      ASSERT_NE(elems, nullptr) << c.script;
      const Term e = elems->elems[0];
      const auto* thunk = e.unMu().attachNode.getIf<TermNode::TThunk>();
      EXPECT_EQ(thunk ? thunk->thunk.label.str() : "not deferred", "<thunk ap>") << c.script;
      EXPECT_EQ(traceText(e.unMu().attachVal), c.unforced) << c.script;
      const Term forced = forceTerm(e);
      EXPECT_EQ(display(forced), c.want) << c.script;
      const bool failed = forced.unMu().attachNode.getIf<TermNode::Error>() != nullptr;
      EXPECT_EQ(failed ? traceText(errorOf(forced).trace) : traceText(forced.unMu().attachVal), c.trace) << c.script;
    }
    // A container's shown form shows such a value as the deferred value it is.
    const std::string shown = display(evalScript("!format \"<{{l}}>\" { l = [(!add 1 2) (!throw \"in\")]; }"));
    EXPECT_EQ(shown,
              "<List [Zarn {unZarn = Attach {attachVal = [(\"evaluation of an application\",(\"t\" (line 1, column 26),"
              "\"t\" (line 1, column 36)))], attachNode = TThunk <thunk ap>}},Zarn {unZarn = Attach {attachVal = "
              "[(\"evaluation of an application\",(\"t\" (line 1, column 37),\"t\" (line 1, column 50)))], attachNode = "
              "TThunk <thunk ap>}}]>");
  });
}

// Such values made again and again: at one place with many integers, among them integers far
// apart, and with one integer at more places than a program mostly has. Each is labelled and
// traced as its own application, and gives its own integer.
TEST(ArithmeticScripts, ApplicationsOfIntegersThereAlreadyAreEachTheirOwnWhereverMade) {
  // The element at `column` of the list `list` (a script's value): labelled as an application,
  // traced at that column of the first line, unforced and forced, and giving `want`.
  auto expectElement = [](const Term& list, std::size_t i, std::size_t column, std::size_t width,
                          const std::string& want) {
    const auto* elems = forceTerm(list).unMu().attachNode.getIf<TermNode::List>();
    ASSERT_NE(elems, nullptr);
    ASSERT_LT(i, elems->elems.size());
    const Term e = elems->elems[i];
    const std::string trace =
        "evaluation of an application " + std::to_string(column) + "-" + std::to_string(column + width);
    const auto* thunk = e.unMu().attachNode.getIf<TermNode::TThunk>();
    EXPECT_EQ(thunk ? thunk->thunk.label.str() : "not deferred", "<thunk ap>");
    EXPECT_EQ(traceText(e.unMu().attachVal), trace);
    const Term forced = forceTerm(e);
    EXPECT_EQ(display(forced), want);
    EXPECT_EQ(traceText(forced.unMu().attachVal), trace);
  };
  session([&] {
    std::vector<std::int64_t> arguments;
    for (std::int64_t n = 0; n < 8; ++n)
      for (std::int64_t far : {0, 1024, 2048, 3072, 1 << 20}) arguments.push_back(n + far);
    std::string script = "def f = fun n: [(!add n 1)];\n[";
    for (std::int64_t n : arguments) script += "(f " + std::to_string(n) + ") ";
    script += "]";
    const Term calls = forceTerm(evalScript(script));
    const auto* elems = calls.unMu().attachNode.getIf<TermNode::List>();
    ASSERT_NE(elems, nullptr);
    ASSERT_EQ(elems->elems.size(), arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      SCOPED_TRACE(arguments[i]);
      expectElement(elems->elems[i], 0, 17, 10, std::to_string(arguments[i] + 1));
    }
  });
  session([&] {
    constexpr std::size_t kPlaces = 1500;
    const std::string element = "(!add 1 2)";
    std::string script = "[";
    for (std::size_t i = 0; i < kPlaces; ++i) script += element + " ";
    script += "]";
    const Term list = evalScript(script);
    for (std::size_t i = 0; i < kPlaces; ++i) {
      SCOPED_TRACE(i);
      expectElement(list, i, 2 + i * (element.size() + 1), element.size(), "3");
    }
  });
}

// An operand, or a format's value, that is the call of a script function gives what the call's
// value gives: the value of the body in the call's scope, an error traced through the call, the
// body and what it applies, whatever kind of value the body gives and whatever the function
// does with it.
TEST(ArithmeticScripts, ACalledFunctionsResultAsAnOperandGivesWhatTheCallsValueGives) {
  session([] {
    struct TraceCase {
      std::string script, want, trace;
    };
    const TraceCase cases[] = {
        {"def f = fun n: !sub n 1;\n!add (f 5) (f 7)", "10", ""},
        {"def* f = fun n: !add n (g n); and g = fun m: !mul m 2;\n!sub (f 3) 1", "8", ""},
        {"def f = fun n: [n];\n!add (f 1) (f 2)", "[1 2]", ""},
        {"def f = fun n: { a = n; };\n!add (f 1) { b = 2; }", "{a = 1; b = 2;}", ""},
        {"def f = fun n: !sub n \"x\";\n!add (f 1) 2", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-13; evaluation of an application 6-11; function body 9-26; "
         "evaluation of an application 16-26; atom 23-26"},
        {"def f = fun n: !sub n \"x\";\n!add 2 (f 1)", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-13; evaluation of an application 8-13; function body 9-26; "
         "evaluation of an application 16-26; atom 23-26"},
        {"def z = fun n: !sub n n;\n!div 1 (z 5)", "error CustomError \"Zero-valued dividend\"",
         "evaluation of an application 1-13; evaluation of an application 8-13; function body 9-24; "
         "evaluation of an application 16-24"},
        {"def f = fun n: \"t\";\n!add (f 1) 2", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-13; evaluation of an application 6-11; function body 9-19; atom 16-19"},
        {"def f = fun n: !throw \"no\";\n!mul (f 1) 2", "error CustomError \"no\"",
         "evaluation of an application 1-13; evaluation of an application 1-11; evaluation of an application 6-11; "
         "function body 9-27; evaluation of an application 16-27"},
        {"def f = fun n: n;\n!add (f 4) 2", "6", ""},
        {"def f = fun { n }: !add n 1;\n!add (f { n = 4; }) 2", "7", ""},
        {"def f = fun n: !add n 1;\n!format \"{{a}}-{{b}}\" { a = f 1; b = f 2; }", "2-3", ""},
        {"def f = fun n: !format \"<{{n}}>\" { n = n; };\n!format \"{{a}}\" { a = f 1; }", "<1>", ""},
        {"def f = fun n: [n];\n!format \"{{a}}\" { a = f 1; }", "[1]", ""},
        {"def f = fun n: !throw \"no\";\n!format \"{{a}}\" { a = f 1; }", "error CustomError \"no\"",
         "evaluation of an application 1-29; evaluation of an application 23-26; function body 9-27; "
         "evaluation of an application 16-27"},
        {"def f = fun n: !sub \"x\" n;\n!format \"{{a}}\" { a = f 1; }", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-29; evaluation of an application 23-26; function body 9-26; "
         "evaluation of an application 16-26; evaluation of an application 16-24; atom 21-24"},
    };
    for (const TraceCase& c : cases) {
      const Term v = forceTerm(evalScript(c.script));
      const bool failed = v.unMu().attachNode.getIf<TermNode::Error>() != nullptr;
      EXPECT_EQ(display(v), c.want) << c.script;
      EXPECT_EQ(failed ? traceText(errorOf(v).trace) : "", c.trace) << c.script;
    }
  });
}

// An operand, or a format's value, that is a lookup of a key made by a format in a dictionary
// literal, directly or as a function's body, gives what the literal's entry gives: an
// application's value, its failure traced through the lookup's and the entry's applications and
// every call on the way, however many calls and lookups nest.
TEST(ArithmeticScripts, ALookedUpEntryAsAnOperandGivesWhatTheEntryGives) {
  session([] {
    struct TraceCase {
      std::string script, want, trace;
    };
    const std::string pick = "def f = fun k: { r0 = !sub k 1; r1 = !throw \"no\"; r2 = [k]; r3 = !sub \"x\" k; }"
                             "[!format \"r{{k}}\" { k = k; }];\n";
    const std::string nest = "def* a = fun k: { r0 = b k; }[!format \"r0\" {}];\nand b = fun k: { r0 = c k; }"
                             "[!format \"r0\" {}];\nand c = fun k: { r0 = d k; }[!format \"r0\" {}];\n"
                             "and d = fun k: { r0 = !sub \"x\" k; r1 = !sub k 1; }[!format \"r{{k}}\" { k = k; }];\n";
    // Each entry is read in the scope of the call it comes from, whose parameter hides the caller's.
    const std::string shadow = "def g = fun k: { r0 = { s0 = !add k 10; s1 = k; }[!format \"s{{k}}\" { k = !sub k 2; }]; }"
                               "[!format \"r0\" {}];\ndef f = fun k: { r0 = g (!add k 1); r1 = !sub \"x\" k; }"
                               "[!format \"r{{k}}\" { k = !sub k 1; }];\n";
    const TraceCase cases[] = {
        {pick + "!add (f 0) 1", "0", ""},
        {pick + "!add 1 (f 1)", "error CustomError \"no\"",
         "evaluation of an application 1-13; evaluation of an application 8-13; function body 9-108; "
         "evaluation of an application 16-108; evaluation of an application 38-49"},
        {pick + "!add (f 2) [3]", "[2 3]", ""},
        {pick + "!add (f 3) 1", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-13; evaluation of an application 6-11; function body 9-108; "
         "evaluation of an application 16-108; evaluation of an application 66-76; "
         "evaluation of an application 66-74; atom 71-74"},
        {pick + "!format \"{{a}}/{{b}}\" { a = f 0; b = f 2; }", "-1/[2]", ""},
        {pick + "!format \"{{a}}\" { a = f 3; }", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-29; evaluation of an application 23-26; function body 9-108; "
         "evaluation of an application 16-108; evaluation of an application 66-76; "
         "evaluation of an application 66-74; atom 71-74"},
        {pick + "!add ({ r0 = !sub 5 1; }[!format \"r{{k}}\" { k = 0; }]) 1", "5", ""},
        {"def k = 2;\n!add ({ r0 = { s0 = !add k 1; }[!format \"s{{k}}\" { k = 0; }]; }[!format \"r0\" {}]) 1", "4", ""},
        {shadow + "!add (f 1) 0", "12", ""},
        {shadow + "!add (f 2) 0", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-13; evaluation of an application 6-11; function body 9-91; "
         "evaluation of an application 16-91; evaluation of an application 42-52; "
         "evaluation of an application 42-50; atom 47-50"},
        {nest + "!add (a 1) 1", "1", ""},
        {nest + "!add (a 0) 1", "error InvalidAtomShape (Some IntPattern)",
         "evaluation of an application 1-13; evaluation of an application 6-11; function body 10-47; "
         "evaluation of an application 17-47; evaluation of an application 24-27; function body 9-46; "
         "evaluation of an application 16-46; evaluation of an application 23-26; function body 9-46; "
         "evaluation of an application 16-46; evaluation of an application 23-26; function body 9-80; "
         "evaluation of an application 16-80; evaluation of an application 23-33; "
         "evaluation of an application 23-31; atom 28-31"},
    };
    for (const TraceCase& c : cases) {
      const Term v = forceTerm(evalScript(c.script));
      const bool failed = v.unMu().attachNode.getIf<TermNode::Error>() != nullptr;
      EXPECT_EQ(display(v), c.want) << c.script;
      EXPECT_EQ(failed ? traceText(errorOf(v).trace) : "", c.trace) << c.script;
    }
  });
}

// A chain of bindings, each adding to the one before, in one recursive group or in one scope
// per binding, evaluates however long it is; one longer than the stack holds ends in the guard's
// failure.
TEST(ArithmeticScripts, LongChainsOfSums) {
  auto chain = [](int n, const std::string& first, const std::string& next) {
    std::string text = first + " x0 = 0;\n";
    for (int i = 1; i < n; ++i) text += next + " x" + std::to_string(i) + " = !add x" + std::to_string(i - 1) + " 1;\n";
    return text + "x" + std::to_string(n - 1);
  };
  // Under the address sanitizer every frame is several times larger: a shorter chain, still far
  // deeper than the small stack holds.
#if defined(__SANITIZE_ADDRESS__)
  const int n = 10000;
#else
  const int n = 100000;
#endif
  const std::string last = std::to_string(n - 1);
  expectScriptDisplays({{chain(n, "def*", "and"), last}, {chain(n, "def", "def"), last}});
  const std::string deep = chain(n, "def*", "and");
  EXPECT_THROW(runWithSmallStack([&] { display(evalScript(deep)); }), EvaluationTooDeep);
}

TEST(ArithmeticScripts, MismatchesNameTheArgumentThatFailsFirst) {
  expectScriptDisplays({
      {"!add \"a\" \"b\"", "error InvalidAtomShape (Some IntPattern)"},
      {"!add <T> 1", "error InvalidShape (Some (AtomPattern IntPattern))"},
      {"!add 1 [2]", "error InvalidShape (Some (AtomPattern IntPattern))"},
      {"!add [1] {}", "error InvalidShape (Some (ListPattern AnyTerm))"},
      {"!add {} [1]", "error InvalidShape (Some (DictPattern AnyTerm))"},
      {"!add [1] \"x\"", "error InvalidShape (Some (ListPattern AnyTerm))"},
      {"!add \"x\"", "Function <!add _>"},
      {"!sub \"x\"", "error InvalidAtomShape (Some IntPattern)"},
      {"!sub \"x\" []", "error InvalidAtomShape (Some IntPattern)"},
      {"!mul [] \"x\"", "error InvalidShape (Some (AtomPattern IntPattern))"},
      {"!under 1 []", "error InvalidShape (Some (DictPattern AnyTerm))"},
      {"!under {} 1", "error InvalidShape (Some (DictPattern AnyTerm))"},
      {"!under {}", "Function <!under _>"},
      {"!sub 1 (!throw \"given\")", "error CustomError \"given\""},
  });
}

// The records and their values straight through the term API: labels, shared values and the
// annotations of results.
TEST(ArithmeticBuiltins, RecordsShareOneValueAndResultsCarryNoAnnotations) {
  session([] {
    struct Row {
      const BuiltinDef& def;
      std::string label, stage;
      Term a, b;
      std::string want;
    };
    const Annotations marked = anns({{"given", Sp{2, 5}}});
    const Row rows[] = {
        {addBuiltinDef(), "builtin:add", "<!add _>", intV(1, marked), intV(2, marked), "3"},
        {subBuiltinDef(), "builtin:sub", "<!sub _>", intV(1, marked), intV(2, marked), "-1"},
        {mulBuiltinDef(), "builtin:mul", "<!mul _>", intV(3, marked), intV(2, marked), "6"},
        {divBuiltinDef(), "builtin:div", "<!div _>", intV(7, marked), intV(2, marked), "3"},
        {modBuiltinDef(), "builtin:mod", "<!mod _>", intV(7, marked), intV(2, marked), "1"},
        {underBuiltinDef(), "builtin:under", "<!under _>", dictV({{"k", intV(1)}}, marked),
         dictV({{"k", intV(2)}}, marked), "{k = 2;}"},
        {addBuiltinDef(), "builtin:add", "<!add _>", listV({intV(1)}, marked), listV({}, marked), "[1]"},
    };
    Env env = testEnv();
    for (const Row& r : rows) {
      EXPECT_EQ(r.def.label.str(), r.label);
      Term value = r.def.value(env);
      EXPECT_EQ(value.unMu().attachNode.getIf<TermNode::Function>(),
                r.def.value(testEnv("/elsewhere")).unMu().attachNode.getIf<TermNode::Function>())
          << r.label;
      Term partial = forceTerm(applyTerm(value, r.a));
      const auto* fn = partial.unMu().attachNode.getIf<TermNode::Function>();
      ASSERT_NE(fn, nullptr) << r.label;
      EXPECT_EQ(fn->fn.label.str(), r.stage);
      Term result = forceTerm(applyTerm(partial, r.b));
      EXPECT_TRUE(result.unMu().attachVal.empty()) << r.label;
      EXPECT_EQ(display(result), r.want) << r.label;
    }
  });
}

// A small integer result shares one node with every other result of its value, made on
// whichever thread comes first; the values at and beyond the ends of that range come out right,
// and a larger integer has a node of its own.
TEST(ArithmeticBuiltins, SmallResultsShareOneNodeAndEveryResultKeepsItsValue) {
  expectScriptDisplays({
      {"!sub 0 257", "-257"},
      {"!sub 0 256", "-256"},
      {"!sub 0 255", "-255"},
      {"!add 0 0", "0"},
      {"!add 1022 1", "1023"},
      {"!add 1023 1", "1024"},
      {"!mul 1000000 1000000", "1000000000000"},
  });
  // Each result is kept past its session, so that two nodes alive at once are compared.
  auto resultOf = [](const char* script, std::optional<Term>& out) {
    session([&] { out = forceTerm(evalScript(script)); });
  };
  std::optional<Term> first, second;
  std::thread other([&] { resultOf("!add 2 3", first); });
  resultOf("!sub 6 1", second);
  other.join();
  EXPECT_EQ(&first->unMu().attachNode.variant(), &second->unMu().attachNode.variant());
  session([&] {
    EXPECT_EQ(display(*first), "5");
    EXPECT_EQ(display(*second), "5");
  });
  session([] {
    Term a = forceTerm(evalScript("!add 2000 3")), b = forceTerm(evalScript("!sub 2006 3"));
    EXPECT_NE(&a.unMu().attachNode.variant(), &b.unMu().attachNode.variant());
    EXPECT_EQ(display(a), display(b));
  });
}

// A deferred operand that is not memoised runs once per forcing: add and under force each
// operand once, whatever kinds they meet.
TEST(ArithmeticBuiltins, AddAndUnderForceEachOperandOnce) {
  session([] {
    auto runs = std::make_shared<int>(0);
    auto unmemoised = [runs](Term result) {
      return plainTerm(TermNode::TThunk{{RawString("raw"), [runs, result] {
                                           ++*runs;
                                           return result;
                                         }}});
    };
    struct Case {
      const BuiltinDef& def;
      Term a, b;
      std::string want;
      int runs;
    };
    const Case cases[] = {
        {addBuiltinDef(), unmemoised(intV(1)), unmemoised(intV(2)), "3", 2},
        {addBuiltinDef(), unmemoised(intV(1)), unmemoised(listV({})), "error InvalidShape (Some (AtomPattern IntPattern))", 2},
        {addBuiltinDef(), unmemoised(listV({intV(1)})), unmemoised(listV({intV(2)})), "[1 2]", 2},
        {addBuiltinDef(), unmemoised(dictV({})), unmemoised(intV(2)), "error InvalidShape (Some (DictPattern AnyTerm))", 2},
        {addBuiltinDef(), unmemoised(textV("x")), unmemoised(intV(2)), "error InvalidAtomShape (Some IntPattern)", 1},
        {underBuiltinDef(), unmemoised(dictV({{"k", intV(1)}})), unmemoised(dictV({{"k", intV(2)}, {"j", intV(3)}})),
         "{j = 3; k = 2;}", 2},
        {underBuiltinDef(), unmemoised(intV(1)), unmemoised(dictV({})), "error InvalidShape (Some (DictPattern AnyTerm))", 1},
        {underBuiltinDef(), unmemoised(dictV({})), unmemoised(listV({})), "error InvalidShape (Some (DictPattern AnyTerm))", 2},
    };
    for (const Case& c : cases) {
      *runs = 0;
      Term result = forceTerm(applyTerm(applyTerm(c.def.value(testEnv()), c.a), c.b));
      EXPECT_EQ(display(result), c.want);
      EXPECT_EQ(*runs, c.runs) << c.want;
    }
  });
}

}  // namespace
}  // namespace zarn::script
