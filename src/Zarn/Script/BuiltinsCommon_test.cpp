/*
 * Exercises the builtin combinators and definition records by building small builtins, applying
 * them one argument at a time and looking at labels, results and errors. Laziness and sharing are
 * checked in two ways: counters held by shared_ptr record how often a match, an implementation or
 * a value maker ran, and cell() comparisons tell whether two terms are the same object or merely
 * equal. The stage tests cover how arguments travel to the implementation, and the record tests
 * cover when a value is made, who shares it and how long it lives.
 */
#include "src/Zarn/Script/BuiltinsCommon.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

using Int = std::int64_t;
const TermPattern<Int>& integer() {
  static const TermPattern<Int> p = atomPattern<AtomPattern::IntPattern>();
  return p;
}
const TermPattern<std::string>& text() {
  static const TermPattern<std::string> p = atomPattern<AtomPattern::StringPattern>();
  return p;
}

// Forces the term first, so a deferred function is labelled too. Anything else comes back as a
// descriptive text instead of a null access, so a failed comparison shows the value that was
// there.
std::string labelOf(const Term& t) {
  const auto* f = forceTerm(t).unMu().attachNode.getIf<TermNode::Function>();
  return f ? f->fn.label.str() : "<not a function: " + display(t) + ">";
}

// An integer pattern that counts how often it is matched.
TermPattern<Int> countingInteger(std::shared_ptr<int> matches) {
  // The mapped function receives an Int, so the counter moves only once the integer pattern has
  // accepted the argument; a rejected argument is not counted. Index 1 of the result is the
  // success side, index 0 the error side.
  return mapPattern<Int, Int>([matches](const Int& n) {
    ++*matches;
    return MatchResult<Int>(std::in_place_index<1>, n);
  }, integer());
}

// Three arguments (text, integer, integer) joined in argument order; counts its runs.
Term joinThree(std::shared_ptr<int> runs) {
  using Args = std::pair<std::string, std::pair<Int, Int>>;
  // The nested stage makers only describe the builtin; the call with a name and an implementation
  // builds the first stage. Their nesting gives the argument type its shape: the text is a.first,
  // the two integers are a.second.first and a.second.second.
  return stage2(text(), stage2(integer(), stage1(integer())))(
      "join", [runs](const Args& a) -> TermAction {
        ++*runs;
        return pureAction(textV(a.first + std::to_string(a.second.first) + std::to_string(a.second.second)));
      });
}

TEST(BuiltinStages, EachStageIsLabelledWithOneMoreUnderscore) {
  session([] {
    auto runs = std::make_shared<int>(0);
    Term f = joinThree(runs);
    EXPECT_EQ(labelOf(f), "<!join>");
    Term f1 = applyTerm(f, textV("x"));
    EXPECT_EQ(labelOf(f1), "<!join _>");
    Term f2 = applyTerm(f1, intV(1));
    EXPECT_EQ(labelOf(f2), "<!join _ _>");
    // Two of three arguments are in, and each was matched when applied, yet the implementation has
    // not run. Only the last stage calls it, which the count of 1 after the third argument
    // confirms.
    EXPECT_EQ(*runs, 0);
    EXPECT_EQ(display(applyTerm(f2, intV(2))), "x12");
    EXPECT_EQ(*runs, 1);
    EXPECT_TRUE(f.unMu().attachVal.empty());
    EXPECT_TRUE(f2.unMu().attachVal.empty());
  });
}

