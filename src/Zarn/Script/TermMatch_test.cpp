/*
 * These tests run the matcher on small hand-built values and compare the result or the error it
 * returns. Two helpers carry most of them: one runs a pattern against a value, the other expects a
 * failure and hands back the error so that its depth, trace and shape can be checked apart. Values
 * carry labelled spans whose columns differ within a test, so the rendered trace tells which
 * values an error passed through and in what order. Laziness is checked with shared counters that
 * go up when a deferred value is computed. The later tests cover struct chains, atom conversions,
 * very long and very deep values, and the dictionary container that the matcher reads.
 */
#include "src/Zarn/Script/TermMatch.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

// matchPattern only builds a deferred computation; the trailing call runs it here. In the result,
// index 0 holds the error and index 1 the matched value, which is why the tests look at index()
// before they take a side.
template <class R>
MatchResult<R> match(const TermPattern<R>& p, const Term& t) {
  return matchPattern(p, t)();
}
// An unexpected match is recorded as a test failure but does not stop the test: a default error is
// returned so that the caller's remaining comparisons still run. The index check has to come
// first, since std::get<0> throws when the result holds a match.
template <class R>
TermError failure(const TermPattern<R>& p, const Term& t) {
  auto r = match(p, t);
  if (r.index() == 1) {
    ADD_FAILURE() << "matched";
    return TermError{};
  }
  return std::get<0>(r);
}
// Builds an error whose text serves as its identity: tests with several possible failures read the
// text back through shapeText to see which one came out.
TermError custom(std::int64_t depth, std::string text, Trace trace = {}) {
  return TermError{depth, std::move(trace), ErrorShape{ErrorShape::CustomError{std::move(text)}}};
}
// A pattern that fails at the given depth with the text as its shape, whatever it is given.
TermPattern<std::int64_t> failsAt(std::int64_t depth, std::string text) {
  // The function sits on top of anyTerm, which accepts a value without forcing it, so the failure
  // does not depend on the value and its depth is exactly the one passed in.
  return mapPattern<std::int64_t, Term>([=](const Term&) { return MatchResult<std::int64_t>(std::in_place_index<0>, custom(depth, text)); },
                                        anyTerm());
}
const auto ints = atomPattern<AtomPattern::IntPattern>();
// One annotation, one column wide, so a label and a column are enough to predict the trace text:
// own("atom", 3) is rendered as "atom 3-4".
Annotations own(std::string label, int column) { return anns({{label, Sp{column, column + 1}}}); }

TEST(Combinators, LeaveTheValueUnforced) {
  auto runs = std::make_shared<int>(0);
  // The counter goes up when the deferred value is computed, so a count that stays 0 proves that
  // no pattern below looked inside. Comparing cells further checks that the very same term comes
  // back, not an evaluated copy.
  Term lazy = countedV(runs, intV(3));
  auto any = match(anyTerm(), lazy);
  ASSERT_EQ(any.index(), 1u);
  EXPECT_EQ(*runs, 0);
  EXPECT_EQ(std::get<1>(any).cell(), lazy.cell());
  EXPECT_EQ(match(namedPattern("n", anyTerm()), lazy).index(), 1u);
  EXPECT_EQ(match(joinPattern(purePattern(anyTerm())), lazy).index(), 1u);
  EXPECT_EQ(match(fmapPattern([](const Term&) { return 1; }, anyTerm()), lazy).index(), 1u);
  EXPECT_EQ(*runs, 0);
  Term err = errorTerm(custom(2, "e"));
  // An error term is still an ordinary value to a pattern that does not force it: it comes back as
  // a match, and its error stays inside.
  EXPECT_EQ(std::get<1>(match(anyTerm(), err)).cell(), err.cell());
}

TEST(Combinators, NamedPatternIsItsInnerPattern) {
  EXPECT_EQ(std::get<1>(match(namedPattern("number", ints), intV(4))), 4);
  // The name leaves no mark on the error: the shape shows the inner atom pattern, not "number".
  EXPECT_EQ(shapeText(failure(namedPattern("number", ints), textV("x", own("atom", 3)))), "InvalidAtomShape (Some IntPattern)");
}

TEST(Combinators, MapFailureComesWithoutTraceOrDepth) {
  // The failing function's error comes back as it was made. The value's own annotation, "atom
  // 3-4", is not put into the trace, unlike with the patterns that force the value.
  TermError e = failure(failsAt(0, "mine"), textV("x", own("atom", 3)));
  EXPECT_EQ(e.depth, 0);
  EXPECT_TRUE(e.trace.empty());
  EXPECT_EQ(shapeText(e), "CustomError \"mine\"");
  // The success path runs the inner pattern first and hands its typed result to the function: 4 is
  // matched as an integer and then doubled to 8.
  auto doubled = mapPattern<std::int64_t, std::int64_t>([](const std::int64_t& n) { return MatchResult<std::int64_t>(std::in_place_index<1>, 2 * n); }, ints);
  EXPECT_EQ(std::get<1>(match(doubled, intV(4))), 8);
}

