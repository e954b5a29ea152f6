// The template parser: literal parts and placeholders, the shortest name, no escapes, and the
// position and text of the one failure.
#include "src/Zarn/Script/BuiltinsFormat.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "src/Data/VORL/VORLTesting.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using Pieces = std::vector<FormatPiece>;

struct ParseCase {
  std::string text;
  std::string prefix;
  Pieces pieces;
};

// The template spelled back from its parts.
std::string spell(const FormatTemplate& t) {
  std::string out = t.ftPrefix;
  for (const FormatPiece& p : t.ftPieces) out += "{{" + p.fpVariable + "}}" + p.fpLiteral;
  return out;
}

TEST(FormatTemplateParser, SplitsLiteralsAndPlaceholders) {
  const std::vector<ParseCase> cases = {
      {"", "", {}},
      {"plain text", "plain text", {}},
      {"a}}b", "a}}b", {}},
      {"{a}", "{a}", {}},
      {"abc{", "abc{", {}},
      {"x{{a}}y{{b}}z", "x", {{"a", "y"}, {"b", "z"}}},
      {"{{a}}{{b}}", "", {{"a", ""}, {"b", ""}}},
      {"{{}}", "", {{"", ""}}},
      {"{{ a }}", "", {{" a ", ""}}},
      {"{{a}b}}", "", {{"a}b", ""}}},
      {"{{a{{b}}", "", {{"a{{b", ""}}},
      {"{{{a}}", "", {{"{a", ""}}},
      {"{{a}}}", "", {{"a", "}"}}},
      {"{{}}}}", "", {{"", "}}"}}},
      {"{{line\none}}\t%s%", "", {{"line\none", "\t%s%"}}},
      {"\xc3\xa9{{\xe2\x82\xac}}\xf0\x9f\x98\x80", "\xc3\xa9", {{"\xe2\x82\xac", "\xf0\x9f\x98\x80"}}},
  };
  for (const ParseCase& c : cases) {
    auto r = formatTemplateParser(c.text);
    ASSERT_EQ(r.index(), 1u) << c.text << ": " << std::get<0>(r);
    const FormatTemplate& t = std::get<1>(r);
    EXPECT_EQ(t.ftPrefix, c.prefix) << c.text;
    EXPECT_EQ(t.ftPieces, c.pieces) << c.text;
    EXPECT_EQ(spell(t), c.text);
  }
}

struct FailCase {
  std::string text;
  int line, column;
};

TEST(FormatTemplateParser, AnOpenPlaceholderFailsAtTheEndOfTheTemplate) {
  const std::vector<FailCase> cases = {
      {"ab{{cd", 1, 7},
      {"{{", 1, 3},
      {"{{a}", 1, 5},
      {"\t{{", 1, 11},
      {"1234567\t{{", 1, 11},
      {"12345678\t{{", 1, 19},
      {"x\n{{y", 2, 4},
      {"a\r\n{{", 2, 3},
      {"\xc3\xa9{{", 1, 4},
      {"\xf0\x9f\x98\x80{{", 1, 4},
      {"{{a}}b{{", 1, 9},
      {"{{ok}}\n{{open\nmore", 3, 5},
  };
  for (const FailCase& c : cases) {
    auto r = formatTemplateParser(c.text);
    ASSERT_EQ(r.index(), 0u) << c.text;
    EXPECT_EQ(std::get<0>(r), "\"<format>\" (line " + std::to_string(c.line) + ", column " + std::to_string(c.column) +
                                  "):\nunexpected end of input\nexpecting \"}}\"")
        << c.text;
  }
}

using namespace testing;

