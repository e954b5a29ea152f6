// The map builtin: the same shape with every element deferred, each computed once and only when
// forced, and the errors of its two arguments.
#include "src/Zarn/Script/BuiltinsMap.hpp"

#include <gtest/gtest.h>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;

TEST(MapScripts, EachContainerKindKeepsItsShape) {
  expectScriptDisplays({
      {"!map (fun x: !add x 1) [1 2 3]", "[2 3 4]"},
      {"!map (fun x: !add x 1) []", "[]"},
      {"!map (fun x: [x]) { b = 2; a = 1; }", "{a = [1]; b = [2];}"},
      {"!map (fun x: x) {}", "{}"},
      {"(!map (fun x: !mul x 10) (!per-system { default = 1; linux-x86-64 = 2; })).linux-x86-64", "20"},
      {"(!map (fun x: !mul x 10) (!per-system { default = 1; linux-x86-64 = 2; })).linux-arm-64", "10"},
      {"(!map (fun x: !mul x 10) (!per-system { default = 3; })).all", "30"},
      // An element the function fails on is that failure; the container and the others stay.
      {"(!map (fun x: !div 6 x) { a = 1; b = 0; c = 2; }).c", "3"},
      {"(!map (fun x: !div 6 x) { a = 1; b = 0; c = 2; }).b", "error CustomError \"Zero-valued dividend\""},
      {"!map (fun x: 0) { a = !throw \"never\"; }", "{a = 0;}"},
      {"(!map (fun x: x) { e = !throw \"passed\"; }).e", "error CustomError \"passed\""},
  });
}

TEST(MapScripts, ArgumentsOfTheWrongKind) {
  expectScriptDisplays({
      {"!map 1 [1]", "error InvalidShape (Some FunPattern)"},
      {"!map <T> [1]", "error InvalidShape (Some FunPattern)"},
      {"!map 1 2", "error InvalidShape (Some FunPattern)"},
      {"!map (!throw \"f\") [1]", "error CustomError \"f\""},
      {"!map (fun x: x) 5", "error CustomError \"Non-mappable structure\""},
      {"!map (fun x: x) \"text\"", "error CustomError \"Non-mappable structure\""},
      {"!map (fun x: x) <T>", "error CustomError \"Non-mappable structure\""},
      {"!map (fun x: x) (fun y: y)", "error CustomError \"Non-mappable structure\""},
      {"!map (fun x: x) (!throw \"s\")", "error CustomError \"Non-mappable structure\""},
      {"!map 1", "error InvalidShape (Some FunPattern)"},
      {"!map (fun x: x)", "Function <!map _>"},
  });
  session([] {
    // An error value as structure keeps its depth; only the shape is replaced.
    EXPECT_EQ(errorOf(evalScript("!map (fun x: x) (!throw \"s\")")).depth, 10);
    EXPECT_EQ(errorOf(evalScript("!map (fun x: x) 5")).depth, 0);
  });
}

// Counts the calls of a function value and the arguments it saw.
struct Recorder {
  std::shared_ptr<std::vector<std::int64_t>> seen = std::make_shared<std::vector<std::int64_t>>();
  Term function() const {
    auto s = seen;
    return funV("<!record>", [s](const Term& x) {
      MatchResult<std::int64_t> n = matchPattern(atomPattern<AtomPattern::IntPattern>(), x)();
      s->push_back(n.index() == 1 ? std::get<1>(n) : -1);
      return intV(n.index() == 1 ? 10 * std::get<1>(n) : -1);
    });
  }
};

Term mapped(const Recorder& r, const Term& structure) {
  return forceTerm(applyTerm(applyTerm(mapBuiltinDef().value(testEnv()), r.function()), structure));
}

TEST(MapBuiltin, AnElementIsComputedOnceWhenFirstForcedAndNeverOtherwise) {
  session([] {
    Recorder r;
    Term out = mapped(r, listV({intV(1), intV(2), intV(3)}, anns({{"input", Sp{1, 4}}})));
    EXPECT_TRUE(r.seen->empty());
    EXPECT_TRUE(out.unMu().attachVal.empty());
    const auto* list = out.unMu().attachNode.getIf<TermNode::List>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->elems.size(), 3u);
    for (const Term& e : list->elems) {
      EXPECT_TRUE(e.unMu().attachVal.empty());
      const auto* thunk = e.unMu().attachNode.getIf<TermNode::TThunk>();
      ASSERT_NE(thunk, nullptr);
      EXPECT_EQ(thunk->thunk.label.str(), kMapListEltLabel);
    }
    EXPECT_EQ(display(list->elems[1]), "20");
    EXPECT_EQ(display(list->elems[1]), "20");
    EXPECT_EQ(*r.seen, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(display(out), "[10 20 30]");
    EXPECT_EQ(*r.seen, (std::vector<std::int64_t>{2, 1, 3}));
  });
}

