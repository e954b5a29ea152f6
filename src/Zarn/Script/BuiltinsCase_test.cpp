// The case builtin: the handler of the value's tag applied to the tag's arguments in order, and
// the order in which its failures are checked.
#include "src/Zarn/Script/BuiltinsCase.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

TEST(CaseScripts, TheHandlerOfTheTagTakesItsArguments) {
  expectScriptDisplays({
      {"!case <A> { A = 1; }", "1"},
      {"!case <A> { A = [2 3]; B = !throw \"other\"; }", "[2 3]"},
      {"!case (<B> 4) { A = 0; B = fun x: !add x 1; }", "5"},
      {"!case (<P> 1 2) { P = fun x: fun y: [y x]; }", "[2 1]"},
      {"!case (<P> 1 2) { P = fun x y: !sub x y; }", "-1"},
      {"(!case (<P> 1) { P = fun x y: [x y]; }) 2", "[1 2]"},
      // Arguments reach the handler unforced.
      {"!case (<P> (!throw \"unused\") 7) { P = fun x y: y; }", "7"},
      {"!case <A> { A = !throw \"handler\"; }", "error CustomError \"handler\""},
  });
}

TEST(CaseScripts, FailuresInTheOrderTheyAreChecked) {
  expectScriptDisplays({
      {"!case <A> 5", "error InvalidShape (Some (DictPattern AnyTerm))"},
      {"!case 5 5", "error InvalidShape (Some (DictPattern AnyTerm))"},
      {"!case <A> (!throw \"handlers\")", "error CustomError \"handlers\""},
      {"!case (!throw \"value\") { A = 1; }", "error CustomError \"value\""},
      {"!case 5 { A = 1; B = 2; }", "error InvalidShape (Some (TaggedPattern fromList [(\"A\",Some (MapPattern <fun> (ListPattern AnyTerm))),(\"B\",Some (MapPattern <fun> (ListPattern AnyTerm)))]))"},
      {"!case <C> { B = 1; A = 2; }", "error MissingCase \"C\" [\"A\",\"B\"]"},
      {"!case <C> {}", "error MissingCase \"C\" []"},
      {"!case <a> { A = 1; }", "error MissingCase \"a\" [\"A\"]"},
      {"!case (<P> 1 2) { P = fun x: x; }", "error InvalidShape (Some FunPattern)"},
      {"!case (<P> 1) { P = <Q>; }", "error InvalidShape (Some FunPattern)"},
      {"!case (<P> 1) { P = 3; }", "error InvalidShape (Some FunPattern)"},
      {"!case (<P> 1 2) { P = fun x: !throw \"midway\"; }", "error CustomError \"midway\""},
      {"!case (<P> 1) { P = fun x: !throw \"last\"; }", "error CustomError \"last\""},
      // Applying case to anything succeeds; the failure shows with the handlers.
      {"!case 5", "Function <!case _>"},
      {"!case (!throw \"later\")", "Function <!case _>"},
      {"!case", "Function <!case>"},
  });
}

// Handlers written as a literal: the entry that the literal's value holds for the tag, whatever
// its other entries are or how the literal is written.
TEST(CaseScripts, HandlersWrittenAsALiteralGiveTheEntryTheLiteralHolds) {
  expectScriptDisplays({
      {"!case (<A> 1) { A = fun x: !add x 1; B = q; }", "2"},
      {"!case <B> { A = q; B = 7; A = 1; }", "7"},
      {"!case <A> { A = 5; A = 6; }", "5"},
      {"!case <A> { A.b = 1; A.c = 2; }", "{b = 1; c = 2;}"},
      {"!case <A> rec { A = B; B = 2; }", "2"},
      {"!case <A> { A = q; }", "error UndefinedVariable \"q\" []"},
      {"!case <C> { B = q; A = 2; }", "error MissingCase \"C\" [\"A\",\"B\"]"},
      {"(fun t: !case t { Z = 0; S = fun p: !add p 1; }) (<S> 4)", "5"},
  });
}