TEST(FormatScripts, PlaceholdersTakeTheDisplayTextOfTheirEntries) {
  expectScriptDisplays({
      {"!format \"\" {}", ""},
      {"!format \"no placeholders %s\" { a = 1; }", "no placeholders %s"},
      {"!format \"x{{a}}y{{b}}z\" { a = 1; b = \"two\"; }", "x1ytwoz"},
      {"!format \"{{n}}\" { n = !sub 0 42; }", "-42"},
      {"!format \"{{a}}{{a}}\" { a = \"%d\"; }", "%d%d"},
      {"!format \"<{{l}}|{{d}}|{{e}}|{{t}}|{{u}}>\" { l = [1 [2]]; d = { k = \"v\"; }; e = []; t = <T> 1 \"s\"; u = <U>; }",
       "<[1 [2]]|{k = v;}|[]|(<T> 1 s)|(<U> )>"},
      {"!format \"{{f}}\" { f = {}; }", "{}"},
      {"!format ./{{a}} { a = 1; }", "/work/1"},
      {"!format \"{{p}}\" { p = !add [1] [<Q>]; }", "[1 (<Q> )]"},
      // Only a value that is itself an error fails the whole text.
      {"!format \"{{e}}\" { e = !throw \"own\"; }", "error CustomError \"own\""},
      {"!format \"{{a}}\" { a = 1; unused = !throw \"never\"; }", "1"},
  });
}

TEST(FormatScripts, TheFirstFailureInTemplateOrderDecides) {
  expectScriptDisplays({
      {"!format \"ab{{cd\" {}", "error CustomError \"\\\"<format>\\\" (line 1, column 7):\\nunexpected end of input\\nexpecting \\\"}}\\\"\""},
      {"!format \"{{a}}{{b\" { a = !throw \"not reached\"; }",
       "error CustomError \"\\\"<format>\\\" (line 1, column 9):\\nunexpected end of input\\nexpecting \\\"}}\\\"\""},
      {"!format \"{{missing}}\" {}", "error CustomError \"Missing format variable 'missing'\""},
      {"!format \"{{}}\" {}", "error CustomError \"Missing format variable ''\""},
      {"!format \"{{ a }}\" { a = 1; }", "error CustomError \"Missing format variable ' a '\""},
      {"!format \"{{A}}\" { a = 1; }", "error CustomError \"Missing format variable 'A'\""},
      {"!format \"{{m}}{{e}}\" { e = !throw \"value\"; }", "error CustomError \"Missing format variable 'm'\""},
      {"!format \"{{e}}{{m}}\" { e = !throw \"value\"; }", "error CustomError \"value\""},
      {"!format 5 {}", "error InvalidAtomShape (Some StringPattern)"},
      {"!format \"t\" []", "error InvalidShape (Some (DictPattern AnyTerm))"},
      {"!format 5 []", "error InvalidAtomShape (Some StringPattern)"},
      {"!format \"t\"", "Function <!format _>"},
  });
}

TEST(FormatScripts, AContainerWithAnErrorInsideShowsItsShownForm) {
  session([] {
    for (const char* script : {"!format \"<{{l}}>\" { l = [1 (!throw \"in\")]; }",
                               "!format \"<{{d}}>\" { d = { k = !throw \"in\"; }; }",
                               "!format \"<{{t}}>\" { t = <T> (!throw \"in\"); }"}) {
      std::string shown = display(evalScript(script));
      EXPECT_EQ(shown.rfind("<", 0), 0u) << script << ": " << shown;
      EXPECT_NE(shown.find("TThunk <thunk ap>"), std::string::npos) << script << ": " << shown;
    }
  });
}