// What an element holds once forced is what forcing the call would give, and a deferred value
// that is not memoised, yielded by the function, still runs once per forcing.
TEST(MapBuiltin, AForcedElementIsTheForcedCall) {
  session([] {
    Term out = forceTerm(evalScript("!map (fun x: !add x 1) [1 2]"));
    const Term& e = out.unMu().attachNode.getIf<TermNode::List>()->elems.at(0);
    Term forced = forceTerm(e);
    EXPECT_EQ(display(forced), "2");
    EXPECT_EQ(traceText(forced.unMu().attachVal), "function body 6-23; evaluation of an application 14-22");

    auto runs = std::make_shared<int>(0);
    Term f = funV("<!plain>", [runs](const Term&) {
      return mkTerm(anns({{"plain", Sp{1, 2}}}), TermNode::TThunk{{RawString("p"), [runs] {
                                                     ++*runs;
                                                     return intV(4);
                                                   }}});
    });
    Term mappedPlain = forceTerm(applyTerm(applyTerm(mapBuiltinDef().value(testEnv()), f), listV({intV(1)})));
    const Term& p = mappedPlain.unMu().attachNode.getIf<TermNode::List>()->elems.at(0);
    for (int i = 1; i <= 2; ++i) {
      Term v = forceTerm(p);
      EXPECT_EQ(display(v), "4");
      EXPECT_EQ(traceText(v.unMu().attachVal), "plain 1-2");
      EXPECT_EQ(*runs, i);
    }
  });
}

// Whatever the function's parameter and body, a forced element is the forced call.
TEST(MapBuiltin, AnElementOfAScriptFunctionIsTheForcedCall) {
  session([] {
    struct Case {
      const char* function;
      Term element;
      std::string want;
    } cases[] = {
        {"fun x: !add x 1", intV(1, anns({{"given", Sp{1, 2}}})), "2"},
        {"fun x: x", intV(1, anns({{"given", Sp{1, 2}}})), "1"},
        {"fun x: [x]", intV(1), "[1]"},
        {"fun x: (fun y: !sub y 1) x", intV(5), "4"},
        {"fun { a }: !add a 1", dictV({{"a", intV(2, anns({{"given", Sp{3, 4}}}))}}), "3"},
        {"fun { a }: !add a 1", intV(2), "error InvalidShape"},
        {"fun x: !add x \"t\"", intV(2), "error InvalidAtomShape"},
        // Sums of two integers there already, and the operands that go the general way.
        {"fun x: !add x x", intV(3, anns({{"given", Sp{1, 2}}})), "6"},
        {"fun x: !add 1 x", intV(3, anns({{"given", Sp{1, 2}}})), "4"},
        {"fun x: !add x 9223372036854775807", intV(1), "-9223372036854775808"},
        {"fun x: !add x 2000", intV(1), "2001"},
        {"fun x: !add x (!add 1 1)", intV(1), "3"},
        {"fun x: !sub x 1", intV(3), "2"},
        {"def y = 4;\nfun x: !add x y", intV(3), "7"},
        {"fun x: !add x 1", plainTerm(TermNode::TThunk{{RawString("d"), [] { return intV(4); }}}), "5"},
        {"fun x: !add x [1]", intV(1), "error InvalidShape"},
        {"def x = 100;\nfun x: !add x 1", intV(3), "4"},
        {"def y = 100;\nfun x: !add y x", intV(3), "103"},
        {"def x = 100;\nfun y: !add x y", intV(3), "103"},
        {"fun x: !add z x", intV(3), "error UndefinedVariable"},
        {"fun x: !add x z", intV(3), "error UndefinedVariable"},
    };
    for (const Case& c : cases) {
      Term f = evalScript(c.function);
      Term out = forceTerm(applyTerm(applyTerm(mapBuiltinDef().value(testEnv()), f), listV({c.element})));
      Term element = forceTerm(out.unMu().attachNode.getIf<TermNode::List>()->elems.at(0));
      Term call = forceTerm(applyTerm(f, c.element));
      EXPECT_EQ(display(element).substr(0, c.want.size()), c.want) << c.function;
      EXPECT_EQ(display(element), display(call)) << c.function;
      EXPECT_EQ(traceText(element.unMu().attachVal), traceText(call.unMu().attachVal)) << c.function;
    }
  });
}