TEST(BuiltinStages, TheFirstFailingArgumentDecidesAndLaterOnesAreNeverForced) {
  session([] {
    auto runs = std::make_shared<int>(0);
    auto forced = std::make_shared<int>(0);
    struct Case {
      std::vector<Term> args;
      std::string shape;
      std::string trace;
    };
    // Each case fails at a different position: the first, the second (twice) and the third
    // argument. A text where an integer is wanted is an atom of the wrong kind and gives
    // InvalidAtomShape, while a list is no atom at all and gives InvalidShape. The last case
    // passes an error value, which must keep its depth of 7 and gain its own annotation as trace.
    const Case cases[] = {
        {{intV(1, anns({{"arg", Sp{3, 4}}})), countedV(forced, intV(1)), countedV(forced, intV(2))},
         "InvalidAtomShape (Some StringPattern)", "arg 3-4"},
        {{textV("a"), textV("b", anns({{"second", Sp{5, 7}}})), countedV(forced, intV(2))},
         "InvalidAtomShape (Some IntPattern)", "second 5-7"},
        {{textV("a"), listV({}, anns({{"list", Sp{1, 3}}})), countedV(forced, intV(2))},
         "InvalidShape (Some (AtomPattern IntPattern))", "list 1-3"},
        {{textV("a"), intV(1), errorTerm(TermError{7, {}, ErrorShape{ErrorShape::CustomError{"inner"}}}, anns({{"e", Sp{2, 9}}}))},
         "CustomError \"inner\"", "e 2-9"},
    };
    for (const Case& c : cases) {
      Term t = joinThree(runs);
      // The loop goes on applying arguments after one has failed. From then on t is an error
      // value, which absorbs the rest without looking at them, so the counted arguments that
      // follow must stay unforced.
      for (const Term& a : c.args) t = applyTerm(t, a);
      TermError e = errorOf(t);
      EXPECT_EQ(shapeText(e), c.shape);
      EXPECT_EQ(traceText(e.trace), c.trace);
      EXPECT_EQ(e.depth, c.shape == "CustomError \"inner\"" ? 7 : 0);
    }
    EXPECT_EQ(*runs, 0);
    EXPECT_EQ(*forced, 0);
  });
}

TEST(BuiltinStages, APartialApplicationKeepsItsMatchedArgument) {
  session([] {
    auto matches = std::make_shared<int>(0);
    auto runs = std::make_shared<int>(0);
    Term sub = stage2(countingInteger(matches), stage1(integer()))("sub", [runs](const std::pair<Int, Int>& a) {
      ++*runs;
      return pureAction(intV(a.first - a.second));
    });
    Term ten = applyTerm(sub, intV(10));
    EXPECT_EQ(display(applyTerm(ten, intV(1))), "9");
    EXPECT_EQ(display(applyTerm(ten, intV(2))), "8");
    // The stage returned for 10 holds the matched value, not the argument term. Applying it to 1
    // and then to 2 therefore runs the implementation twice (10 - 1 = 9, 10 - 2 = 8) but matches
    // the first argument only once.
    EXPECT_EQ(*matches, 1);
    EXPECT_EQ(*runs, 2);
  });
}

TEST(BuiltinStages, ArgumentsReachTheImplementationAsMatchedAndResultsAsGiven) {
  session([] {
    auto forced = std::make_shared<int>(0);
    std::optional<Term> seen;
    Term keep = stage2(text(), stage1(anyTerm()))("trace", [&seen](const std::pair<std::string, Term>& a) {
      seen = a.second;
      return pureAction(intV(5, anns({{"own", Sp{8, 9}}})));
    });
    Term arg = countedV(forced, intV(1));
    Term r = applyTerm(applyTerm(keep, textV("m")), arg);
    // The result carries exactly the annotations the implementation gave it; the stages add none
    // of their own.
    EXPECT_EQ(traceText(r.unMu().attachVal), "own 8-9");
    // anyTerm hands over the very term it was given, so the cells are identical and the counted
    // thunk has not run.
    EXPECT_EQ(seen->cell(), arg.cell());
    EXPECT_EQ(*forced, 0);
    // An error value given where any value is accepted is no failure of the stage.
    Term bad = errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{"x"}}});
    EXPECT_EQ(display(applyTerm(applyTerm(keep, textV("m")), bad)), "5");
    EXPECT_EQ(seen->cell(), bad.cell());
  });
}