// Texts and integers are filled in without the display pattern; every value, of those kinds or
// not, plain, annotated or deferred, must fill in as the display pattern renders it, and a
// failing value must fail with the matcher's error, trace included.
TEST(FormatFilling, EachValueFillsAsItsDisplayText) {
  session([] {
    const Annotations a = anns({{"outer", {2, 5}}, {"inner", {7, 9}}});
    auto deferred = [](Term t, Annotations as = {}) {
      return mkTerm(std::move(as), TermNode::TThunk{{RawString("d"), newMemoThunk([t] { return t; })}});
    };
    const std::vector<std::pair<std::string, Term>> cases = {
        {"zero", intV(0)},
        {"negative", intV(-7)},
        {"smallest", intV(std::numeric_limits<std::int64_t>::min())},
        {"largest", intV(std::numeric_limits<std::int64_t>::max())},
        {"annotated int", intV(12, a)},
        {"empty text", textV("")},
        {"text with quotes, newline, tab, braces", textV("\"q\"\n\t{{x}} }}")},
        {"text beyond ASCII", textV("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
        {"annotated text", textV("t", a)},
        {"deferred int", deferred(intV(3), a)},
        {"deferred deferred text", deferred(deferred(textV("inside", a)))},
        {"list", listV({intV(1), textV("x")})},
        {"tagged", taggedV("T", {intV(1)})},
        {"error", errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{"bad"}}}, a)},
        {"deferred error", deferred(errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{"bad"}}}, a), a)},
    };
    for (const auto& [what, value] : cases) {
      Term filled = formatBuiltin({"<{{v}}>", dictV({{"v", value}})})();
      MatchResult<std::string> direct = matchPattern(renderPattern(), value)();
      if (direct.index() == 1) {
        EXPECT_EQ(display(filled), "<" + std::get<1>(direct) + ">") << what;
      } else {
        TermError e = errorOf(filled);
        EXPECT_EQ(showErrorShape(e.shape), showErrorShape(std::get<0>(direct).shape)) << what;
        EXPECT_EQ(traceText(e.trace), traceText(std::get<0>(direct).trace)) << what;
        EXPECT_EQ(e.depth, std::get<0>(direct).depth) << what;
      }
    }
  });
}

// The variables are taken as the dictionary value itself, its entries unforced; whatever is no
// dictionary fails exactly as the dictionary pattern of any values fails on it.
TEST(FormatFilling, TheVariablesFailAsTheDictionaryPatternDoes) {
  session([] {
    const Annotations a = anns({{"outer", {2, 5}}, {"inner", {7, 9}}});
    auto deferred = [](Term t, Annotations as = {}) {
      return mkTerm(std::move(as), TermNode::TThunk{{RawString("d"), newMemoThunk([t] { return t; })}});
    };
    const Term bad = errorTerm(TermError{2, {}, ErrorShape{ErrorShape::CustomError{"bad"}}}, a);
    const std::vector<std::pair<std::string, Term>> cases = {
        {"int", intV(1)},
        {"annotated list", listV({}, a)},
        {"deferred text", deferred(textV("t", a), a)},
        {"error", bad},
        {"deferred error", deferred(bad, a)},
    };
    for (const auto& [what, value] : cases) {
      MatchResult<Term> ours = matchPattern(formatVariablesPattern(), value)();
      MatchResult<std::map<std::string, Term>> theirs = matchPattern(dictPattern(anyTerm()), value)();
      ASSERT_EQ(ours.index(), 0u) << what;
      ASSERT_EQ(theirs.index(), 0u) << what;
      const TermError& e = std::get<0>(ours);
      const TermError& want = std::get<0>(theirs);
      EXPECT_EQ(showErrorShape(e.shape), showErrorShape(want.shape)) << what;
      EXPECT_EQ(traceText(e.trace), traceText(want.trace)) << what;
      EXPECT_EQ(e.depth, want.depth) << what;
    }

    auto runs = std::make_shared<int>(0);
    Term dict = deferred(dictV({{"a", countedV(runs, intV(1))}}), a);
    MatchResult<Term> r = matchPattern(formatVariablesPattern(), dict)();
    ASSERT_EQ(r.index(), 1u);
    const auto* node = std::get<1>(r).unMu().attachNode.getIf<TermNode::Dict>();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->entries.size(), 1u);
    EXPECT_EQ(*runs, 0);
  });
}

// A template filled from a dictionary literal written in place, and a lookup in a literal keyed
// by such a filling, read the literal's bindings without making its value: each must give what
// the same literal gives as a made value, the result, the error, its trace and every effect in
// their order alike. The literal is written at the same place in both scripts (the made one read
// as a field of another literal), so that every span in a trace matches.
struct LiteralCase {
  std::string before;  // the script up to the literal
  std::string literal;
  std::string after;
};

