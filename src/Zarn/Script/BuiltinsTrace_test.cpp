// trace, throw and env: what trace writes and when, the deep error of throw, and variables of
// the process environment read as text.
#include "src/Zarn/Script/BuiltinsTrace.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/Data/VORL/VORLTesting.hpp"
#include "src/Zarn/Script/Common_Output.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

struct TraceCase {
  std::string script;
  std::string display;  // of the value
  std::string written;  // to standard output
};

TEST(TraceScripts, WritesTheMessageOnceWhenTheValueIsNeeded) {
  // The written column counts how often an action runs. The shared t in [t t t] is forced three
  // times but writes once, whereas p is a partial application, so p 1 and p 2 each write. A first
  // operand that is not a text fails in the pattern, before anything is written.
  const std::vector<TraceCase> cases = {
      {"!trace \"m\" 5", "5", "m\n"},
      {"!trace \"\" 5", "5", "\n"},
      {"!trace \"two\nlines %s %d\" 1", "1", "two\nlines %s %d\n"},
      {"!trace \"caf\xc3\xa9\" 1", "1", "caf\xc3\xa9\n"},
      {"with { t = !trace \"unused\" 1; }; 2", "2", ""},
      {"with { t = !trace \"once\" 1; }; [t t t]", "[1 1 1]", "once\n"},
      {"with { p = !trace \"each\"; }; [(p 1) (p 2)]", "[1 2]", "each\neach\n"},
      {"[(!trace \"first\" 1) (!trace \"second\" 2)]", "[1 2]", "first\nsecond\n"},
      {"!trace \"outer\" (!trace \"inner\" 1)", "1", "outer\ninner\n"},
      // The value is passed on unforced, error or not.
      {"!trace \"still written\" (!throw \"passed on\")", "error CustomError \"passed on\"", "still written\n"},
      {"!trace 5 1", "error InvalidAtomShape (Some StringPattern)", ""},
      {"!trace 5", "error InvalidAtomShape (Some StringPattern)", ""},
      {"!trace (!throw \"message\") 1", "error CustomError \"message\"", ""},
      {"!map (fun x: !trace \"mapped\" x) [1 2]", "[1 2]", "mapped\nmapped\n"},
      {"with { l = !map (fun x: !trace \"mapped\" x) [1 2]; }; 0", "0", ""},
  };
  session([&] {
    for (const TraceCase& c : cases) {
      std::string shown;
      // Both evaluation and display must run inside the capture, because the line is written while
      // display forces the value.
      std::string out = vorl::testing::stdoutOf([&] { shown = display(evalScript(c.script)); });
      EXPECT_EQ(shown, c.display) << c.script;
      EXPECT_EQ(out, c.written) << c.script;
    }
  });
}

TEST(TraceScripts, LinesKeepTheirPlaceAmongOtherStandardOutput) {
  session([] {
    std::string out = vorl::testing::stdoutOf([] {
      writeStandardOutput("before ");
      // Only builds the term. The traced line must therefore come after "forced: " and not
      // directly after "before ".
      Term t = evalScript("!trace \"traced\" 1");
      writeStandardOutput("forced: ");
      display(t);
      writeStandardOutput("after\n");
    });
    EXPECT_EQ(out, "before forced: traced\nafter\n");
  });
}

TEST(ThrowScripts, ATextBecomesADeepErrorValue) {
  expectScriptDisplays({
      {"!throw \"m\"", "error CustomError \"m\""},
      {"!throw \"\"", "error CustomError \"\""},
      {"!throw 3", "error InvalidAtomShape (Some StringPattern)"},
      {"!throw [\"m\"]", "error InvalidShape (Some (AtomPattern StringPattern))"},
      {"!throw (!throw \"inner\")", "error CustomError \"inner\""},
  });
  session([] {
    TermError e = errorOf(evalScript("!throw \"m\""));
    // The depth that throwBuiltin passes to customErrorTerm.
    EXPECT_EQ(e.depth, 10);
    // The script is 10 characters long, and the range 1-11 names its first column and the column
    // just past its end.
    EXPECT_EQ(traceText(e.trace), "evaluation of an application 1-11");
    // Here the text pattern rejects the integer before throwBuiltin is called, so the error is an
    // ordinary mismatch at depth 0.
    EXPECT_EQ(errorOf(evalScript("!throw 3")).depth, 0);
    // Through the matcher a depth-10 error beats a shallow sibling mismatch: an integer
    // first operand of add would be found, but its failure is shallower.
    EXPECT_EQ(errorOf(evalScript("!add (!throw \"deep\") 1")).depth, 10);
  });
}

