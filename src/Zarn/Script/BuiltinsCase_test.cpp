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

}  // namespace
}  // namespace zarn::script