// The script with the literal written in place, and the same with the literal's value made first.
std::pair<std::string, std::string> inPlaceAndMade(const LiteralCase& c) {
  return {c.before + "(      " + c.literal + "     )" + c.after, c.before + "({ v = " + c.literal + "; }.v)" + c.after};
}

void expectSameAsMade(const std::vector<LiteralCase>& cases) {
  session([&] {
    for (const LiteralCase& c : cases) {
      const auto [inPlace, made] = inPlaceAndMade(c);
      Term ours = evalScript(inPlace), theirs = evalScript(made);
      std::string shown, want;
      const std::string out = vorl::testing::stdoutOf([&] { shown = display(ours); });
      const std::string wantOut = vorl::testing::stdoutOf([&] { want = display(theirs); });
      EXPECT_EQ(shown, want) << inPlace;
      EXPECT_EQ(out, wantOut) << inPlace;
      if (want.rfind("error ", 0) != 0) continue;
      const TermError e = errorOf(ours), wantError = errorOf(theirs);
      EXPECT_EQ(traceText(e.trace), traceText(wantError.trace)) << inPlace;
      EXPECT_EQ(e.depth, wantError.depth) << inPlace;
    }
  });
}

TEST(FormatScripts, ALiteralReadInPlaceFillsAsItsValue) {
  const std::string fn = "(fun n: !format ";
  expectSameAsMade({
      {"!format \"{{a}}\" ", "{ a = 1; }", ""},
      {"!format \"x{{a}}y{{b}}z\" ", "{ b = \"two\"; a = !add 1 2; }", ""},
      {"!format \"{{a}}{{a}}\" ", "{ a = !sub 2 7; }", ""},
      {"!format \"{{a}}\" ", "{ a = 1; a = 2; }", ""},
      {"!format \"{{a}}-{{b}}-{{a}}\" ", "{ a = !trace \"a\" 1; b = !trace \"b\" \"t\"; }", ""},
      {"!format \"{{b}}{{a}}\" ", "{ a = !trace \"a\" 1; b = !trace \"b\" 2; }", ""},
      {"!format \"{{missing}}\" ", "{ a = 1; }", ""},
      {"!format \"{{a}}{{m}}\" ", "{ a = !trace \"a\" 1; }", ""},
      {"!format \"{{m}}{{a}}\" ", "{ a = !throw \"never\"; }", ""},
      {"!format \"{{a}}{{b}}\" ", "{ a = !throw \"first\"; b = !throw \"second\"; }", ""},
      {"!format \"{{a}}{{b\" ", "{ a = !trace \"not reached\" 1; }", ""},
      {"!format \"{{a}}\" ", "{ a = !div 1 0; }", ""},
      {"!format \"{{a}}\" ", "{ a = !add \"x\" 1; }", ""},
      {"!format \"{{a}}\" ", "{ a = undefined; }", ""},
      {"!format \"{{a}}\" ", "{ a = (fun x: !add x 1) 4; }", ""},
      {"!format \"{{a}}\" ", "{ a = (fun x: !throw x) \"thrown\"; }", ""},
      {"!format \"{{a}}\" ", "{ a = (fun x: \"text\") 1; }", ""},
      {"!format \"{{l}}\" ", "{ l = (fun x: [x (!throw \"inside\")]) 1; }", ""},
      {"!format \"{{a}}\" ", "{ a = (fun x: (fun y: !throw y) x) \"twice\"; }", ""},
      {"!format \"{{a}}\" ", "{ a = { b = \"field\"; }.b; }", ""},
      {"!format \"{{a}}\" ", "{ a = { b = 1; }.c; }", ""},
      {"!format \"{{l}}|{{d}}|{{t}}\" ", "{ l = [1 \"x\"]; d = { k = 2; }; t = <T> 1; }", ""},
      {"!format \"{{a}}\" ", "{ a = \"{{b}}\"; b = 1; }", ""},
      {"!format \"{{a}}\" ", "{ a.b = 1; }", ""},
      {"!format \"{{a}}\" ", "rec { a = b; b = 2; }", ""},
      {"!format \"{{a}}{{b}}{{c}}{{d}}{{e}}{{f}}{{g}}{{h}}{{i}}\" ",
       "{ a = 1; b = 2; c = 3; d = 4; e = 5; f = 6; g = 7; h = 8; i = 9; }", ""},
      {"!format \"{{q}}\" ",
       "{ a = 1; b = 2; c = 3; d = 4; e = 5; f = 6; g = 7; h = 8; i = 9; j = 1; k = 2; l = 3; m = 4; n = 5; o = 6; p = 7; q = 8; }",
       ""},
      {fn + "\"{{k}}\" ", "{ k = n; }", ") 5"},
      {fn + "\"{{k}}\" ", "{ k = !add n 1; }", ") (!add 2 3)"},
      {fn + "\"{{k}}\" ", "{ k = !div 1 n; }", ") 0"},
      {fn + "\"{{k}}\" ", "{ k = n; }", ") \"text\""},
      {fn + "\"{{k}}\" ", "{ k = n; }", ") (!throw \"argument\")"},
      {fn + "n ", "{ k = 1; }", ") \"{{k}}\""},
      {fn + "n ", "{ k = 1; }", ") 7"},
  });
}