TEST(ThrowBuiltin, ItsDepthWinsOverAMismatchOfASiblingAlternative) {
  session([] {
    // {a: integer} or else {b: integer}: a value without "a" fails the first alternative one
    // level deep; the second decides only when its own failure goes deeper.
    auto field = [](const char* name) {
      return structPattern(fieldPattern(nilPattern(), name, atomPattern<AtomPattern::IntPattern>()));
    };
    auto pattern = altPattern(field("a"), field("b"));
    // Applies the definition's term directly, without parsing a script, so that the pattern below
    // meets the bare error value.
    Term thrown = applyTerm(throwBuiltinDef().value(testEnv()), textV("thrown"));
    struct Case {
      Term b;
      std::string shape;
      std::int64_t depth;
    };
    // The field b adds one level to an error inside it. The thrown error comes to 10 + 1 = 11 and
    // beats the missing field a at depth 1. The text "x" and the depth-0 error both come to 0 + 1
    // = 1, which is only a tie, and then the first alternative's error stays.
    const Case cases[] = {
        {thrown, "CustomError \"thrown\"", 11},
        {textV("x"), "NotAField \"a\" [\"b\"]", 1},
        {errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{"shallow"}}}), "NotAField \"a\" [\"b\"]", 1},
    };
    for (const Case& c : cases) {
      // matchPattern returns an action, and the trailing call runs it. Index 0 of the result holds
      // the error, index 1 the matched value.
      MatchResult<Either<std::pair<Unit, std::int64_t>, std::pair<Unit, std::int64_t>>> r =
          matchPattern(pattern, dictV({{"b", c.b}}))();
      // Must stop the test on failure, since std::get<0> throws when the match has succeeded.
      ASSERT_EQ(r.index(), 0u) << c.shape;
      EXPECT_EQ(shapeText(std::get<0>(r)), c.shape);
      EXPECT_EQ(std::get<0>(r).depth, c.depth) << c.shape;
    }
  });
}

// Sets and restores process environment variables around a test.
class Environment {
public:
  // The old value has to be remembered before setenv overwrites it; unset follows the same order.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Puts back each remembered variable when the test's scope ends, also after a failed assertion.
  // A variable that was not set before is removed instead of being left empty.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

private:
  void remember(const std::string& name) {
    // Only the first call for a name records anything. A test that sets a variable to "first" and
    // then to "second" still gets back the value from before both.
    if (saved_.count(name)) return;
    // The text is copied into saved_ at once, because a later setenv or unsetenv may invalidate
    // the pointer from getenv.
    const char* v = ::getenv(name.c_str());
    saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Maps a name to its earlier value; nullopt means it was unset, which differs from an empty
  // string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(EnvScripts, VariablesSetUnsetAndEmpty) {
  Environment environment;
  environment.set("ZARN_TEST_SET", "value %s");
  environment.set("ZARN_TEST_EMPTY", "");
  environment.unset("ZARN_TEST_UNSET");
  // The literal is split after \xff because a following b would be read as another hex digit of
  // the escape. The lone FF gives one replacement and the unfinished E2 82 gives two.
  environment.set("ZARN_TEST_BYTES", "a\xff" "b\xe2\x82");
  environment.set("ZARN_TEST_UTF8", "\xe2\x82\xac");
  // The environment entry reads "A=B=C". A lookup that split at the last '=' would wrongly find a
  // variable "A=B" with the value "C".
  environment.set("A", "B=C");
  environment.set("ZARN_TEST_\xc3\xa9", "accented");
  expectScriptDisplays({
      {"!env \"ZARN_TEST_SET\"", "value %s"},
      {"$ZARN_TEST_SET", "value %s"},
      {"!env \"ZARN_TEST_EMPTY\"", ""},
      {"!env \"ZARN_TEST_UNSET\"", "error CustomError \"Undefined environment variable 'ZARN_TEST_UNSET'\""},
      {"$ZARN_TEST_UNSET", "error CustomError \"Undefined environment variable 'ZARN_TEST_UNSET'\""},
      {"!env \"\"", "error CustomError \"Undefined environment variable ''\""},
      {"!env \"%s\"", "error CustomError \"Undefined environment variable '%s'\""},
      {"!env \"ZARN_TEST_BYTES\"", "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"!env \"ZARN_TEST_UTF8\"", "\xe2\x82\xac"},
      {"!env \"ZARN_TEST_\xc3\xa9\"", "accented"},
      // A name is compared whole: it never reaches into another variable's value.
      {"!env \"A=B\"", "error CustomError \"Undefined environment variable 'A=B'\""},
      {"!env \"A\"", "B=C"},
      {"!env 1", "error InvalidAtomShape (Some StringPattern)"},
      {"!env (!throw \"name\")", "error CustomError \"name\""},
  });
  // An unset variable is a shallow error, unlike the depth 10 of throw.
  session([] { EXPECT_EQ(errorOf(evalScript("!env \"ZARN_TEST_UNSET\"")).depth, 0); });
}

TEST(EnvScripts, EveryApplicationReadsTheEnvironmentWhenItIsForced) {
  Environment environment;
  environment.set("ZARN_TEST_LATER", "first");
  session([&] {
    // The term stays unforced while the variable changes, so display sees "second". Had evalScript
    // read the variable already, it would show "first".
    Term t = evalScript("!env \"ZARN_TEST_LATER\"");
    environment.set("ZARN_TEST_LATER", "second");
    EXPECT_EQ(display(t), "second");
    EXPECT_EQ(display(evalScript("!env \"ZARN_TEST_LATER\"")), "second");
  });
}

TEST(EnvBuiltin, UndecodableBytesBecomeOneReplacementEach) {
  // Covers a stray byte, a sequence cut short, the overlong form C0 AF after a valid euro sign,
  // and the encoded surrogate ED A0 80. Each rejected byte counts by itself, so the surrogate
  // gives three replacements, not one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82\xac\xc0\xaf!", "\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd!"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeUtf8Lossy(in), want);
}

}  // namespace
}  // namespace zarn::script