TEST(Combinators, WithErrorKeepsDepthAndTraceAndTakesTheShape) {
  // The replacement error is given a depth of 7 and a trace entry that must both vanish; only its
  // shape may reach the result, while depth 0 and the trace "atom 3-4" come from the inner
  // failure.
  auto p = withErrorPattern(ints, custom(7, "wanted a number", Trace{TraceEntry{"ignored", at(1), at(2)}}));
  TermError e = failure(p, textV("x", own("atom", 3)));
  EXPECT_EQ(e.depth, 0);
  EXPECT_EQ(traceText(e.trace), "atom 3-4");
  EXPECT_EQ(shapeText(e), "CustomError \"wanted a number\"");
  EXPECT_EQ(std::get<1>(match(p, intV(5))), 5);
  // The text item fails at depth 0 and the list adds one level. The replacement's depth of 0 must
  // not overwrite that 1, because alternatives compare depths to choose which error to report.
  TermError deep = failure(withErrorPattern(listPattern(ints), custom(0, "w")), listV({textV("x")}, own("list", 1)));
  EXPECT_EQ(deep.depth, 1);
}

TEST(Combinators, AlternativeReportsTheDeeperFailureTheFirstOnATie) {
  // Each row gives the depth at which either side fails and the text of the error that must
  // survive. With 0 and 2 the second side got further and wins; with 3 and 3 the first is kept, so
  // the second must be strictly deeper to replace it.
  struct Case {
    int p, q;
    std::string want;
  } cases[] = {{1, 0, "p"}, {0, 0, "p"}, {0, 2, "q"}, {3, 3, "p"}};
  for (const auto& c : cases) {
    TermError e = failure(altPattern(failsAt(c.p, "p"), failsAt(c.q, "q")), intV(0));
    EXPECT_EQ(shapeText(e), "CustomError \"" + c.want + "\"") << c.p << " " << c.q;
    EXPECT_EQ(e.depth, std::max(c.p, c.q));
  }
  auto r = match(altPattern(failsAt(0, "p"), ints), intV(9));
  ASSERT_EQ(r.index(), 1u);
  // The result records which side matched: index 0 for the first pattern, index 1 for the second.
  EXPECT_EQ(std::get<1>(r).index(), 1u);
}

TEST(Combinators, AlternativeTriesTheSecondSideOnlyAfterTheFirstFailed) {
  auto runs = std::make_shared<int>(0);
  // The second pattern matches this captured probe instead of the value it is given, so the
  // counter shows whether the second side ran at all, apart from any forcing of the value itself.
  Term probe = countedV(runs, intV(1));
  auto second = fmapPattern([probe](const Term&) { return matchPattern(ints, probe)().index(); }, anyTerm());
  auto r = match(altPattern(ints, second), intV(2));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r).index(), 0u);
  EXPECT_EQ(*runs, 0);
  // What the first side forced is not computed again for the second.
  auto forcedTwice = countedV(runs, textV("t"));
  // The integer pattern has to compute the value to find that it is a text, and the string pattern
  // then reads the remembered result. The counter, still 0 before this line, therefore ends at 1
  // and not 2.
  EXPECT_EQ(match(altPattern(ints, atomPattern<AtomPattern::StringPattern>()), forcedTwice).index(), 1u);
  EXPECT_EQ(*runs, 1);
}