TEST(FormatKeyedLookup, AKeyFilledFromALiteralInPlaceSelectsAsItsValue) {
  const std::string fn = "(fun n: { r0 = \"zero\"; r1 = !add n 1; r2 = !throw \"unselected\"; }[!format \"r{{k}}\" ";
  expectSameAsMade({
      {fn, "{ k = !div 1 (!add n 1); }", "]) 0"},
      {fn, "{ k = !div 1 (!add n 1); }", "]) 4"},
      {fn, "{ k = n; }", "]) 3"},
      {fn, "{ k = n; }", "]) (!throw \"argument\")"},
      {fn, "{ k = !div 1 n; }", "]) 0"},
      {fn, "{ j = n; }", "]) 0"},
      {fn, "{ k = [n]; }", "]) 0"},
      {fn, "{ k.a = n; }", "]) 0"},
      {fn, "rec { k = n; }", "]) 1"},
      {"{ r0 = 1; r0 = 2; }[!format \"r{{k}}\" ", "{ k = 0; k = 1; }", "]"},
      {"rec { r0 = r1; r1 = \"one\"; }[!format \"r{{k}}\" ", "{ k = 0; }", "]"},
      {"{ r0.a = 1; }[!format \"r{{k}}\" ", "{ k = 0; }", "]"},
      {"[1][!format \"r{{k}}\" ", "{ k = 0; }", "]"},
      {"{ d = { r0 = \"zero\"; }; }.d[!format \"r{{k}}\" ", "{ k = 0; }", "]"},
      {"{ d = { r0 = \"zero\"; }; }.d[!format \"r{{k}}\" ", "{ k = 1; }", "]"},
      {"(fun d: d[!format \"r{{k}}\" ", "{ k = 0; }", "]) { r0 = !add 1 2; }"},
      {"(fun d: d[!format \"r{{k}}\" ", "{ k = 0; }", "]) (!throw \"no dictionary\")"},
      {"(fun d: d[!format \"r{{k}}\" ", "{ k = 0; }", "]) \"text\""},
      {"(!map (fun d: d[!format \"r{{k}}\" ", "{ k = 0; }", "]) { a = { r0 = \"zero\"; }; }).a"},
      {"(!map (fun d: d[!format \"r{{k}}\" ", "{ k = 1; }", "]) { a = { r0 = \"zero\"; }; }).a"},
      {"(!map (fun d: d[!format \"r{{k}}\" ", "{ k = 0; }", "]) { a = { r0 = !throw \"selected\"; }; }).a"},
      {"(!map (fun n: { r0 = !throw \"zero\"; r1 = !add n 1; }[!format \"r{{k}}\" ", "{ k = !div 1 (!add n 1); }",
       "]) { a = 0; b = 3; }).a"},
      {"(!map (fun n: { r0 = !throw \"zero\"; r1 = !add n 1; }[!format \"r{{k}}\" ", "{ k = !div 1 n; }",
       "]) { a = 0; b = 3; }).a"},
  });
}