// A handler written as a function literal among literal handlers is called on the tag's
// arguments as its function value would be: its parameter bound in front of the scope the
// literal is in, the arguments unforced, further arguments applied to what the call gives, and
// a failure inside it traced through the handler's body.
TEST(CaseScripts, AHandlerLiteralIsCalledAsItsFunctionValueWouldBe) {
  expectScriptDisplays({
      {"!case (<S> 1) { S = fun p: p; }", "1"},
      {"!case (<S> 1) { S = fun p: !add p 1; Z = 0; }", "2"},
      {"!case (<S> (!throw \"unused\")) { S = fun p: 3; }", "3"},
      {"!case (<S> 1 2) { S = fun p: fun q: [p q]; }", "[1 2]"},
      {"!case (<S> 1 2 3) { S = fun p: fun q: fun r: [r q p]; }", "[3 2 1]"},
      {"!case (<S> 1 2 3) { S = fun p: fun q: fun q: [q p]; }", "[3 1]"},
      {"!case (<S> 1 { a = 2; }) { S = fun p: fun {a}: [p a]; }", "[1 2]"},
      {"!case (<S> 1 2 3) { S = fun p: fun q: [q p]; }", "error InvalidShape (Some FunPattern)"},
      {"rec { len = fun l: !case l { Nil = 0; Cons = fun x: fun xs: !add x (len xs); }; }.len "
       "(<Cons> 1 (<Cons> 2 (<Cons> 3 <Nil>)))",
       "6"},
      {"(!case (<S> 1) { S = fun p: fun q: [p q]; }) 5", "[1 5]"},
      {"(fun p: !case (<S> 1) { S = fun q: !add p q; }) 9", "10"},
      {"(fun g: !case (<S> 1) { S = fun g: !add g g; }) 5", "2"},
      {"!case (<S> { a = 4; }) { S = fun {a}: a; }", "4"},
      {"!case (<S> 1 2) { S = fun p: p; }", "error InvalidShape (Some FunPattern)"},
      {"!case (<S> 1) { S = fun p: q; }", "error UndefinedVariable \"q\" [\"p\"]"},
      {"!case (<S> 1) { S = fun {a}: a; }", "error InvalidShape (Some (StructPattern ((WholePattern (MapPattern <fun> AnyTerm)) :+ (a,(MapPattern <fun> AnyTerm)))))"},
  });
  session([] {
    struct TraceCase {
      std::string script;
      std::string trace;
    };
    const std::vector<TraceCase> cases = {
        {"!case (<S> 1) { S = fun p: !add p (!throw \"boom\"); }",
         "evaluation of an application 1-53; function body 21-50; evaluation of an application 28-50; "
         "evaluation of an application 35-50"},
        {"!case (<S> 1 2) { S = fun p: fun q: !add p (!throw \"boom\"); }",
         "evaluation of an application 1-62; function body 30-59; evaluation of an application 37-59; "
         "evaluation of an application 44-59"},
        {"!case (<S> 1) { S = fun p: q; }", "evaluation of an application 1-32; function body 21-29; variable 28-29"},
    };
    for (const TraceCase& c : cases) EXPECT_EQ(traceText(errorOf(evalScript(c.script)).trace), c.trace) << c.script;
  });
}