TEST(Forcing, EvalTermDropsTheAnnotationsOfTheForcedValue) {
  auto runs = std::make_shared<int>(0);
  // The two labels sit on different layers: "atom" on the value that the computation yields and
  // "variable" on the deferred term around it. Neither may remain on the result.
  Term t = countedV(runs, intV(3, own("atom", 5)), own("variable", 1));
  Term got = std::get<1>(match(evalTerm(), t));
  EXPECT_TRUE(got.unMu().attachVal.empty());
  EXPECT_EQ(std::get<Atom::I>(got.unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value, 3);
  EXPECT_EQ(*runs, 1);
  // Matching the same term again has to find the value already computed, so the counter stays at
  // 1.
  match(evalTerm(), t);
  EXPECT_EQ(*runs, 1);
}

TEST(Forcing, AnErrorValueFailsEveryForcingKindWithItsOwnError) {
  // Three sources feed one trace, joined from the outside in: the deferred term's "variable", the
  // error term's "atom", then the entry the error already carried. The depth of 5 must pass
  // through unchanged, since the error arises in forcing the value and not inside a container.
  Term inner = errorTerm(custom(5, "boom", Trace{TraceEntry{"made", at(9), at(10)}}), own("atom", 7));
  Term t = countedV(std::make_shared<int>(0), inner, own("variable", 1));
  // All of these must look at the value, so its stored error comes before any complaint about its
  // kind. That holds even for failPattern, whose own text "not this" must not appear, and the list
  // and struct patterns add no level because they never enter a container.
  std::vector<TermError> errors = {failure(evalTerm(), t), failure(failPattern<int>(custom(0, "not this")), t),
                                   failure(ints, t), failure(listPattern(ints), t), failure(funPattern(), t),
                                   failure(structPattern(nilPattern()), t)};
  for (const TermError& e : errors) {
    EXPECT_EQ(e.depth, 5);
    EXPECT_EQ(traceText(e.trace), "variable 1-2; atom 7-8; made 9-10");
    EXPECT_EQ(shapeText(e), "CustomError \"boom\"");
  }
}

TEST(Forcing, FailPatternPutsTheValueAnnotationsBeforeItsTrace) {
  // The pattern's error keeps its depth of 4, and its own trace entry goes behind the annotation
  // of the value it was given.
  TermError e = failure(failPattern<int>(custom(4, "f", Trace{TraceEntry{"own", at(9), at(10)}})), intV(1, own("atom", 2)));
  EXPECT_EQ(e.depth, 4);
  EXPECT_EQ(traceText(e.trace), "atom 2-3; own 9-10");
}

TEST(NodeKinds, EachKindAcceptsItsNodeAndRefusesTheOthersWithItself) {
  const Term fn = funV("f", [](const Term& x) { return x; });
  const Term act = plainTerm(TermNode::Action{{RawString("act"), [] { return intV(0); }}});
  const Term per = plainTerm(TermNode::PerSystem{{intV(0), {}}});
  // The order matters: the accepts numbers in the table below are positions in this array, so a
  // value inserted in the middle shifts the ones after it.
  const Term values[] = {fn, per, dictV({}), taggedV("A", {}), listV({}), intV(1), act};
  struct Kind {
    SomePattern pattern;
    std::size_t accepts;  // index into values
    std::string shown;
  } kinds[] = {
      {funPattern().some(), 0, "FunPattern"},
      {perSysPattern(anyTerm()).some(), 1, "PerSysPattern AnyTerm"},
      {dictPattern(anyTerm()).some(), 2, "DictPattern AnyTerm"},
      {someTaggedPattern(anyTerm()).some(), 3, "SomeTaggedPattern AnyTerm"},
      {listPattern(anyTerm()).some(), 4, "ListPattern AnyTerm"},
      {atomPattern<AtomPattern::AnyAtom>().some(), 5, "AtomPattern AnyAtom"},
      {actionPattern().some(), 6, "ActionPattern"},
  };
  for (const Kind& k : kinds)
    for (std::size_t i = 0; i < std::size(values); ++i) {
      // The same node is wrapped again under one known annotation, so a refusal has the same
      // expected trace, "value 3-4", whichever kind of value is being tried.
      Term v = mkTerm(own("value", 3), values[i].unMu().attachNode);
      MatchResult<std::any> r = matchSomePattern(k.pattern, v)();
      if (i == k.accepts) {
        EXPECT_EQ(r.index(), 1u) << k.shown;
        continue;
      }
      ASSERT_EQ(r.index(), 0u) << k.shown << " " << i;
      const TermError& e = std::get<0>(r);
      EXPECT_EQ(e.depth, 0);
      EXPECT_EQ(traceText(e.trace), "value 3-4");
      std::string shown;
      // The expected shape is rendered from the pattern node itself: a refusal must name the
      // pattern that refused, including its inner pattern, and not the kind of value it met.
      showsPrecTermPattern(shown, 0, *k.pattern.node);
      EXPECT_EQ(shapeText(e), "InvalidShape (Some " + shown + ")") << i;
    }
  for (const Term& v : values) EXPECT_EQ(matchSomePattern(evalTerm().some(), v)().index(), 1u);
  Term six = intV(6);
  // A matched function is called in two steps: applying it gives a deferred result and the second
  // call runs it. The identity function must return the very cell it was given.
  EXPECT_EQ(std::get<1>(match(funPattern(), fn))(six)().cell(), six.cell());
  EXPECT_EQ(std::get<Atom::I>(std::get<1>(match(actionPattern(), act))().unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value, 0);
}

TEST(Containers, ListStopsAtTheFirstFailingItem) {
  auto third = std::make_shared<int>(0);
  // The second item fails, so the counter on the third shows whether matching went on past it. The
  // first item matches, and its label "one" must therefore be absent from the trace.
  Term l = listV({intV(1, own("one", 2)), textV("t", own("t", 4)), countedV(third, intV(3))}, own("list", 1));
  TermError e = failure(listPattern(ints), l);
  EXPECT_EQ(e.depth, 1);
  EXPECT_EQ(traceText(e.trace), "list 1-2; t 4-5");
  EXPECT_EQ(shapeText(e), "InvalidAtomShape (Some IntPattern)");
  EXPECT_EQ(*third, 0);
  EXPECT_EQ(std::get<1>(match(listPattern(ints), listV({intV(1), intV(2)}))), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(std::get<1>(match(listPattern(ints), listV({}))).empty());
  EXPECT_TRUE(std::get<1>(match(dictPattern(ints), dictV({}))).empty());
  // A list without annotations still counts as a level: the depth becomes 1 although the trace
  // gains no entry. Depth can therefore not be worked out from the length of the trace.
  TermError bare = failure(listPattern(ints), listV({textV("t", own("t", 4))}));
  EXPECT_EQ(bare.depth, 1);
  EXPECT_EQ(traceText(bare.trace), "t 4-5");
}

TEST(Containers, NestingAddsOneLevelAndOneTracePartPerContainer) {
  // The failure sits in the second item of the second inner list. It starts at depth 0, becomes 1
  // on leaving "b" and 2 on leaving "outer"; the list "a" matched and leaves no trace.
  Term l = listV({listV({intV(1)}, own("a", 2)), listV({intV(2), textV("t", own("t", 8))}, own("b", 5))}, own("outer", 1));
  TermError e = failure(listPattern(listPattern(ints)), l);
  EXPECT_EQ(e.depth, 2);
  EXPECT_EQ(traceText(e.trace), "outer 1-2; b 5-6; t 8-9");
}

TEST(Containers, DictionaryValuesAreMatchedInKeyOrder) {
  // Both values fail and "b" is given first, yet the error comes from "a": the order is that of
  // the keys, not the order in which the entries were written.
  Term d = dictV({{"b", textV("x", own("b", 2))}, {"a", textV("y", own("a", 4))}}, own("dict", 1));
  TermError e = failure(dictPattern(ints), d);
  EXPECT_EQ(traceText(e.trace), "dict 1-2; a 4-5");
  auto ok = std::get<1>(match(dictPattern(ints), dictV({{"b", intV(2)}, {"a", intV(1)}})));
  EXPECT_EQ(ok, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
}

TEST(Containers, PerSystemMatchesTheDefaultFirstThenTheOverridesInSystemOrder) {
  auto per = [](Term def, std::map<SystemName, Term> m) {
    return mkTerm(own("per", 1), TermNode::PerSystem{{std::move(def), std::move(m)}});
  };
  // The override would fail too, so seeing "d" in the trace proves that the default is matched
  // before it.
  TermError def = failure(perSysPattern(ints), per(textV("d", own("d", 3)), {{SystemName::Linux_ARM64, textV("a")}}));
  EXPECT_EQ(def.depth, 1);
  EXPECT_EQ(traceText(def.trace), "per 1-2; d 3-4");
  // Both overrides fail and the ARM one is written first, but the x86 one is reported: the map
  // goes by the order of the SystemName values, in which Linux_X86_64 comes before Linux_ARM64.
  TermError over = failure(perSysPattern(ints), per(intV(0), {{SystemName::Linux_ARM64, textV("a", own("arm", 5))},
                                                            {SystemName::Linux_X86_64, textV("x", own("x86", 7))}}));
  EXPECT_EQ(traceText(over.trace), "per 1-2; x86 7-8");
  auto ok = std::get<1>(match(perSysPattern(ints), per(intV(0), {{SystemName::AnySystem, intV(4)}})));
  EXPECT_EQ(ok.defaultMapVal, 0);
  EXPECT_EQ(ok.defaultMapMap, (std::map<SystemName, std::int64_t>{{SystemName::AnySystem, 4}}));
}

TEST(Containers, TaggedCasesAndSomeTaggedDifferInDepth) {
  Term t = taggedV("A", {intV(1), textV("t", own("t", 5))}, own("tagged", 1));
  // Here the arguments are matched directly and no level is added, so the depth stays 0 even
  // though the tagged value's annotation still enters the trace.
  TermError some = failure(someTaggedPattern(ints), t);
  EXPECT_EQ(some.depth, 0);
  EXPECT_EQ(traceText(some.trace), "tagged 1-2; t 5-6");
  // Two levels are added: one for leaving the list that the case receives and one for leaving the
  // tagged case. That list carries no annotations, so the trace is the same as for the failure
  // above.
  TermError cased = failure(taggedPattern<std::vector<std::int64_t>>({{"A", listPattern(ints)}}), t);
  EXPECT_EQ(cased.depth, 2);
  EXPECT_EQ(traceText(cased.trace), "tagged 1-2; t 5-6");
  TermError inList = failure(listPattern(ints), listV({textV("t")}));
  EXPECT_EQ(inList.depth, 1);

  // The tag is looked up before any case pattern runs, so neither case's own failure appears and
  // the depth stays 0. The known cases are listed in ascending order, although "Right" was given
  // first.
  TermError missing = failure(taggedPattern<int>({{"Right", failPattern<int>(custom(0, ""))}, {"Left", failPattern<int>(custom(0, ""))}}),
                              taggedV("Other", {}, own("tagged", 1)));
  EXPECT_EQ(missing.depth, 0);
  EXPECT_EQ(traceText(missing.trace), "tagged 1-2");
  EXPECT_EQ(shapeText(missing), "MissingCase \"Other\" [\"Left\",\"Right\"]");

  // The case sees the arguments as a list without annotations.
  auto args = std::get<1>(match(taggedPattern<Term>({{"A", anyTerm()}}), t));
  EXPECT_TRUE(args.unMu().attachVal.empty());
  EXPECT_EQ(args.unMu().attachNode.getIf<TermNode::List>()->elems.size(), 2u);
  auto pair = std::get<1>(match(someTaggedPattern(ints), taggedV("B", {intV(1), intV(2)})));
  EXPECT_EQ(pair.first, "B");
  EXPECT_EQ(pair.second, (std::vector<std::int64_t>{1, 2}));
}

// ---- struct chains ----

const auto anyField = anyTerm();

TEST(Structs, FieldsAreTakenOuterLinkFirstAndMatchedInnerLinkFirst) {
  // The last fieldPattern call is the outermost link. Results nest the same way, each link pairing
  // the inner chain's result with its own value, so "a" is found at first.second and "b" at
  // second.
  auto ab = fieldPattern(fieldPattern(nilPattern(), "a", ints), "b", ints);
  auto r = std::get<1>(match(structPattern(ab), dictV({{"a", intV(1)}, {"b", intV(2)}})));
  EXPECT_EQ(r.first.second, 1);
  EXPECT_EQ(r.second, 2);

  struct Case {
    std::string name;
    SomePattern pattern;
    Term value;
    std::string shape;
  };
  auto x = fieldPattern(nilPattern(), "x", anyField);
  auto xy = fieldPattern(fieldPattern(nilPattern(), "x", anyField), "y", anyField);
  auto a = fieldPattern(nilPattern(), "a", anyField);
  auto aInt = fieldPattern(nilPattern(), "a", ints);
  auto abInt = fieldPattern(fieldPattern(nilPattern(), "a", ints), "b", ints);
  // Several rows could fail in more than one way, and the expected shape tells which check comes
  // first. In "outer missing first" both x and y are absent but y, the outer link, is reported; in
  // "excess before values" the wrongly typed "a" is not looked at because "z" is left over.
  Case cases[] = {
      {"empty fields missing", structPattern(x).some(), dictV({}), "NotAField \"x\" []"},
      {"names ascending", structPattern(x).some(), dictV({{"b", intV(1)}, {"a", intV(2)}}), "NotAField \"x\" [\"a\",\"b\"]"},
      {"left over", structPattern(a).some(), dictV({{"a", intV(1)}, {"b", intV(1)}, {"c", intV(1)}}),
       "ExcessStructFields [\"b\",\"c\"]"},
      {"byte order", structPattern(nilPattern()).some(), dictV({{"ab", intV(1)}, {"a", intV(1)}, {"B", intV(1)}}),
       "ExcessStructFields [\"B\",\"a\",\"ab\"]"},
      {"outer missing first", structPattern(xy).some(), dictV({{"q", intV(1)}}), "NotAField \"y\" [\"q\"]"},
      {"missing before excess", structPattern(a).some(), dictV({{"z", intV(1)}}), "NotAField \"a\" [\"z\"]"},
      {"excess before values", structPattern(aInt).some(), dictV({{"a", textV("t")}, {"z", intV(1)}}),
       "ExcessStructFields [\"z\"]"},
      {"inner value first", structPattern(abInt).some(), dictV({{"a", textV("t")}, {"b", textV("u")}}),
       "InvalidAtomShape (Some IntPattern)"},
  };
  for (const Case& c : cases) {
    auto res = matchSomePattern(c.pattern, c.value)();
    ASSERT_EQ(res.index(), 0u) << c.name;
    EXPECT_EQ(shapeText(std::get<0>(res)), c.shape) << c.name;
  }
}

TEST(Structs, OuterValuesAreNotForcedAfterAnInnerFailure) {
  auto bRuns = std::make_shared<int>(0);
  auto p = structPattern(fieldPattern(fieldPattern(nilPattern(), "a", ints), "b", ints));
  // "b" belongs to the outer link, so it is taken out of the dictionary before "a" is matched.
  // Taking a field out does not compute it, and once "a" has failed its value is never needed, so
  // the counter stays at 0.
  TermError e = failure(p, dictV({{"a", textV("t", own("a", 5))}, {"b", countedV(bRuns, intV(1))}}, own("dict", 1)));
  EXPECT_EQ(*bRuns, 0);
  EXPECT_EQ(e.depth, 1);
  EXPECT_EQ(traceText(e.trace), "dict 1-2; a 5-6");
}

TEST(Structs, SeenThroughTheMatcherAMissingFieldIsOneLevelDeep) {
  TermError e = failure(structPattern(fieldPattern(nilPattern(), "x", anyField)), dictV({}, own("dict", 1)));
  EXPECT_EQ(e.depth, 1);
  EXPECT_EQ(traceText(e.trace), "dict 1-2");
  // The same failure taken straight from matchStruct has no level and no trace. The struct case of
  // the matcher adds both, so adding them in matchStruct as well would count the container twice.
  MatchResult<std::any> direct = matchStruct(fieldPattern(nilPattern(), "x", anyField).node(), {});
  EXPECT_EQ(std::get<0>(direct).depth, 0);
  EXPECT_TRUE(std::get<0>(direct).trace.empty());
}

TEST(Structs, OptionalFieldsUseTheDefaultOnlyWhenAbsent) {
  auto calls = std::make_shared<int>(0);
  // The default is a function so that it runs only on demand; the counter goes to 1 for the empty
  // dictionary and must stay there once "x" is present.
  auto p = structPattern(optFieldPattern(wholePattern(anyTerm()), "x", ints, std::function<std::int64_t()>([calls] {
                                           ++*calls;
                                           return std::int64_t(0);
                                         })));
  EXPECT_EQ(std::get<1>(match(p, dictV({}))).second, 0);
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(std::get<1>(match(p, dictV({{"x", intV(5)}}))).second, 5);
  EXPECT_EQ(*calls, 1);
  // A present field of the wrong type is an error; the default does not step in for it.
  EXPECT_EQ(shapeText(failure(p, dictV({{"x", textV("t")}}))), "InvalidAtomShape (Some IntPattern)");
  // The inner chain sees the map without the optional field, present or not.
  auto nil = structPattern(optFieldPattern(nilPattern(), "x", ints, std::function<std::int64_t()>([] { return std::int64_t(0); })));
  // nilPattern refuses leftover fields, so this match succeeds only because "x" was taken out
  // before the inner chain ran.
  EXPECT_EQ(std::get<1>(match(nil, dictV({{"x", intV(5)}}))).second, 5);
  // A field named twice goes to the outer link.
  auto twice = structPattern(fieldPattern(fieldPattern(nilPattern(), "x", ints), "x", ints));
  // The outer link takes the only "x", so the inner link searches an empty set of fields, as the
  // empty list of names in the error shows.
  EXPECT_EQ(shapeText(failure(twice, dictV({{"x", intV(1)}}))), "NotAField \"x\" []");
}

TEST(Structs, WholePatternReceivesTheRestWithoutAnnotations) {
  auto p = structPattern(fieldPattern(fieldPattern(wholePattern(anyTerm()), "a", anyField), "b", anyField));
  // The result is unpacked from the outside in: the first .first steps past "b", the second past
  // "a", and what remains is the rest with "c" and "d".
  Term rest = std::get<1>(match(p, dictV({{"a", intV(1)}, {"b", intV(2)}, {"c", intV(3)}, {"d", intV(4)}}, own("dict", 1)))).first.first;
  EXPECT_TRUE(rest.unMu().attachVal.empty());
  std::vector<std::string> keys;
  for (const auto& e : rest.unMu().attachNode.getIf<TermNode::Dict>()->entries) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "d"}));
}

TEST(Structs, AChainThatGoesOnIntoTheRestSeesTheFieldsNotTakenYet) {
  // As a parameter pattern nests them: each entry's chain hands its rest to the next chain.
  const Term dict = dictV({{"a", intV(1)}, {"b", intV(2)}, {"c", intV(3)}, {"d", intV(4)}}, own("dict", 1));
  const auto any = anyTerm();
  // The outer chain takes "a" and passes the remaining fields as one dictionary to the inner
  // pattern, which may be another struct pattern with a chain of its own.
  auto afterA = [&](const auto& inner) { return structPattern(fieldPattern(wholePattern(inner), "a", any)); };
  // The outer chain takes "a" and the inner one "c", which leaves "b" and "d". Here the first
  // .first is the inner struct's result and the second is the rest held in it.
  auto rest = std::get<1>(match(afterA(structPattern(fieldPattern(wholePattern(any), "c", any))), dict)).first.first;
  std::vector<std::string> keys;
  for (const auto& e : rest.unMu().attachNode.getIf<TermNode::Dict>()->entries) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(rest.unMu().attachVal.empty());
  struct Case {
    std::string name;
    TermError error;
    std::string shape;
  };
  // The three failures arise at different stages of the inner chain: lookup, leftover check and
  // value matching. In the first row "a" is gone because the outer chain already took it, so it is
  // missing from the listed names too.
  for (const Case& c : std::vector<Case>{
           {"taken outside", failure(afterA(structPattern(fieldPattern(wholePattern(any), "a", any))), dict),
            "NotAField \"a\" [\"b\",\"c\",\"d\"]"},
           {"left over", failure(afterA(structPattern(fieldPattern(nilPattern(), "c", any))), dict),
            "ExcessStructFields [\"b\",\"d\"]"},
           {"value", failure(afterA(structPattern(fieldPattern(wholePattern(any), "b", atomPattern<AtomPattern::StringPattern>()))), dict),
            "InvalidAtomShape (Some StringPattern)"},
       }) {
    EXPECT_EQ(shapeText(c.error), c.shape) << c.name;
    // One level per chain, and the rest adds nothing to the trace.
    EXPECT_EQ(c.error.depth, 2) << c.name;
    EXPECT_EQ(traceText(c.error.trace), "dict 1-2") << c.name;
  }
}

// ---- atom kinds ----

PlanID planId(std::uint8_t b) {
  PlanID id{};
  id.digest.bytes.fill(b);
  return id;
}

TEST(AtomKinds, ConversionsAndRefusals) {
  // One shared plan object backs both the plan and the component value, so comparing pointers
  // later shows that the conversion hands on the plan itself and not a copy.
  auto plan = std::make_shared<const Plan>();
  const Term pl = atomTerm(Atom{Atom::Pl{{planId(1), plan}}});
  const Term comp = atomTerm(Atom{Atom::PlComponent{{ComponentID{planId(2), "lib"}, plan}}});
  const Term out = atomTerm(Atom{Atom::Out{mkOutShowing(PackageID<MetaSystemName>{vorl::OtherSystem{SystemName::Linux_ARM64}, planId(3), "bin"})}});
  const Term absPath = atomTerm(Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{"/src"}}, {"a", "b.txt"}}});
  const Term compPath = atomTerm(Atom{Atom::Path{PathRoot{PathRoot::ComponentRoot{ComponentID{planId(2), "lib"}}}, {"x"}}});

  using PK = PackageID<MetaSystemName>;
  // A plan and a component say nothing about a system and get DefaultSystem, with "main" standing
  // in for the component name of a bare plan. An output already names its system, and that must be
  // kept.
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::PackagePattern>(), pl)), (PK{vorl::DefaultSystem{}, planId(1), "main"}));
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::PackagePattern>(), comp)), (PK{vorl::DefaultSystem{}, planId(2), "lib"}));
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::PackagePattern>(), out)),
            (PK{vorl::OtherSystem{SystemName::Linux_ARM64}, planId(3), "bin"}));
  auto mainComp = std::get<1>(match(atomPattern<AtomPattern::ComponentPattern>(), pl));
  EXPECT_EQ(mainComp.first, (ComponentID{planId(1), "main"}));
  EXPECT_EQ(mainComp.second, plan);
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::ComponentPattern>(), comp)).first, (ComponentID{planId(2), "lib"}));
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::StringPattern>(), absPath)), "/src/a/b.txt");
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::StringPattern>(),
                              atomTerm(Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{""}}, {"a", "b"}}}))),
            "/a/b");
  // The parts are joined to the root with a separator in front of each, without tidying the root:
  // "/r/" followed by "/a" gives "/r//a".
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::StringPattern>(),
                              atomTerm(Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{"/r/"}}, {"a"}}}))),
            "/r//a");
  // A text is neither split into parts nor checked for a leading slash: the whole of it becomes
  // the root's path and the list of parts stays empty.
  auto rel = std::get<1>(match(atomPattern<AtomPattern::PathPattern>(), textV("rel/x")));
  EXPECT_EQ(std::get<PathRoot::AbsolutePath>(rel.first.v).path, "rel/x");
  EXPECT_TRUE(rel.second.empty());
  EXPECT_EQ(std::get<PathRoot::AbsolutePath>(std::get<1>(match(atomPattern<AtomPattern::PathPattern>(), textV(""))).first.v).path, "");
  EXPECT_EQ(std::get<PathRoot::ComponentRoot>(std::get<1>(match(atomPattern<AtomPattern::PathPattern>(), pl)).first.v).component,
            (ComponentID{planId(1), "main"}));
  EXPECT_EQ(std::get<PathRoot::ComponentRoot>(std::get<1>(match(atomPattern<AtomPattern::PathPattern>(), comp)).first.v).component,
            (ComponentID{planId(2), "lib"}));
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::PathPattern>(), compPath)).second, (std::vector<std::string>{"x"}));

  const Term bytes = atomTerm(Atom{Atom::BS{codec::Bytes()}}, own("atom", 4));
  const Term meta = atomTerm(Atom{Atom::StandaloneMeta{MetaID{}}});
  const Term source = atomTerm(Atom{Atom::P{SourceID{}}});
  // Conversions run only in certain directions, and these pairs fix the limits. A plan can stand
  // for a component but not the reverse, and a path gives a text only if its root is absolute, so
  // the one rooted in a component is refused.
  struct Refusal {
    AtomPattern kind;
    Term value;
  } refusals[] = {
      {AtomPattern::PlanPattern, comp},        {AtomPattern::StringPattern, compPath},
      {AtomPattern::IntPattern, bytes},        {AtomPattern::MetaIDPattern, source},
      {AtomPattern::MetaIDPattern, pl},        {AtomPattern::SourcePattern, absPath},
      {AtomPattern::SourcePattern, pl},        {AtomPattern::PackagePattern, textV("x")},
      {AtomPattern::ByteStringPattern, textV("x")}, {AtomPattern::PathPattern, intV(1)},
      {AtomPattern::ComponentPattern, out},
  };
  for (const Refusal& r : refusals) {
    // matchAtomKind is called directly with the node and annotations taken apart, so the depth of
    // 0 is that of the atom step alone.
    auto res = matchAtomKind(r.kind, r.value.unMu().attachNode.getIf<TermNode::Atom>()->atom, r.value.unMu().attachVal);
    ASSERT_EQ(res.index(), 0u);
    std::string kind;
    showsPrecAtomPattern(kind, 0, r.kind);
    EXPECT_EQ(shapeText(std::get<0>(res)), "InvalidAtomShape (Some " + kind + ")");
    EXPECT_EQ(std::get<0>(res).depth, 0);
  }
  EXPECT_EQ(traceText(failure(ints, bytes).trace), "atom 4-5");
  // AnyAtom must accept all the atom values built above, including those that the specific kinds
  // refuse.
  for (const Term& t : {bytes, meta, source, pl, comp, out, absPath, intV(1), textV("s")})
    EXPECT_EQ(match(atomPattern<AtomPattern::AnyAtom>(), t).index(), 1u);
  EXPECT_EQ(match(atomPattern<AtomPattern::MetaIDPattern>(), meta).index(), 1u);
  EXPECT_EQ(match(atomPattern<AtomPattern::SourcePattern>(), source).index(), 1u);
  EXPECT_EQ(match(atomPattern<AtomPattern::ByteStringPattern>(), bytes).index(), 1u);
  EXPECT_EQ(std::get<1>(match(atomPattern<AtomPattern::PlanPattern>(), pl)).first, planId(1));
}