// A key's site read again and again (what its template reads of its literal is kept with the
// template) selects at each reading as the same key of the made literal does: placeholders in
// either order, a name given twice, a name repeated in the template, a name the literal lacks.
TEST(FormatKeyedLookup, AKeyReadAgainSelectsAsItsValueEachTime) {
  const auto each = [](const std::string& dict, const std::string& key) {
    return "!map (fun n: " + dict + "[!format \"" + key + "\" ";
  };
  expectSameAsMade({
      {each("{ r0 = \"zero\"; r1 = !add n 1; }", "r{{k}}"), "{ k = !div 1 (!add n 1); }", "]) [0 3 0 5]"},
      {each("{ r01 = n; r10 = !sub 0 n; }", "r{{a}}{{b}}"), "{ b = !sub 1 (!div 1 (!add n 1)); a = !div 1 (!add n 1); }",
       "]) [0 4 0 4]"},
      {each("{ r1 = n; r7 = 0; }", "r{{k}}"), "{ k = 1; k = n; }", "]) [7 8 7]"},
      {each("{ r00 = \"twice\"; r11 = \"once\"; }", "r{{k}}{{k}}"), "{ k = !div 1 (!add n 1); }", "]) [0 2 0]"},
      {each("{ r0 = 0; }", "r{{j}}"), "{ k = n; }", "]) [0 1]"},
      {each("{ r0 = 0; }", "r{{k}}"), "{ k = n; }", "]) [0 1]"},
      // Keys picked by their integer: names that are no integer's text between the two texts
      // (a minus sign before zero, a leading zero, nothing at all between them) are no such key, the first of two
      // bindings of a name is the one read, and a key the literal lacks fails as its text.
      {each("{ r-1x = \"minus\"; r1x = \"one\"; r01x = \"lead\"; r-01x = \"both\"; rx = \"none\"; }", "r{{k}}x"),
       "{ k = n; }", "]) [1 (!sub 0 1) 1]"},
      {each("{ r01x = \"lead\"; r-01x = \"both\"; rx = \"none\"; r-0x = 0; }", "r{{k}}x"), "{ k = n; }", "]) [1 1]"},
      {each("{ r2 = \"first\"; r2 = \"second\"; r3 = n; }", "r{{k}}"), "{ k = !add n 1; }", "]) [1 2 1]"},
      {each("{ r0 = \"zero\"; }", "r{{k}}"), "{ k = n; }", "]) [0 1]"},
      {each("{ r9223372036854775807 = \"most\"; r-9223372036854775808 = \"least\"; }", "r{{k}}"),
       "{ k = n; }", "]) [9223372036854775807 (!sub (!sub 0 9223372036854775807) 1)]"},
      // A placeholder that takes a text, and literals not read in place.
      {each("{ r0 = \"zero\"; rx = \"text\"; }", "r{{k}}"), "{ k = n; }", "]) [0 \"x\" 0]"},
      {each("{ r0 = \"zero\"; r1.a = 1; }", "r{{k}}"), "{ k = n; }", "]) [0 0]"},
      {each("rec { r0 = r1; r1 = \"one\"; }", "r{{k}}"), "{ k = n; }", "]) [0 1]"},
      {each("{ r0 = 0; r1 = 1; r2 = 2; r3 = 3; r4 = 4; r5 = 5; r6 = 6; r7 = 7; r8 = 8; r9 = 9; r10 = 10; r11 = 11; r12 = "
            "12; r13 = 13; r14 = 14; r15 = 15; r16 = 16; }",
            "r{{k}}"),
       "{ k = n; }", "]) [16 0 16]"},
      // Placeholders' integers of every kind: nested and deep applications, a division by zero,
      // an operand that is no integer, an unbound name, a builtin that takes no integers.
      {each("{ r0 = \"zero\"; r1 = \"one\"; r2 = \"two\"; }", "r{{k}}"),
       "{ k = !mod (!add (!mul n 3) (!sub n (!div n 2))) 3; }", "]) [0 1 2 5 0]"},
      {each("{ r0 = \"zero\"; r1 = \"one\"; }", "r{{k}}"),
       "{ k = !add 1 (!add 1 (!add 1 (!add 1 (!add 1 (!add 1 (!add 1 (!add 1 (!sub n 8)))))))); }", "]) [0 1 0]"},
      {each("{ r0 = \"zero\"; r1 = \"one\"; }", "r{{k}}"), "{ k = !div 1 n; }", "]) [1 0]"},
      {each("{ r0 = \"zero\"; r1 = \"one\"; }", "r{{k}}"), "{ k = !add n \"x\"; }", "]) [1 1]"},
      {each("{ r0 = \"zero\"; r1 = \"one\"; }", "r{{k}}"), "{ k = !add n m; }", "]) [1 1]"},
      {each("{ r0 = \"zero\"; r1 = \"one\"; }", "r{{k}}"), "{ k = (!under { a = 0; } { a = n; }).a; }", "]) [1 0 1]"},
      {"def m = 1;\n" + each("{ r1 = \"one\"; r2 = \"two\"; }", "r{{k}}"), "{ k = !add n m; }", "]) [1 0 1]"},
      // Two placeholders, or none.
      {each("{ r12 = \"both\"; }", "r{{a}}{{b}}"), "{ a = 1; b = !add n 1; }", "]) [1 1]"},
      {each("{ r = \"plain\"; }", "r"), "{ k = n; }", "]) [1 1]"},
  });
}