TEST(BuiltinStages, TheWrappedFormsHoldTheLabelAndFunctionOfThePair) {
  session([] {
    auto [label, fn] = builtin2(integer(), stage1(integer()), "sub",
                                [](const std::pair<Int, Int>& a) { return pureAction(intV(a.first - a.second)); });
    EXPECT_EQ(label.str(), "<!sub>");
    // Calling the raw function gives an action, and the second pair of parentheses runs it. This
    // is the path for callers that use builtin2 directly, without a term around the function.
    Term rest = fn(intV(10))();
    EXPECT_EQ(labelOf(rest), "<!sub _>");
    EXPECT_EQ(display(applyTerm(rest, intV(3))), "7");
    Term wrapped = builtin2Term(integer(), stage1(integer()), "mul",
                                [](const std::pair<Int, Int>& a) { return pureAction(intV(a.first * a.second)); });
    EXPECT_EQ(labelOf(wrapped), "<!mul>");
    EXPECT_EQ(display(applyTerm(applyTerm(wrapped, intV(6)), intV(7))), "42");
    Term one = builtin1Term(text(), "throw", [](const std::string& s) { return pureAction(textV(s + "!")); });
    EXPECT_EQ(labelOf(one), "<!throw>");
    EXPECT_EQ(display(applyTerm(one, textV("x"))), "x!");
    EXPECT_EQ(shapeText(errorOf(applyTerm(one, intV(1)))), "InvalidAtomShape (Some StringPattern)");
  });
}

TEST(BuiltinStages, ExceptionsPassThrough) {
  session([] {
    // The two exception types tell the sources apart: runtime_error comes from forcing the
    // argument during the match, logic_error from the action that the implementation returned.
    Term boom = plainTerm(TermNode::TThunk{{RawString("boom"), [] () -> Term { throw std::runtime_error("store"); }}});
    Term f = stage1(integer())("f", [](const Int&) -> TermAction { return [] () -> Term { throw std::logic_error("impl"); }; });
    EXPECT_THROW(applyTerm(f, boom), std::runtime_error);
    EXPECT_THROW(applyTerm(f, intV(1)), std::logic_error);
  });
}

TEST(BuiltinRecords, ASharedRecordYieldsOneValueAndAPerEnvironmentRecordReadsItsEnvironment) {
  session([] {
    auto builds = std::make_shared<int>(0);
    BuiltinDef shared = sharedValueBuiltin("one", [builds] {
      ++*builds;
      return intV(1);
    });
    EXPECT_EQ(shared.label.str(), "builtin:one");
    // Making the record must not make the value. The first reference does that, and the second
    // one, although its environment differs, gets the same cell without another build.
    EXPECT_EQ(*builds, 0);
    Term a = shared.value(testEnv("/a"));
    Term b = shared.value(testEnv("/b"));
    EXPECT_EQ(a.cell(), b.cell());
    EXPECT_EQ(*builds, 1);

    BuiltinDef sub = sharedBuiltin("sub", stage2(integer(), stage1(integer())),
                                   [](const std::pair<Int, Int>& a) { return pureAction(intV(a.first - a.second)); });
    EXPECT_EQ(sub.value(testEnv()).cell(), sub.value(testEnv()).cell());
    EXPECT_EQ(labelOf(sub.value(testEnv())), "<!sub>");

    BuiltinDef where = mkBuiltin("where", stage1(text()), [](const Env& env) {
      return BuiltinImpl<std::string>([cwd = env.envCWD()](const std::string& s) { return pureAction(textV(cwd + s)); });
    });
    EXPECT_EQ(where.label.str(), "builtin:where");
    Term atA = where.value(testEnv("/a"));
    EXPECT_EQ(labelOf(atA), "<!where>");
    EXPECT_EQ(display(applyTerm(atA, textV("/x"))), "/a/x");
    EXPECT_EQ(display(applyTerm(where.value(testEnv("/b")), textV("/x"))), "/b/x");
    // Even two references with equal environments get separate values, because a per-environment
    // record runs its stages anew for each reference.
    EXPECT_NE(atA.cell(), where.value(testEnv("/a")).cell());
  });
}