// ---- depth of values ----

TEST(Deep, LongContainersAreMatchedInALoop) {
  // With 200000 items on a small stack, a matcher that used a stack frame for each item would run
  // out, so this passes only if the items are handled in a loop.
  runWithSmallStack([] {
    std::vector<Term> items(200000, intV(1));
    EXPECT_EQ(std::get<1>(match(listPattern(ints), listV(items))).size(), 200000u);
  });
}

TEST(Deep, NestingDeeperThanTheStackEndsInTheGuardsFailure) {
  // Nesting, unlike length, does need recursion, so the depth guard has to stop it with an
  // exception before the stack overflows. The exception must also travel out of runWithSmallStack
  // to be seen by the expectation.
  Term v = intV(0);
  for (int i = 0; i < 200000; ++i) v = listV({v});
  EXPECT_THROW(runWithSmallStack([&] { (void)match(renderPattern(), v); }), EvaluationTooDeep);
}

// The entries of a dictionary: whatever order they are given in, they are kept in byte order of
// their keys (bytes above 0x7f after ASCII, a prefix before its extensions), each key once, the
// first one given of a key winning; lookups find exactly the keys held.
TEST(DictionaryEntries, KeptInByteOrderOnceEachAndFound) {
  // Eight entries are given and seven are kept, since the second "b" is dropped and value 1 stays.
  // The key with a zero byte needs its explicit length, as a plain literal would end at that byte.
  // The two long keys share their first eight bytes, so only the ninth can order them.
  DictEntries d{{"b", intV(1)}, {"\xc3\xa9", intV(2)}, {"a", intV(3)}, {"ab", intV(4)}, {"b", intV(5)},
                {std::string("a\0b", 3), intV(6)}, {"abcdefgh1", intV(7)}, {"abcdefgh0", intV(8)}};
  std::string keys;
  for (const auto& [k, v] : d) keys += (k.find('\0') != std::string::npos ? std::string("a<0>b") : k) + "=" + display(v) + ";";
  // The zero byte sorts below "b", which puts the key holding it before "ab". The last key starts
  // with 0xc3 and comes after the ASCII ones only if bytes are compared as unsigned.
  EXPECT_EQ(keys, "a=3;a<0>b=6;ab=4;abcdefgh0=8;abcdefgh1=7;b=1;\xc3\xa9=2;");
  EXPECT_EQ(d.size(), 7u);
  // These keys lie close to held ones: "abcdefgh" and "\xc3" are mere prefixes of held keys, and
  // "abcdefgh2" differs from two of them only in its last byte. A lookup that compared just the
  // leading bytes would wrongly find some of them.
  for (const char* missing : {"", "c", "abcdefgh", "abcdefgh2", "\xc3", "aa"}) {
    EXPECT_EQ(d.find(missing), d.end()) << missing;
    EXPECT_EQ(d.count(missing), 0u) << missing;
  }
  EXPECT_EQ(display(d.at("abcdefgh1")), "7");
  EXPECT_EQ(display(d.at(std::string("a\0b", 3))), "6");
  EXPECT_THROW(d.at("zz"), std::out_of_range);
  // From a map, copied or moved, and back: the same entries in the same order.
  std::map<std::string, Term> m{{"y", intV(1)}, {"x", intV(2)}};
  // This constructor gets a named map and has to leave it intact, because the next line copies the
  // same map into a temporary that may be moved from.
  DictEntries copied(m);
  DictEntries moved{std::map<std::string, Term>(m)};
  for (const DictEntries* e : {&copied, &moved}) {
    ASSERT_EQ(e->size(), 2u);
    EXPECT_EQ(e->begin()->first, "x");
    EXPECT_EQ(display(e->at("y")), "1");
    EXPECT_EQ(e->toMap().size(), 2u);
  }
  EXPECT_TRUE(DictEntries{}.empty());
  EXPECT_EQ(DictEntries{}.find("a"), DictEntries{}.end());
}

}  // namespace
}  // namespace zarn::script