// A key is made on the stack while it is short and in a string once it is not: keys of every
// length, and a repeated placeholder or a text value that takes a key past that room, select as
// the same key of the made literal does, and a key the literal lacks is named in full.
TEST(FormatKeyedLookup, AKeyOfAnyLengthSelectsAsItsValue) {
  const auto keyed = [](const std::string& name) {
    return "{ " + name + " = \"hit\"; other = 1; }[!format ";
  };
  const std::vector<std::string> names = {
      std::string(46, 'p') + "0", std::string(47, 'p') + "0", std::string(48, 'p') + "0", std::string(100, 'p') + "0"};
  std::vector<LiteralCase> cases;
  for (const std::string& name : names) {
    const std::string prefix = name.substr(0, name.size() - 1);
    cases.push_back({keyed(name) + "\"" + prefix + "{{k}}\" ", "{ k = 0; }", "]"});
    cases.push_back({keyed(name) + "\"{{k}}0\" ", "{ k = \"" + prefix + "\"; }", "]"});
    cases.push_back({keyed(name) + "\"" + prefix + "{{k}}\" ", "{ k = 1; }", "]"});  // lacking
  }
  const std::string half(30, 'h');
  cases.push_back({keyed(half + "-" + half) + "\"{{k}}-{{k}}\" ", "{ k = \"" + half + "\"; }", "]"});
  cases.push_back({keyed("a" + half + "a" + half) + "\"{{k}}{{j}}{{k}}{{j}}\" ", "{ k = \"a\"; j = \"" + half + "\"; }",
                   "]"});
  cases.push_back({keyed(half + "1" + half + "1") + "\"" + half + "{{k}}" + half + "{{k}}\" ", "{ k = !add 0 1; }",
                   "]"});
  expectSameAsMade(cases);
}

// A lookup in a literal that the literal cannot answer in place (a field it lacks, a dotted or
// recursive binding) reads the field of the literal's value, as the lookup of a made value does:
// the same value, or the same error with the literal's own place in its trace.
struct TracedCase {
  std::string script;
  std::string want;
  std::string trace;  // of an error
};