// A copy of a table record (one per reference in a script) yields the one value even once the
// record it was copied from is gone; a record made per use keeps its value only as long as it
// or a copy of it lives.
// A shared record's value read in place is the one every reference reads, made by the first read
// of either kind; a record whose value its function makes (per use, per environment, or one of
// its own) has none to read so.
TEST(BuiltinRecords, OnlyASharedRecordsValueIsReadInPlace) {
  session([] {
    auto builds = std::make_shared<int>(0);
    BuiltinDef shared = sharedValueBuiltin("one", [builds] {
      ++*builds;
      return intV(1);
    });
    BuiltinDef copy = shared;
    // This read comes before any reference, so it has to make the value itself. Later reads
    // through shared, by either route, must find the same object and leave the count at 1.
    const Term* inPlace = sharedBuiltinValue(copy);
    ASSERT_NE(inPlace, nullptr);
    EXPECT_EQ(*builds, 1);
    EXPECT_EQ(inPlace->cell(), shared.value(testEnv("/a")).cell());
    EXPECT_EQ(sharedBuiltinValue(shared), inPlace);
    EXPECT_EQ(*builds, 1);

    BuiltinDef where = mkBuiltin("where", stage1(text()), [](const Env& env) {
      return BuiltinImpl<std::string>([cwd = env.envCWD()](const std::string& s) { return pureAction(textV(cwd + s)); });
    });
    EXPECT_EQ(sharedBuiltinValue(where), nullptr);
    EXPECT_EQ(sharedBuiltinValue(ownValueBuiltin("own", [] { return intV(2); })), nullptr);
    // A record put together by hand has a function of its own, which is not recognised as a shared
    // one, so the answer is null rather than a call to that function.
    EXPECT_EQ(sharedBuiltinValue(BuiltinDef{RawString("builtin:plain"), [](const Env&) { return intV(3); }}), nullptr);
  });
}

TEST(BuiltinRecords, CopiesOfARecordShareItsValueForAsLongAsTheRecordPromises) {
  session([] {
    for (bool perUse : {false, true}) {
      auto builds = std::make_shared<int>(0);
      auto make = [builds] {
        ++*builds;
        return intV(7);
      };
      std::optional<BuiltinDef> record = perUse ? ownValueBuiltin("seven", make) : sharedValueBuiltin("seven", make);
      // The copies are taken before any value exists and the original is then destroyed. A value
      // made through copies[0] must still reach the other two, so what the copies have in common
      // has to outlive the record they came from.
      std::vector<BuiltinDef> copies(3, *record);
      record.reset();
      // A weak pointer observes the cell without keeping it alive; a strong one would make the
      // expiry check below meaningless.
      std::weak_ptr<const Term::Cell> value = copies[0].value(testEnv()).cell();
      for (const BuiltinDef& c : copies) {
        EXPECT_EQ(c.label.str(), "builtin:seven");
        EXPECT_EQ(c.value(testEnv("/elsewhere")).cell(), value.lock()) << perUse;
      }
      EXPECT_EQ(*builds, 1) << perUse;
      copies.clear();
      EXPECT_EQ(value.expired(), perUse) << "a per-use record's value goes with its last copy";
    }
  });
}

TEST(BuiltinRecords, CatchAllsLetTheEvaluationsOwnFailuresThrough) {
  // Both failures have to come out with their own type, so a handler for general exceptions must
  // not swallow them. The runtime_error below is instead returned as an IOError value, and a body
  // that succeeds has its term passed on.
  EXPECT_THROW(catchIOError([]() -> Term { throw CyclicEvaluation(); }), CyclicEvaluation);
  EXPECT_THROW(catchIOError([]() -> Term { throw EvaluationTooDeep(); }), EvaluationTooDeep);
  Term io = catchIOError([]() -> Term { throw std::runtime_error("disk"); });
  const auto* e = io.unMu().attachNode.getIf<TermNode::Error>();
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::holds_alternative<ErrorShape::IOError>(e->error.shape.v));
  EXPECT_EQ(display(catchIOError([] { return intV(3); })), "3");
}

TEST(BuiltinRecords, NamesAreFilledInVerbatim) {
  struct Case {
    std::string format, name, want;
  };
  // The third case inserts a text that itself contains the placeholder: it must stay as inserted
  // and not be filled again. A format without a placeholder comes back unchanged.
  for (const Case& c : std::vector<Case>{{"builtin:tag:%s", "ok", "builtin:tag:ok"},
                                         {"<!%s>", "sub _", "<!sub _>"},
                                         {"x '%s'", "%s", "x '%s'"},
                                         {"none", "a", "none"}})
    EXPECT_EQ(fillName(c.format, c.name), c.want) << c.format;
}

}  // namespace
}  // namespace zarn::script