TEST(MapBuiltin, PerSystemValuesMapTheDefaultAndEveryEntry) {
  session([] {
    Recorder r;
    auto input = [](std::map<SystemName, Term> entries) {
      return plainTerm(TermNode::PerSystem{DefaultMap<SystemName, Term>{intV(1), std::move(entries)}});
    };
    for (const auto& entries : {std::map<SystemName, Term>{}, std::map<SystemName, Term>{{SystemName::Linux_ARM64, intV(4)}}}) {
      Term out = mapped(r, input(entries));
      const auto* ps = out.unMu().attachNode.getIf<TermNode::PerSystem>();
      ASSERT_NE(ps, nullptr);
      EXPECT_EQ(ps->values.defaultMapMap.size(), entries.size());
      const auto* thunk = ps->values.defaultMapVal.unMu().attachNode.getIf<TermNode::TThunk>();
      ASSERT_NE(thunk, nullptr);
      EXPECT_EQ(thunk->thunk.label.str(), kMapPerSysEltLabel);
      EXPECT_EQ(display(ps->values.defaultMapVal), "10");
      for (const auto& [system, value] : ps->values.defaultMapMap) EXPECT_EQ(display(value), "40");
    }
    EXPECT_EQ(*r.seen, (std::vector<std::int64_t>{1, 1, 4}));
  });
}

TEST(MapBuiltin, EachApplicationHasCellsOfItsOwn) {
  session([] {
    Recorder r;
    Term input = dictV({{"k", intV(5)}});
    EXPECT_EQ(display(mapped(r, input)), "{k = 50;}");
    EXPECT_EQ(display(mapped(r, input)), "{k = 50;}");
    EXPECT_EQ(*r.seen, (std::vector<std::int64_t>{5, 5}));
  });
}

// The elements of one mapped structure share the function: it lives while any element still
// needs it, an element that outlives its structure included, and is let go once every element
// has run or is gone.
TEST(MapBuiltin, TheFunctionLivesWhileAnElementStillNeedsIt) {
  session([] {
    auto held = std::make_shared<int>(0);
    Term f = funV("<!held>", [held](const Term& x) { return x; });
    std::weak_ptr<int> alive = held;
    held.reset();
    std::optional<Term> first, second;
    {
      Term out = forceTerm(applyTerm(applyTerm(mapBuiltinDef().value(testEnv()), f),
                                     listV({intV(1), intV(2), intV(3)})));
      f = intV(0);
      const auto& elems = out.unMu().attachNode.getIf<TermNode::List>()->elems;
      first = elems[0];
      second = elems[1];
      EXPECT_EQ(display(elems[2]), "3");
    }
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(display(*first), "1");
    EXPECT_FALSE(alive.expired());
    second.reset();
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(display(*first), "1");
  });
}

// The elements of a mapped list read their inputs from the list they share: an input lives while
// an element still needs it, after the structure and the input list are gone too, and the list
// is let go once every element has run or is gone.
TEST(MapBuiltin, TheInputsLiveWhileAnElementStillNeedsThem) {
  session([] {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> alive = held;
    Term holding = plainTerm(TermNode::TThunk{{RawString("<holding>"), [held] { return intV(2); }}});
    held.reset();
    Recorder r;
    std::optional<Term> first, second;
    {
      Term out = mapped(r, listV({intV(1), holding, intV(3), holding}));
      const auto& elems = out.unMu().attachNode.getIf<TermNode::List>()->elems;
      first = elems[0];
      second = elems[1];
      EXPECT_EQ(display(elems[2]), "30");
      EXPECT_EQ(display(elems[3]), "20");
    }
    holding = intV(0);
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(display(*second), "20");
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(*r.seen, (std::vector<std::int64_t>{3, 2, 2}));
    first.reset();
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(display(*second), "20");
    EXPECT_EQ(*r.seen, (std::vector<std::int64_t>{3, 2, 2}));
  });
}

// Each element of a long mapped list reads its own input, whatever order they are forced in.
TEST(MapBuiltin, EachElementReadsItsOwnInput) {
  session([] {
    Recorder r;
    std::vector<Term> inputs;
    for (int i = 0; i < 100; ++i) inputs.push_back(intV(i));
    Term out = mapped(r, listV(inputs));
    const auto& elems = out.unMu().attachNode.getIf<TermNode::List>()->elems;
    ASSERT_EQ(elems.size(), inputs.size());
    for (std::size_t k = 0; k < elems.size(); ++k) {
      const std::size_t i = (k * 37) % elems.size();
      EXPECT_EQ(display(elems[i]), std::to_string(10 * i)) << i;
    }
  });
}

}  // namespace
}  // namespace zarn::script