TEST(FormatKeyedLookup, ALiteralThatCannotAnswerInPlaceIsReadAsItsValue) {
  const std::vector<TracedCase> cases = {
      {"{ a = 1; }[\"b\"]", "error CustomError \"Cannot get field 'b'\"",
       "evaluation of an application 1-16; dict 1-11"},
      {"{ a.b = 1; }[\"a\"].b", "1", ""},
      {"{ a.b = 1; a.c = 2; }[\"a\"].c", "2", ""},
      {"rec { a = b; b = \"rec\"; }[\"a\"]", "rec", ""},
      {"{ a = !throw \"selected\"; b = 1; }[\"a\"]", "error CustomError \"selected\"",
       "evaluation of an application 1-39; evaluation of an application 7-24"},
      {"{ r0 = 1; }[!format \"r{{k}}\" { k = 1; }]", "error CustomError \"Cannot get field 'r1'\"",
       "evaluation of an application 1-41; dict 1-12"},
      {"(!map (fun n: { a = n; }[\"b\"]) { x = 1; }).x", "error CustomError \"Cannot get field 'b'\"",
       "evaluation of an application 1-45; function body 7-31; evaluation of an application 15-30; dict 15-25"},
      {"(!map (fun n: { a = 1; }[!format \"{{k}}\" { k = n; }]) { x = \"b\"; }).x",
       "error CustomError \"Cannot get field 'b'\"",
       "evaluation of an application 1-70; function body 7-54; evaluation of an application 15-53; dict 15-25"},
  };
  session([&] {
    for (const TracedCase& c : cases) {
      const Term value = evalScript(c.script);
      EXPECT_EQ(display(value), c.want) << c.script;
      if (c.want.rfind("error ", 0) == 0) {
        EXPECT_EQ(traceText(errorOf(value).trace), c.trace) << c.script;
      }
    }
  });
}

// A template written once is filled anew at every evaluation there, each with its own
// variables, and templates written at other places keep their own texts.
TEST(FormatScripts, ATemplateWrittenOnceFillsAtEveryEvaluation) {
  expectScriptDisplays({
      {"!map (fun n: !format \"<{{n}}>\" { n = n; }) [1 2 3]", "[<1> <2> <3>]"},
      {"!map (fun n: [(!format \"<{{n}}>\" { n = n; }) (!format \"({{n}})\" { n = n; })]) [1 2]",
       "[[<1> (1)] [<2> (2)]]"},
      {"!map (fun t: !format t { n = 1; }) [\"<{{n}}>\" \"{{n}}{{n}}\" \"-\"]", "[<1> 11 -]"},
      {"!map (fun n: { r0 = \"no\"; r1 = \"yes\"; }[!format \"r{{k}}\" { k = !div 1 (!add n 1); }]) [0 1 0]",
       "[yes no yes]"},
      {"!map (fun n: [({ a0 = \"p\"; a1 = \"q\"; }[!format \"a{{k}}\" { k = n; }]) "
       "({ b0 = \"r\"; b1 = \"s\"; }[!format \"b{{k}}\" { k = n; }])]) [0 1 0]",
       "[[p r] [q s] [p r]]"},
      {"!map (fun t: { a1 = \"x\"; b1 = \"y\"; }[!format t { k = 1; }]) [\"a{{k}}\" \"b{{k}}\" \"a{{k}}\"]", "[x y x]"},
  });
}

TEST(FormatScripts, AVariableUsedTwiceIsComputedOnce) {
  session([] {
    std::string out = vorl::testing::stdoutOf([] {
      EXPECT_EQ(display(evalScript("!format \"{{a}}-{{a}}\" { a = !trace \"computed\" 3; }")), "3-3");
    });
    EXPECT_EQ(out, "computed\n");
  });
}

}  // namespace
}  // namespace zarn::script