// The tagged value named by a variable, whatever the scope that binds it or the value it is bound
// to: the handler of its tag takes its arguments, and anything else fails with the reference in
// the trace.
// A handler of several parameters binds each in a scope of its own, the last one innermost:
// however many there are, the names a failure lists come innermost first, a parameter shadows
// an earlier one of its name, and every argument reaches its own parameter.
TEST(CaseScripts, AHandlersParametersAreScopesOfTheirOwnInnermostLast) {
  expectScriptDisplays({
      {"!case (<S> 1 2) { S = fun p: fun q: z; }", "error UndefinedVariable \"z\" [\"q\",\"p\"]"},
      {"!case (<S> 1 2 3) { S = fun p: fun q: fun r: z; }", "error UndefinedVariable \"z\" [\"r\",\"q\",\"p\"]"},
      {"!case (<S> 1 2 3 4) { S = fun p: fun q: fun r: fun s: z; }",
       "error UndefinedVariable \"z\" [\"s\",\"r\",\"q\",\"p\"]"},
      {"!case (<S> 1 2 3 4 5) { S = fun p: fun q: fun r: fun s: fun t: z; }",
       "error UndefinedVariable \"z\" [\"t\",\"s\",\"r\",\"q\",\"p\"]"},
      {"!case (<S> 1 2 3 4) { S = fun p: fun q: fun r: fun s: [s r q p]; }", "[4 3 2 1]"},
      {"!case (<S> 1 2 3 4 5) { S = fun p: fun q: fun r: fun s: fun t: [t s r q p]; }", "[5 4 3 2 1]"},
      {"!case (<S> 1 2 3 4) { S = fun p: fun p: fun q: fun q: [p q]; }", "[2 4]"},
      {"!case (<S> 1 2 3) { S = fun p: fun p: fun p: p; }", "3"},
      {"!case (<S> 1 2 3) { S = fun a: fun ab: fun abc: [abc ab a]; }", "[3 2 1]"},
  });
}

TEST(CaseScripts, AVariableGivesTheTaggedValueItIsBoundTo) {
  expectScriptDisplays({
      {"with { t = <S> 1; }; !case t { S = fun p: p; }", "1"},
      {"rec { t = <S> u; u = 3; v = !case t { S = fun p: p; }; }.v", "3"},
      {"with { t = (fun x: x) (<S> 4); }; !case t { S = fun p: p; }", "4"},
      {"(fun t: !case t { S = fun p: fun q: [q p]; }) (<S> 1 2)", "[2 1]"},
      {"with { t = <Z>; }; !case t { S = fun p: p; }", "error MissingCase \"Z\" [\"S\"]"},
      {"!case t { S = fun p: p; }", "error UndefinedVariable \"t\" []"},
  });
  session([] {
    struct TraceCase {
      std::string script;
      std::string trace;
    };
    const std::vector<TraceCase> cases = {
        {"with { t = 5; }; !case t { S = fun p: p; }", "evaluation of an application 18-43; variable 24-25; atom 12-13"},
        {"with { t = <Z>; }; !case t { S = fun p: p; }", "evaluation of an application 20-45; variable 26-27"},
        {"with { t = !throw \"no\"; }; !case t { S = fun p: p; }",
         "evaluation of an application 28-53; variable 34-35; evaluation of an application 12-23"},
        {"!case t { S = fun p: p; }", "evaluation of an application 1-26; variable 7-8"},
    };
    for (const TraceCase& c : cases) EXPECT_EQ(traceText(errorOf(evalScript(c.script)).trace), c.trace) << c.script;
  });
}

// The tagged value an application computes: the handler of its tag takes its arguments, and
// anything else fails with the application and what it computes in the trace.
TEST(CaseScripts, AnApplicationGivesTheTaggedValueItComputes) {
  expectScriptDisplays({
      {"(fun f: !case (f 3) { S = fun p: p; }) (fun x: <S> x)", "3"},
      {"!case ((fun x: fun y: <T> x y) 1 2) { T = fun p: fun q: [q p]; }", "[2 1]"},
      {"!case (!case (<A> (<B> 5)) { A = fun x: x; }) { B = fun y: y; }", "5"},
  });
  session([] {
    struct TraceCase {
      std::string script;
      std::string trace;
    };
    const std::vector<TraceCase> cases = {
        {"(fun f: !case (f 3) { S = fun p: p; }) (fun x: x)",
         "evaluation of an application 1-50; function body 1-39; evaluation of an application 9-38; "
         "evaluation of an application 15-20; function body 40-50; variable 48-49; atom 18-19"},
        {"(fun f: !case (f 3) { S = fun p: p; }) (fun x: !throw \"inner\")",
         "evaluation of an application 1-63; function body 1-39; evaluation of an application 9-38; "
         "evaluation of an application 15-20; function body 40-63; evaluation of an application 48-62"},
        {"(fun f: !case (f 3) { S = fun p: p; }) (fun x: <Z>)",
         "evaluation of an application 1-52; function body 1-39; evaluation of an application 9-38; "
         "evaluation of an application 15-20; function body 40-52"},
    };
    for (const TraceCase& c : cases) EXPECT_EQ(traceText(errorOf(evalScript(c.script)).trace), c.trace) << c.script;
  });
}

// A handler whose body applies a tag, and a literal's entry that does, looked up: the tagged
// value that forcing the application gives, its arguments unforced and each application in its
// trace; inside a container that shows its own form, the application stays the deferred value it
// is.
TEST(CaseScripts, ATagAppliedByAHandlerOrAnEntryGivesWhatItsApplicationWould) {
  expectScriptDisplays({
      {"!case (<S> 1) { S = fun p: <T> p; }", "(<T> 1)"},
      {"!case (<S> 1) { S = fun p: <T> p 2 3; }", "(<T> 1 2 3)"},
      {"!case (<S> 1) { S = fun p: (<T> 0) p; }", "(<T> 0 1)"},
      {"!case (<S> 1 2) { S = fun p: fun q: <T> q p; }", "(<T> 2 1)"},
      {"!case (<S> 1) { S = fun p: <T> p 2 3 4 5 6 7 8 9 10; }", "(<T> 1 2 3 4 5 6 7 8 9 10)"},
      {"(!case (<S> 1) { S = fun p: <T> p; }) 2", "(<T> 1 2)"},
      {"!case (!case (<S> 1) { S = fun p: <T> (!throw \"unused\") p; }) { T = fun a: fun b: b; }", "1"},
      {"!case ({ r0 = <T> 1 2; r1 = 3; }[!format \"r{{k}}\" { k = 0; }]) { T = fun a: fun b: [b a]; }", "[2 1]"},
      {"!case ({ r0 = <T> (!throw \"unused\"); }[!format \"r{{k}}\" { k = 0; }]) { T = fun a: 4; }", "4"},
  });
  session([] {
    struct TraceCase {
      std::string script;
      std::string trace;
    };
    const std::vector<TraceCase> cases = {
        {"!case (!case (<S> 1) { S = fun p: <T> p 2; }) { U = 1; }",
         "evaluation of an application 1-57; evaluation of an application 7-46; function body 28-42; "
         "evaluation of an application 35-42; evaluation of an application 35-40"},
        {"!case (!case (<S> 1 2) { S = fun p: fun q: <T> q; }) { U = 1; }",
         "evaluation of an application 1-64; evaluation of an application 7-53; function body 37-49; "
         "evaluation of an application 44-49"},
        {"!case ({ r0 = <T> 1 2; }[!format \"r{{k}}\" { k = 0; }]) { U = 1; }",
         "evaluation of an application 1-66; evaluation of an application 7-55; evaluation of an application 15-22; "
         "evaluation of an application 15-20"},
        {"!case ({ r0 = (<T> 1) 2; }[!format \"r{{k}}\" { k = 0; }]) { U = 1; }",
         "evaluation of an application 1-68; evaluation of an application 7-57; evaluation of an application 15-24; "
         "evaluation of an application 15-22"},
    };
    for (const TraceCase& c : cases) EXPECT_EQ(traceText(errorOf(evalScript(c.script)).trace), c.trace) << c.script;
    for (const char* script : {"[(<T> 1) (!throw \"in\")]", "(fun x: [(<T> x) (!throw \"in\")]) 1",
                               "!case (<S> 1) { S = fun p: [(<T> p) (!throw \"in\")]; }",
                               "{ r0 = [(<T> 1) (!throw \"in\")]; }[!format \"r{{k}}\" { k = 0; }]",
                               "[(!case (<S> 1) { S = fun p: <T> p; }) (!throw \"in\")]"}) {
      const std::string shown = display(evalScript(script));
      EXPECT_EQ(shown.rfind("List ", 0), 0u) << script << ": " << shown;
      EXPECT_EQ(shown.find("Tagged"), std::string::npos) << script << ": " << shown;
    }
  });
}

// A case whose value its caller forces at once (an integer builtin's operand that calls a function
// whose body is the case): a handler literal's body is what its deferred value would compute, with
// the parameter bound to the tagged value's argument in front of the scope the literal is in, and
// a failure in it, in what it calls or in the argument traced through the call, the case and the
// handler's body.
TEST(CaseScripts, AHandlerWhoseCaseIsForcedAtOnceGivesWhatItsBodyWould) {
  expectScriptDisplays({
      {"with { c = fun a: !case a { S = fun p: !add p 1; }; }; !add 1 (c (<S> 2))", "4"},
      {"with { p = 100; c = fun a: !case a { S = fun p: !add p 1; }; }; !add 1 (c (<S> 2))", "4"},
      {"with { g = fun x: !add x 10; }; with { c = fun a: !case a { S = fun p: g p; }; }; !add 1 (c (<S> 2))", "13"},
      {"with { g = fun x: !case x { T = fun q: !add q 1; }; }; with { c = fun a: !case a { S = fun p: g p; }; }; "
       "!add 1 (c (<S> (<T> 2)))",
       "4"},
      {"with { c = fun a: !case a { S = fun p: !case a { S = fun q: !add p q; }; }; }; !add 1 (c (<S> 2))", "5"},
      {"with { c = fun a: !case a { S = fun p: (fun q: !add q p) 3; }; }; !add 1 (c (<S> 2))", "6"},
      {"with { c = fun a: !case a { S = fun p: { v = p; }.v; }; }; !add 1 (c (<S> 2))", "3"},
      {"with { c = fun a: !case a { S = fun p: !add p 1; }; }; !format \"{{v}}\" { v = c (<S> 2); }", "3"},
      {"with { c = fun a: !case a { S = fun p: !add p 1; }; t = <S> 2; }; [(!add (c t) (c t)) (c t)]", "[6 3]"},
      // Handlers the case calls the general way there.
      {"with { c = fun a: !case a { P = fun x: fun y: !sub x y; }; }; !add 1 (c (<P> 5 2))", "4"},
      {"with { c = fun a: !case a { Z = !add 1 2; S = fun p: p; }; }; !add 1 (c <Z>)", "4"},
      {"rec { count = fun a: !case a { Z = 0; S = fun p: !add 1 (count p); }; }.count (<S> (<S> (<S> <Z>)))", "3"},
  });
  session([] {
    struct TraceCase {
      std::string script;
      std::string trace;
    };
    const std::vector<TraceCase> cases = {
        {"with { c = fun a: !case a { S = fun p: !add p (!throw \"boom\"); }; }; !add 1 (c (<S> 2))",
         "evaluation of an application 70-88; evaluation of an application 77-88; function body 12-65; "
         "evaluation of an application 19-65; function body 33-62; evaluation of an application 40-62; "
         "evaluation of an application 47-62"},
        {"with { c = fun a: !case a { S = fun p: !add p 1; }; }; !add 1 (c (<S> (!throw \"arg\")))",
         "evaluation of an application 56-87; evaluation of an application 63-87; function body 12-51; "
         "evaluation of an application 19-51; function body 33-48; evaluation of an application 40-48; "
         "variable 45-46; evaluation of an application 71-85"},
        {"with { c = fun a: !case a { S = fun p: !sub p \"x\"; }; }; !add 1 (c (<S> 2))",
         "evaluation of an application 58-76; evaluation of an application 65-76; function body 12-53; "
         "evaluation of an application 19-53; function body 33-50; evaluation of an application 40-50; atom 47-50"},
        {"with { g = fun x: !throw \"deep\"; }; with { c = fun a: !case a { S = fun p: g p; }; }; !add 1 (c (<S> 2))",
         "evaluation of an application 87-105; evaluation of an application 94-105; function body 48-82; "
         "evaluation of an application 55-82; function body 69-79; evaluation of an application 76-79; "
         "function body 12-32; evaluation of an application 19-32"},
        {"with { g = fun x: !case x { T = fun q: !throw q; }; }; with { c = fun a: !case a { S = fun p: g p; }; }; "
         "!add 1 (c (<S> (<T> \"inner\")))",
         "evaluation of an application 106-136; evaluation of an application 113-136; function body 67-101; "
         "evaluation of an application 74-101; function body 88-98; evaluation of an application 95-98; "
         "function body 12-51; evaluation of an application 19-51; function body 33-48; "
         "evaluation of an application 40-48"},
        {"with { c = fun a: !case a { S = fun p: (fun q: !add q p) \"3\"; }; }; !add 1 (c (<S> 2))",
         "evaluation of an application 69-87; evaluation of an application 76-87; function body 12-64; "
         "evaluation of an application 19-64; function body 33-61; evaluation of an application 40-61; "
         "function body 40-57; evaluation of an application 48-56; variable 53-54; atom 58-61"},
        {"with { c = fun a: !case a { S = fun p: { v = !throw p; }.v; }; }; !add 1 (c (<S> \"field\"))",
         "evaluation of an application 67-91; evaluation of an application 74-91; function body 12-62; "
         "evaluation of an application 19-62; function body 33-59; evaluation of an application 40-59; "
         "evaluation of an application 46-54"},
        {"with { c = fun a: !case a { S = fun p: !format \"n{{k}}\" { k = p; }; }; }; !add 1 (c (<S> 2))",
         "evaluation of an application 75-93; evaluation of an application 82-93; function body 12-70; "
         "evaluation of an application 19-70; function body 33-67; evaluation of an application 40-67"},
        {"with { c = fun a: !case a { S = fun p: <T> p; }; }; !add 1 (c (<S> 2))",
         "evaluation of an application 53-71; evaluation of an application 60-71; function body 12-48; "
         "evaluation of an application 19-48; function body 33-45; evaluation of an application 40-45"},
        {"rec { count = fun a: !case a { Z = !throw \"end\"; S = fun p: !add 1 (count p); }; }.count (<S> (<S> <Z>))",
         "evaluation of an application 1-105; function body 15-80; evaluation of an application 22-80; "
         "function body 54-77; evaluation of an application 61-77; evaluation of an application 68-77; "
         "function body 15-80; evaluation of an application 22-80; function body 54-77; "
         "evaluation of an application 61-77; evaluation of an application 68-77; function body 15-80; "
         "evaluation of an application 22-80; evaluation of an application 36-48"},
        {"rec { count = fun a: !case a { Z = 0; S = fun p: !add 1 (count p); }; }.count (<S> (<S> (<S> 7)))",
         "evaluation of an application 1-98; function body 15-69; evaluation of an application 22-69; "
         "function body 43-66; evaluation of an application 50-66; evaluation of an application 57-66; "
         "function body 15-69; evaluation of an application 22-69; function body 43-66; "
         "evaluation of an application 50-66; evaluation of an application 57-66; function body 15-69; "
         "evaluation of an application 22-69; function body 43-66; evaluation of an application 50-66; "
         "evaluation of an application 57-66; function body 15-69; evaluation of an application 22-69; "
         "variable 28-29; variable 64-65; atom 94-95"},
    };
    for (const TraceCase& c : cases) EXPECT_EQ(traceText(errorOf(evalScript(c.script)).trace), c.trace) << c.script;
  });
}

}  // namespace
}  // namespace zarn::script
